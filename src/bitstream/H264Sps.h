// The few fields of an H.264 sequence parameter set that the avcC record repeats after its
// parameter sets: chroma format and bit depths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h264 {

struct SpsFormat {
    unsigned profileIdc = 0;
    unsigned chromaFormatIdc = 1;  // 4:2:0 unless the profile codes another
    unsigned bitDepthLuma = 8;
    unsigned bitDepthChroma = 8;
};

// Parses the SPS NAL unit (header byte first, emulation-prevention bytes still in place).
// False when the unit is not an SPS or ends before the fields.
bool ParseSpsFormat(const uint8_t* nal, std::size_t size, SpsFormat& format);

// Whether the avcC record carries the chroma-format and bit-depth trailer for this profile:
// every profile but Baseline, Main and Extended, as FFmpeg's own avcC writer decides.
bool RecordHasFormatTrailer(unsigned profileIdc);

}  // namespace h264
