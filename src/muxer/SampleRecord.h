// What a regular (unfragmented) MP4/MOV index says of a track's samples, recorded while its
// fragments are written: each sample's decode time, composition offset, size and sync flag, with
// the track's times as FFmpeg's mov muxer keeps them in its standard mode (its start, the end of
// its last sample's duration, its latest presentation end). The hybrid close builds the regular
// moov's sample tables from these.
#pragma once

#include <cstdint>
#include <vector>

struct RecordedTrack {
    static constexpr uint32_t kSync = 0x80000000u;  // in Sample::sizeAndSync
    struct Sample {
        int64_t dts;
        int32_t cts;
        uint32_t sizeAndSync;  // size, and kSync for a sync sample
        uint32_t Size() const { return sizeAndSync & ~kSync; }
        bool Sync() const { return (sizeAndSync & kSync) != 0; }
    };
    std::vector<Sample> samples;
    int64_t timescale = 0;      // the track's units per second
    int64_t bitRate = 0;        // the stream's nominal bit rate
    bool video = false;
    int64_t startDts = 0;       // the first sample's
    int64_t trackDuration = 0;  // the last sample's dts plus its duration, from the first dts
    int64_t endPts = 0;         // the latest pts plus duration
    uint32_t syncSamples = 0;
    bool compositionOffsets = false;  // a sample whose pts is not its dts
};
