#include "bitstream/ProResHeader.h"

namespace prores {
namespace {

unsigned Be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

unsigned long long Gcd(unsigned long long a, unsigned long long b) {
    while (b) {
        unsigned long long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

// Layout (offsets from the frame's first byte):
//   0  frame_size (32)          4  'icpf'
//   8  frame_header_size (16)  10  reserved (8)   11  bitstream_version (8)   12  encoder id (32)
//  16  horizontal_size (16)    18  vertical_size (16)
//  20  chroma_format (2) reserved (2) interlace_mode (2) reserved (2)
//  21  aspect_ratio_information (4) frame_rate_code (4)
//  22  colour primaries, 23 transfer characteristic, 24 matrix coefficients
bool ParseFrameHeader(const uint8_t* data, std::size_t size, FrameHeader& header) {
    if (!data || size < 22) return false;
    if (data[4] != 'i' || data[5] != 'c' || data[6] != 'p' || data[7] != 'f') return false;
    const unsigned headerSize = Be16(data + 8);
    if (headerSize < 14 || 8 + std::size_t(headerSize) > size) return false;
    header.width = Be16(data + 16);
    header.height = Be16(data + 18);
    header.interlaceMode = (data[20] >> 2) & 3;
    header.aspectRatio = data[21] >> 4;
    return true;
}

void SampleAspectRatio(const FrameHeader& header, unsigned& num, unsigned& den) {
    num = den = 0;
    if (header.width == 0 || header.height == 0) return;
    unsigned long long n = 0, d = 0;
    switch (header.aspectRatio) {
    case 1:  // square pixels
        n = d = 1;
        break;
    case 2:  // display 4:3
        n = 4ull * header.height;
        d = 3ull * header.width;
        break;
    case 3:  // display 16:9
        n = 16ull * header.height;
        d = 9ull * header.width;
        break;
    default:
        return;
    }
    const unsigned long long g = Gcd(n, d);
    num = unsigned(n / g);
    den = unsigned(d / g);
}

}  // namespace prores
