// UTF-32 (the host's 4-byte wchar_t) to UTF-8, for host-side programs that print or match the
// plug-in's wide log lines. A value past U+10FFFF becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostkit {

inline void AppendUtf32AsUtf8(std::string& out, const wchar_t* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | c >> 12));
            out.push_back(char(0x80 | (c >> 6 & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            if (c > 0x10FFFF) c = 0xFFFD;
            out.push_back(char(0xF0 | c >> 18));
            out.push_back(char(0x80 | (c >> 12 & 0x3F)));
            out.push_back(char(0x80 | (c >> 6 & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
}

}  // namespace hostkit
