// What every benchmark program shares: the corpus folder, the corpora loaded once, and the
// plug-in loaded as a host loads it (through the host kit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Corpus.h"
#include "FormatTable.h"

namespace bench {

// The containers the write benchmarks cover: name (also the file extension), the plug-in's
// container FourCC, and the FFmpeg muxer the floor writes with.
struct Container {
    const char* name;
    const char* fourcc;
    const char* muxer;
};
inline constexpr Container kContainers[] = {{"mp4", "MSP4", "mp4"}, {"mov", "MSOV", "mov"}, {"mkv", "MSKV", "matroska"}};

// $MSFF_BENCH_CORPUS, or /dev/shm/msff-bench (tmpfs: the floor is the CPU, not a disk).
std::string CorpusDir();

// The median of the values (0 for none).
double Median(std::vector<double> values);
// CorpusDir()/NAME.mp4, read once; exits with a message when it is missing.
Corpus& LoadCorpus(const std::string& name);
// The plug-in loaded with dlopen, as a host loads it; its first format's function table.
const MULTISTREAM_FUNCS& PluginFuncs();
// A muxer with the corpus's two streams (H.264 as 0, AAC as 1), opened for the container FourCC
// at path, with the AudioSpecificConfig handed over as a host knows it from the start; the video
// extradata is left to the caller. Exits when the open fails.
void* OpenPluginOutput(const Corpus& corpus, const char* containerFourCC, const std::string& path);
// One corpus packet through the entry point, in the host's form (or the same bytes at `bytes`);
// the bytes taken.
int WriteThrough(void* muxer, Packet& packet, uint8_t* bytes = nullptr);

// Where a produced frame is put: one buffer the size of the largest packet, reused, as an
// encoder's output buffer is.
class FrameStage {
public:
    explicit FrameStage(const Corpus& corpus);
    // The frame as just produced: written into the buffer, so it sits in the core's cache.
    uint8_t* Produce(const std::vector<uint8_t>& frame);

private:
    std::vector<uint8_t> m_bytes;
};

// The floor's output: bare libavformat (muxer shortName) with the corpus's two streams, codec
// parameters set directly, its AVIO open at path. Exits when that fails.
AVFormatContext* OpenFloorOutput(const Corpus& corpus, const char* shortName, const std::string& path);
// Every corpus packet in the muxer's form through av_write_frame, rescaled to the streams' time
// bases; each frame first put into stage when one is given.
void WriteFloorPackets(AVFormatContext* ctx, Corpus& corpus, AVPacket* pkt, FrameStage* stage = nullptr);

}  // namespace bench
