// Moves a source's packets into the plug-in as a host does: streams mapped to FourCCs and
// registered, the file opened, extradata handed over when known, every frame converted to the
// host's form and written, the file closed.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "FormatTable.h"

namespace msmux {

// Where packets come from: a demuxed file, or packets encoded in memory.
class PacketSource {
public:
    virtual ~PacketSource() = default;
    virtual int StreamCount() const = 0;
    virtual const AVCodecParameters* Params(int stream) const = 0;
    virtual AVRational TimeBase(int stream) const = 0;
    virtual AVRational FrameRate(int stream) const = 0;
    virtual std::string Language(int stream) const = 0;
    // Total duration in microseconds (0 when unknown), for progress.
    virtual int64_t Duration() const = 0;
    // Next packet in file order; false at the end. Errors are reported through Error().
    virtual bool Read(AVPacket* packet) = 0;
    virtual std::string Error() const { return {}; }
};

struct PumpOptions {
    int groupAudio = 1;     // audio packets per host frame (a size list when more than one)
    bool progress = false;  // percentage on standard error
    bool quiet = false;     // no skip messages
};

struct StreamReport {
    int inputIndex = 0;
    std::string fourcc;
    std::string kind;
    long frames = 0;
    long long bytes = 0;      // handed over
    long long accepted = 0;   // what the plug-in's results add up to
    long refused = 0;         // frames whose result was 0
};

struct PumpReport {
    std::vector<StreamReport> streams;
    double seconds = 0;
    long long inputBytes = 0;
};

// Returns 0 on success; otherwise prints a one-line error and returns the exit code.
int Pump(PacketSource& source, const FILE_FORMAT_INFO& format, const std::string& output,
         const PumpOptions& options, PumpReport& report);

void PrintReport(const PumpReport& report, const std::string& output);

}  // namespace msmux
