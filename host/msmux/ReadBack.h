// What a written file holds, read back with libavformat: for the summary, and to tell a finished
// file from one cut short (a full disk, a write error the plug-in cannot report).
#pragma once

#include <cstdint>  // before FFmpeg's headers: C++ gets UINT64_C from it, which libavutil needs
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace msmux {

struct FileSummary {
    long long size = 0;
    std::string streams;              // codec names, comma-separated
    std::vector<AVMediaType> types;   // per stream
    std::vector<long> packets;        // per stream
    std::vector<std::string> extradata;  // per stream, as the demuxer gives it
    long totalPackets = 0;
    double duration = 0;              // seconds
    bool ok = false;                  // the file opened and its streams were found
    std::string error;                // why not
};

FileSummary Summarise(const std::string& path);

}  // namespace msmux
