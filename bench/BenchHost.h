// What every benchmark program shares: the corpus folder, the corpora loaded once, and the
// plug-in loaded as a host loads it (through the host kit).
#pragma once

#include <benchmark/benchmark.h>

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

// The two sides of a comparison back to back in every iteration, in alternating order, so that
// both meet the same state of the machine. Each side returns its seconds, or a negative value
// when it failed (the run then stops with that error). Counters: plugin_ms and other_ms, the
// medians of each side, and ratio, the median of the iterations' own ratios.
template <typename Plugin, typename Other>
void RunPaired(benchmark::State& state, Plugin plugin, Other other, const char* otherFailed) {
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (ratios.size() % 2 == 0) {
            a = plugin();
            b = other();
        } else {
            b = other();
            a = plugin();
        }
        if (b <= 0) {
            state.SkipWithError(otherFailed);
            break;
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
        state.SetIterationTime(a + b);
    }
    state.counters["plugin_ms"] = Median(ours) * 1e3;
    state.counters["other_ms"] = Median(theirs) * 1e3;
    state.counters["ratio"] = Median(ratios);
}
// CorpusDir()/NAME.mp4, read once ("NAME@S": its first S seconds); exits with a message when it
// is missing.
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
