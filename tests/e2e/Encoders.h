// Input made as a host makes it: real encoder output from libavcodec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct EncodedPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;  // in the encoder's time base
    int64_t dts = 0;
    bool key = false;
};

struct EncodedStream {
    std::vector<EncodedPacket> packets;
    std::vector<uint8_t> extradata;  // as the encoder gave it
    int timeBaseNum = 1;
    int timeBaseDen = 1;
};

// H.264 (libx264, B-frames) or HEVC (libx265) with global headers: Annex B packets, Annex B
// extradata. Time base 1/fps.
EncodedStream EncodeVideo(const char* encoder, int width, int height, int fps, int frames, int bframes);
// libx264 or libx265 with the encoder's own parameters as given ("open-gop=1:bframes=3" for
// x264-params, "radl=2" for x265-params), a key frame every gop frames.
EncodedStream EncodeVideoWith(const char* encoder, int width, int height, int fps, int frames, int gop,
                              const char* params);
// ProRes or AV1 etc. by encoder name, pixel format chosen from the encoder.
EncodedStream EncodeVideoSimple(const char* encoder, int width, int height, int fps, int frames);
// AAC-LC (FFmpeg's aac), stereo tone (48 kHz unless told): raw packets of 1024 samples, time
// base 1/48000.
EncodedStream EncodeAac(int packets, int sampleRate = 48000);
// One cue per text, encoded by the named subtitle encoder ("mov_text", "ass", "subrip").
std::vector<std::vector<uint8_t>> EncodeSubtitles(const char* encoder, const std::vector<std::string>& texts);

// Annex B units (without their start codes) of a buffer, split at 3- and 4-byte codes.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& data);
// Units joined with a four-byte start code before each (threeByteAfterFirst: 00 00 01 after the first).
std::vector<uint8_t> JoinAnnexB(const std::vector<std::vector<uint8_t>>& units, bool threeByteAfterFirst = false);
// Units joined behind 4-byte big-endian lengths, as the container stores them.
std::vector<uint8_t> JoinLengthPrefixed(const std::vector<std::vector<uint8_t>>& units);
// The plug-in's extradata layout: each unit behind its 32-bit little-endian length.
std::vector<uint8_t> HostExtraData(const std::vector<uint8_t>& annexB);

}  // namespace e2e
