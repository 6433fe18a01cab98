// The benchmark corpus in memory: every packet of an MP4 (H.264 + AAC), in two forms.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Packet {
    int stream = 0;                  // 0 video, 1 audio
    int64_t pts = 0, dts = 0;        // in the stream's time base
    int64_t hostPts = 0, hostDts = 0, hostDuration = 0;  // 100 ns
    bool key = false;
    std::vector<uint8_t> muxerForm;  // as the container stores it: 4-byte lengths (video), raw (audio)
    std::vector<uint8_t> hostForm;   // as a host hands it over: 00 00 00 01 before every unit
    std::vector<uint32_t> codeOffsets;  // where the start codes stand in hostForm
};

struct Corpus {
    std::vector<Packet> packets;
    AVCodecParameters* video = nullptr;
    AVCodecParameters* audio = nullptr;
    AVRational videoTimeBase{1, 1}, audioTimeBase{1, 1};
    AVRational frameRate{25, 1};
    std::vector<uint8_t> hostExtraData;  // SPS/PPS behind 32-bit little-endian lengths
    std::vector<uint8_t> hostAudioExtraData;  // four skipped bytes, then the AudioSpecificConfig
    long long videoBytes = 0, totalBytes = 0;
    int videoFrames = 0;

    // Every packet of the file; with maxSeconds > 0 only those that start before that time (a
    // slice small enough to stay in the caches from one pass to the next).
    bool Load(const std::string& path, double maxSeconds = 0);
    // Puts the start codes back after an in-place rewrite turned them into lengths.
    void RestoreStartCodes();
};

}  // namespace bench
