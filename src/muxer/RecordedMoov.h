// The regular moov of a hybrid MP4/MOV: its chunk tables from where the fragments put each sample,
// and, where the fragment writer recorded the samples, its sample tables from those records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "muxer/BoxBytes.h"
#include "muxer/SampleRecord.h"

namespace hybridmoov {

// A sample as the fragments place it: where it lies in the file, and its size.
struct PlacedSample {
    uint64_t offset;
    uint32_t size;
};
using Placed = std::map<uint32_t, std::vector<PlacedSample>>;  // by track id

// A track's chunks in this file: runs of samples that follow each other without a gap.
struct Chunks {
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> samples;  // per chunk
    uint64_t end = 0;               // of the last sample added
    void Add(const PlacedSample& sample) {
        if (offsets.empty() || sample.offset != end) {
            offsets.push_back(sample.offset);
            samples.push_back(0);
        }
        ++samples.back();
        end = sample.offset + sample.size;
    }
};

// stsc and stco (co64 past 4 GiB) for these chunks.
void ChunkTables(const Chunks& chunks, uint32_t descriptionIndex, std::vector<uint8_t>* stsc,
                 std::vector<uint8_t>* stco);

// The regular moov from skeleton, the moov FFmpeg's standard muxer wrote for one sample in each
// track that has samples: its sample-independent boxes are kept, and everything that depends on
// the samples (durations, edit lists, the sample tables, the bit rates of esds and btrt) is
// written from records (indexed by track id - 1) as that muxer writes it for all of them. The
// placed samples must be the recorded ones, size for size. False with *why when anything does not
// add up.
bool FromRecords(const boxbytes::Box& skeleton, const std::vector<RecordedTrack>& records, const Placed& placed,
                 std::vector<uint8_t>* moov, std::string* why);

}  // namespace hybridmoov
