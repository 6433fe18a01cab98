// The ProRes frame header: the fields a container repeats (size, interlacing, aspect ratio).
// FFmpeg's decoder reads the colour fields of this header, but not the aspect ratio, which is
// why it is read here. Bytes only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prores {

struct FrameHeader {
    unsigned width = 0;
    unsigned height = 0;
    unsigned interlaceMode = 0;  // 0 progressive, 1 top field first, 2 bottom field first
    unsigned aspectRatio = 0;    // aspect_ratio_information: 0 unknown, 1 square pixels, 2 4:3, 3 16:9
};

// Parses the frame at data: the 4-byte frame size, 'icpf', then the frame header. False when the
// bytes are not a ProRes frame or end inside the header.
bool ParseFrameHeader(const uint8_t* data, std::size_t size, FrameHeader& header);

// The sample aspect ratio the header states for its picture size, reduced (num/den); 0/0 when it
// states none (code 0, a reserved code, or a size of 0).
void SampleAspectRatio(const FrameHeader& header, unsigned& num, unsigned& den);

}  // namespace prores
