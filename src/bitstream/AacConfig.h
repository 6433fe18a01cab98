// The AudioSpecificConfig of an AAC-LC stream, built from what the host's record states (sample
// rate, channel count), as FFmpeg's AAC encoder writes it for the same stream. Bytes only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aac {

// The MPEG-4 sampling frequency index of rate (96000 ... 7350), or -1 for a rate outside the
// table (the config then needs an explicit 24-bit rate, which the encoder never writes).
int SampleRateIndex(int rate);

// The most bytes AacLcConfig writes (a program config element with a 255-byte comment).
constexpr std::size_t kMaxAacConfigSize = 300;

// Writes the AudioSpecificConfig of AAC-LC at rate with channels channels laid out as FFmpeg's
// default layout for that count (mono, stereo, 2.1, 4.0, 5.0, 5.1, 6.1, 7.1):
//   object type 2 (5 bits), sampling frequency index (4), channel configuration (4: the count,
//   7 for eight channels; 0 when the layout needs a program config element: 2.1 and 6.1),
//   GASpecificConfig (960-sample frames 0, no core coder, no extension), the program config
//   element where needed (its comment field holds pceComment, up to 255 bytes: FFmpeg's encoder
//   puts its library name and version there), then the explicit "no SBR" sync extension
//   (0x2b7, object type 5, flag 0).
// Returns the bytes written to out (kMaxAacConfigSize of room), or 0 when the rate is not in the
// table or channels is not 1 to 8.
std::size_t AacLcConfig(int rate, int channels, const char* pceComment, uint8_t* out);

}  // namespace aac
