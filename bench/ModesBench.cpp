// Write modes: each mode's write path through the plug-in (mode chosen by TOVAN_MSFF_MODE, as a
// host's environment chooses it) against the floor, bare libavformat writing the same packets
// with the same muxer options. Counters: close_ms (the close alone; faststart's second pass
// lives there) and file_MB.
//
// Hybrid, and crash-safe beside it for comparison, are paired with the standard plug-in
// (modes/paired/MODE/...): both outputs back to back in every iteration, in alternating order
// (bench::RunPaired). ratio is the median of the iterations' MODE / standard open-to-close times
// (hybrid's goal 1.1); close_ms the mode's close alone, close_ms_per_GB what it adds over the
// standard close per GB of file (hybrid's goal 10). TOVAN_MSFF_FRAGMENTS=ffmpeg in the
// environment leaves crash-safe and hybrid MP4/MOV fragments to FFmpeg's fragmenting muxer (the
// output writes them itself otherwise, the same bytes): the rows before and after it, in one
// build.
//
// Corpus: MSFF_BENCH_CORPUS (default /dev/shm/msff-bench), made by bench/make-corpus.sh, both
// sets (hd: 60 s 1080p; small: 600 s 320x240); the output goes to the same tmpfs (faststart reads its file back, so there is no discard case).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "BenchHost.h"
#include "Corpus.h"
#include "FourCC.h"
#include "FormatTable.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::CorpusDir;
using bench::LoadCorpus;
using bench::PluginFuncs;
using hostkit::FourCC;

using bench::Container;
using bench::kContainers;
const char* const kModes[] = {"standard", "crash-safe", "faststart", "hybrid"};

// What the plug-in's mode sets, for the floor (the corpus has video, so no frag_duration).
void FloorOptions(const char* mode, const Container& c, AVFormatContext* ctx, AVDictionary** options) {
    const bool mkv = std::strcmp(c.name, "mkv") == 0;
    // FFmpeg 5.1 to 7.1 have no hybrid mode: its floor is the fragmented file it records.
    if (std::strcmp(mode, "crash-safe") == 0 || std::strcmp(mode, "hybrid") == 0) {
        ctx->flush_packets = 1;
        if (mkv) {
            av_dict_set(options, "cluster_time_limit", "1000", 0);
        } else {
            av_dict_set(options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
            av_dict_set(options, "frag_size", "393216", 0);  // the mode's byte bound on a fragment
        }
    } else if (std::strcmp(mode, "faststart") == 0) {
        if (mkv) {
            av_dict_set(options, "reserve_index_space", "65536", 0);
            av_dict_set(options, "cues_to_front", "1", 0);
        } else {
            av_dict_set(options, "movflags", "+faststart", 0);
        }
    }
}

std::string Destination(const Container& c) {
    return CorpusDir() + "/modes-" + std::to_string(getpid()) + "." + c.name;
}

double FileMB(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) / 1e6 : 0;
}

void Report(benchmark::State& state, const bench::Corpus& corpus, double closeSeconds, double megabytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * corpus.totalBytes);
    state.counters["close_ms"] = closeSeconds * 1e3 / double(state.iterations());
    state.counters["file_MB"] = megabytes;
}

void PluginMode(benchmark::State& state, const char* set, int container, const char* mode) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    const std::string path = Destination(c);
    setenv("TOVAN_MSFF_MODE", mode, 1);
    double closing = 0, megabytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        void* h = bench::OpenPluginOutput(corpus, c.fourcc, path);
        state.ResumeTiming();
        PluginFuncs().pfnWriteExtraData(h, 0, corpus.hostExtraData.data(), int(corpus.hostExtraData.size()));
        long long written = 0;
        for (bench::Packet& p : corpus.packets) written += bench::WriteThrough(h, p);
        Clock::time_point before = Clock::now();
        PluginFuncs().pfnClose(h);
        closing += std::chrono::duration<double>(Clock::now() - before).count();
        benchmark::DoNotOptimize(written);
        state.PauseTiming();
        megabytes = FileMB(path);
        corpus.RestoreStartCodes();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    unsetenv("TOVAN_MSFF_MODE");
    Report(state, corpus, closing, megabytes);
}

void FloorMode(benchmark::State& state, const char* set, int container, const char* mode) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    const std::string path = Destination(c);
    AVPacket* pkt = av_packet_alloc();
    double closing = 0, megabytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        AVFormatContext* ctx = bench::OpenFloorOutput(corpus, c.muxer, path);
        AVDictionary* options = nullptr;
        FloorOptions(mode, c, ctx, &options);
        state.ResumeTiming();
        if (avformat_write_header(ctx, &options) < 0) std::exit(4);
        av_dict_free(&options);
        bench::WriteFloorPackets(ctx, corpus, pkt);
        Clock::time_point before = Clock::now();
        av_write_trailer(ctx);
        avio_closep(&ctx->pb);
        closing += std::chrono::duration<double>(Clock::now() - before).count();
        avformat_free_context(ctx);
        state.PauseTiming();
        megabytes = FileMB(path);
        unlink(path.c_str());
        state.ResumeTiming();
    }
    av_packet_free(&pkt);
    Report(state, corpus, closing, megabytes);
}

// One output through the plug-in in the mode given, open to close: its seconds, the close's in
// *closing.
double PluginPass(bench::Corpus& corpus, const Container& c, const std::string& path, const char* mode,
                  double* closing, double* megabytes) {
    setenv("TOVAN_MSFF_MODE", mode, 1);
    Clock::time_point start = Clock::now();
    void* h = bench::OpenPluginOutput(corpus, c.fourcc, path);
    PluginFuncs().pfnWriteExtraData(h, 0, corpus.hostExtraData.data(), int(corpus.hostExtraData.size()));
    long long written = 0;
    for (bench::Packet& p : corpus.packets) written += bench::WriteThrough(h, p);
    Clock::time_point before = Clock::now();
    PluginFuncs().pfnClose(h);
    Clock::time_point end = Clock::now();
    benchmark::DoNotOptimize(written);
    unsetenv("TOVAN_MSFF_MODE");
    *closing = std::chrono::duration<double>(end - before).count();
    *megabytes = FileMB(path);
    corpus.RestoreStartCodes();
    unlink(path.c_str());
    return std::chrono::duration<double>(end - start).count();
}

void PairedWithStandard(benchmark::State& state, const char* set, int container, const char* mode) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    const std::string path = Destination(c);
    std::vector<double> hybridCloses, standardCloses;
    double megabytes = 0;
    auto hybrid = [&] {
        double closing = 0;
        double seconds = PluginPass(corpus, c, path, mode, &closing, &megabytes);
        hybridCloses.push_back(closing);
        return seconds;
    };
    auto standard = [&] {
        double closing = 0, ignored = 0;
        double seconds = PluginPass(corpus, c, path, "standard", &closing, &ignored);
        standardCloses.push_back(closing);
        return seconds;
    };
    bench::RunPaired(state, hybrid, standard, "the standard pass failed");
    const double close = bench::Median(hybridCloses), standardClose = bench::Median(standardCloses);
    state.counters["close_ms"] = close * 1e3;
    state.counters["standard_close_ms"] = standardClose * 1e3;
    state.counters["close_ms_per_GB"] = megabytes > 0 ? (close - standardClose) * 1e3 / (megabytes / 1000) : 0;
    state.counters["file_MB"] = megabytes;
}

void Register() {
    for (const char* set : {"hd", "small"})
        for (int c = 0; c < 3; ++c)
            for (const char* mode : kModes) {
                std::string suffix = std::string(mode) + "/" + set + "/" + kContainers[c].name;
                benchmark::RegisterBenchmark(("modes/plugin/" + suffix).c_str(), PluginMode, set, c, mode)
                    ->Unit(benchmark::kMillisecond)->UseRealTime();
                benchmark::RegisterBenchmark(("modes/floor/" + suffix).c_str(), FloorMode, set, c, mode)
                    ->Unit(benchmark::kMillisecond)->UseRealTime();
            }
    for (const char* mode : {"hybrid", "crash-safe"})
        for (const char* set : {"hd", "small"})
            for (int c = 0; c < 3; ++c)
                benchmark::RegisterBenchmark(
                    (std::string("modes/paired/") + mode + "/" + set + "/" + kContainers[c].name).c_str(),
                    PairedWithStandard, set, c, mode)
                    ->Unit(benchmark::kMillisecond)->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
