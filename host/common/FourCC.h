// FourCC codes as the host records carry them: four bytes in memory order, lowest byte first.
#pragma once

#include <cstdint>
#include <string>

namespace hostkit {

// "H264" -> the 32-bit value whose bytes spell H, 2, 6, 4. code must have four characters.
inline uint32_t FourCC(const char* code) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

// The four characters of a FourCC, lowest byte first.
inline std::string FourCCText(uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) text.push_back(char(fourcc >> (8 * i) & 0xFF));
    return text;
}

// The host's wide (UTF-32) table text as ASCII; anything else becomes '?'.
inline std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 0x80 ? char(*text) : '?');
    return out;
}

}  // namespace hostkit
