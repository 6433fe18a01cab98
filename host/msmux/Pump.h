// Moves a source's packets into the plug-in as a host does: streams mapped to FourCCs, checked
// against the container and registered, the file opened, extradata handed over, every frame
// converted to the host's form and written, the file closed.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>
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
    int groupAudio = 1;                  // audio packets per host frame (a size list when more than one)
    bool progress = false;               // the progress line (on a terminal only)
    bool quiet = false;                  // no warning lines
    const AVOutputFormat* muxer = nullptr;  // the container's muxer, for the check before opening
};

struct StreamReport {
    int inputIndex = 0;
    std::string fourcc;
    std::string kind;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    long frames = 0;
    long long bytes = 0;      // handed over
    long long accepted = 0;   // what the plug-in's results add up to
    long refused = 0;         // frames whose result was 0
    long packets = 0;         // packets in the frames the plug-in took
    std::string scriptHeader; // the ASS/SSA script header handed over as extradata
};

// A stream of the input that the output will not carry, and why.
struct DroppedStream {
    int inputIndex = 0;
    std::string what;    // "video vp9"
    std::string reason;
};

struct PumpReport {
    std::vector<StreamReport> streams;
    std::vector<DroppedStream> dropped;
    double seconds = 0;
    long long inputBytes = 0;
    double mediaSeconds = 0;   // from the first packet's time to the last one's end, as handed over
    bool interrupted = false;  // a stop was asked before the input ended
    std::vector<std::string> lost;  // what the written file shows was not carried, one line each
    // One warning per stream not carried in full (dropped, or frames refused).
    std::vector<std::string> Warnings() const;
};

// The streams planned for one output.
struct Session;
struct SessionFree {
    void operator()(Session* session) const;
};
using SessionPtr = std::unique_ptr<Session, SessionFree>;

// Maps every stream of the source to a FourCC of the format and checks it against the
// container; report.dropped lists what will not be carried. Null when nothing can be carried.
SessionPtr PlanStreams(PacketSource& source, const FILE_FORMAT_INFO& format, const PumpOptions& options,
                       PumpReport& report);

// Writes the planned streams to path through the plug-in and closes the file. Returns 0, or an
// exit code with the one-line reason in error.
int WriteFile(Session& session, PacketSource& source, const FILE_FORMAT_INFO& format, const std::string& path,
              const PumpOptions& options, PumpReport& report, std::string& error);

}  // namespace msmux
