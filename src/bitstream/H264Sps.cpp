/*
 * Reads the profile, chroma format and bit depths from the front of an SPS. ParseSpsFormat strips
 * the emulation-prevention bytes first, because they would shift each later bit, then walks the
 * Exp-Golomb fields in stream order. Each read depends on the one before it, so a failed read ends
 * the parse.
 */
#include "bitstream/H264Sps.h"

#include <vector>

namespace h264 {
namespace {

// The RBSP: the unit's bytes without the 03 of each 00 00 03 sequence.
std::vector<uint8_t> ToRbsp(const uint8_t* nal, std::size_t size) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    unsigned zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            // Counting starts over after a dropped 03, so 00 00 03 00 03 becomes 00 00 00 03 and
            // keeps its last byte.
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    return rbsp;
}

class BitReader {
public:
    BitReader(const std::vector<uint8_t>& bytes, std::size_t startByte) : m_bytes(bytes), m_pos(startByte * 8) {}
    bool Bit(unsigned& bit) {
        if (m_pos >= m_bytes.size() * 8) return false;
        bit = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return true;
    }
    // Exp-Golomb ue(v); values beyond 32 bits are refused.
    bool Ue(unsigned& value) {
        unsigned leading = 0, bit = 0;
        while (true) {
            if (!Bit(bit)) return false;
            if (bit) break;
            // With at most 31 leading zeros the largest value is 2^32 - 2, which still fits the
            // result.
            if (++leading > 31) return false;
        }
        unsigned long long rest = 0;
        for (unsigned i = 0; i < leading; ++i) {
            if (!Bit(bit)) return false;
            rest = rest << 1 | bit;
        }
        // For the bits 00101, leading is 2 and rest is 1, giving 3 + 1 = 4.
        value = unsigned((1ULL << leading) - 1 + rest);
        return true;
    }

private:
    // Held by reference, so the vector must outlive the reader.
    const std::vector<uint8_t>& m_bytes;
    std::size_t m_pos;
};

bool CodesChromaFormat(unsigned profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool ParseSpsFormat(const uint8_t* nal, std::size_t size, SpsFormat& format) {
    if (!nal || size < 4 || (nal[0] & 0x1F) != 7) return false;
    std::vector<uint8_t> rbsp = ToRbsp(nal, size);
    // Checked again because stripping can shorten the unit: 67 00 00 03 leaves three bytes.
    if (rbsp.size() < 4) return false;
    format = SpsFormat{};
    format.profileIdc = rbsp[1];
    BitReader bits(rbsp, 4);  // after header, profile_idc, constraint flags, level_idc
    unsigned spsId = 0;
    if (!bits.Ue(spsId) || spsId > 31) return false;
    // Other profiles don't code these fields, so the defaults of 4:2:0 and 8 bits stand.
    if (!CodesChromaFormat(format.profileIdc)) return true;
    unsigned chroma = 0, lumaMinus8 = 0, chromaMinus8 = 0, separate = 0;
    if (!bits.Ue(chroma) || chroma > 3) return false;
    // The flag's value is unused, but it must be consumed to reach the bit depths.
    if (chroma == 3 && !bits.Bit(separate)) return false;
    if (!bits.Ue(lumaMinus8) || lumaMinus8 > 6) return false;
    if (!bits.Ue(chromaMinus8) || chromaMinus8 > 6) return false;
    format.chromaFormatIdc = chroma;
    format.bitDepthLuma = 8 + lumaMinus8;
    format.bitDepthChroma = 8 + chromaMinus8;
    return true;
}

bool RecordHasFormatTrailer(unsigned profileIdc) { return profileIdc != 66 && profileIdc != 77 && profileIdc != 88; }

}  // namespace h264
