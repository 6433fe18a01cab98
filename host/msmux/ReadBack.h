// What a written file holds, for the summary and to tell a finished file from one cut short.
// The cheapest read that shows a file whole is its index, never its packets: MP4 and MOV open
// with their moov (and the moofs of a fragmented file), whose sample tables count every
// packet; Matroska with its header and cues, and its segment's size, which the muxer writes
// only at the end, must close exactly at the file's end. A text subtitle file has no index and
// is small: its packets are read.
#pragma once

#include <cstdint>  // before FFmpeg's headers: C++ gets UINT64_C from it, which libavutil needs
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace msmux {

enum class ReadDepth {
    Index,    // the index only (text files: their packets)
    Packets,  // every packet (the demo's table counts them)
};

struct FileSummary {
    long long size = 0;
    std::string streams;              // codec names, comma-separated
    std::vector<AVMediaType> types;   // per stream
    std::vector<long> packets;        // per stream; -1 where the index does not count packets (Matroska)
    std::vector<std::string> extradata;  // per stream, as the demuxer gives it
    long totalPackets = 0;            // with ReadDepth::Packets
    double duration = 0;              // seconds
    bool ok = false;                  // the file opened, its streams were found and its structure is closed
    std::string error;                // why not
};

FileSummary Summarise(const std::string& path, ReadDepth depth = ReadDepth::Index);

// The name to hand libavformat for a local file: "file:" in front, so that a colon in the name
// never reads as a protocol.
std::string LocalUrl(const std::string& path);

}  // namespace msmux
