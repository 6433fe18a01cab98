// Write-path benchmarks, side by side in one run: the plug-in through its entry points (loaded
// with dlopen) and the floor, the same packets written by bare libavformat.
//
// Corpus: MSFF_BENCH_CORPUS (default /dev/shm/msff-bench), made by bench/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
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
#include "OpenBench.h"
#include "bitstream/H264Bitstream.h"

namespace {

using bench::CorpusDir;
using bench::LoadCorpus;
using bench::PluginFuncs;
using hostkit::FourCC;

using bench::Container;
using bench::kContainers;

std::string Destination(bool discard, const char* ext) {
    if (discard) return "/dev/null";
    return CorpusDir() + "/out-" + std::to_string(getpid()) + "." + ext;
}

void Report(benchmark::State& state, const bench::Corpus& corpus) {
    state.SetBytesProcessed(int64_t(state.iterations()) * corpus.totalBytes);
    state.counters["frames"] = corpus.videoFrames;
    state.counters["us_per_frame"] = benchmark::Counter(double(corpus.videoFrames) * 1e-6,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

using Stage = bench::FrameStage;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One output written through the plug-in's entry points, timed from the extradata to the end of
// the close (the open has a benchmark of its own): extradata first, then every packet in file
// order; or, holding, every frame held, as the extradata comes only before the last packet.
// stage: each frame is first written into one buffer, as by the encoder that just made it,
// instead of coming from the 60 MB corpus in main memory.
double PluginPass(bench::Corpus& corpus, const Container& c, const std::string& path, Stage* stage, bool holding) {
    void* h = bench::OpenPluginOutput(corpus, c.fourcc, path);
    const Clock::time_point start = Clock::now();
    auto extradata = [&] { PluginFuncs().pfnWriteExtraData(h, 0, corpus.hostExtraData.data(), int(corpus.hostExtraData.size())); };
    if (!holding) extradata();
    long long written = 0;
    for (std::size_t i = 0; i < corpus.packets.size(); ++i) {
        bench::Packet& p = corpus.packets[i];
        if (holding && i + 1 == corpus.packets.size()) extradata();
        written += bench::WriteThrough(h, p, stage ? stage->Produce(p.hostForm) : nullptr);
    }
    PluginFuncs().pfnClose(h);
    const double seconds = SecondsSince(start);
    benchmark::DoNotOptimize(written);
    corpus.RestoreStartCodes();
    if (path != "/dev/null") unlink(path.c_str());
    return seconds;
}

// The floor: the muxer's form written by bare libavformat, codec parameters set directly; timed
// from the header to the freed context.
double FloorPass(bench::Corpus& corpus, const Container& c, const std::string& path, Stage* stage, AVPacket* pkt) {
    AVFormatContext* ctx = bench::OpenFloorOutput(corpus, c.muxer, path);
    const Clock::time_point start = Clock::now();
    if (avformat_write_header(ctx, nullptr) < 0) std::exit(4);
    bench::WriteFloorPackets(ctx, corpus, pkt, stage);
    av_write_trailer(ctx);
    avio_closep(&ctx->pb);
    avformat_free_context(ctx);
    const double seconds = SecondsSince(start);
    if (path != "/dev/null") unlink(path.c_str());
    return seconds;
}

enum class Side { Plugin, Holding, Floor };

// One side alone, repetition after repetition.
void Write(benchmark::State& state, Side side, const char* set, int container, bool discard, bool produced) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    const std::string path = Destination(discard, c.name);
    Stage stage(corpus);
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        Stage* frames = produced ? &stage : nullptr;
        state.SetIterationTime(side == Side::Floor ? FloorPass(corpus, c, path, frames, pkt)
                                                   : PluginPass(corpus, c, path, frames, side == Side::Holding));
    }
    av_packet_free(&pkt);
    Report(state, corpus);
}


// The two sides of a comparison back to back in every iteration, in alternating order, so that
// both meet the same state of the machine; the ratio is the median of the iterations' ratios.
// Against the floor, or (holding) against the plug-in writing the same frames at once.
void Paired(benchmark::State& state, bool holding, const char* set, int container, bool discard, bool produced) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    const std::string path = Destination(discard, c.name);
    Stage stage(corpus);
    Stage* frames = produced ? &stage : nullptr;
    AVPacket* pkt = av_packet_alloc();
    auto first = [&] { return PluginPass(corpus, c, path, frames, holding); };
    auto second = [&] { return holding ? PluginPass(corpus, c, path, frames, false) : FloorPass(corpus, c, path, frames, pkt); };
    bench::RunPaired(state, first, second, "the other side failed");
    av_packet_free(&pkt);
}

// The H.264 rewrite alone over every 1080p frame: four-byte codes in place, or three-byte
// codes into the muxer's buffer.
void Rewrite(benchmark::State& state, bool threeByte) {
    bench::Corpus& corpus = LoadCorpus("hd");
    std::vector<std::vector<uint8_t>> frames;
    std::vector<const std::vector<uint32_t>*> offsets;
    for (const bench::Packet& p : corpus.packets) {
        if (p.stream != 0) continue;
        offsets.push_back(&p.codeOffsets);
        if (!threeByte) {
            frames.push_back(p.hostForm);
            continue;
        }
        std::vector<uint8_t> f;
        for (std::size_t k = 0; k < p.codeOffsets.size(); ++k) {
            std::size_t begin = p.codeOffsets[k] + (k ? 1 : 0);
            std::size_t end = k + 1 < p.codeOffsets.size() ? p.codeOffsets[k + 1] : p.hostForm.size();
            f.insert(f.end(), p.hostForm.begin() + long(begin), p.hostForm.begin() + long(end));
        }
        frames.push_back(std::move(f));
    }
    h264::ByteScratch scratch;
    std::vector<h264::StartCode> codes;
    long long bytes = 0;
    for (const auto& f : frames) bytes += (long long)f.size();
    for (auto _ : state) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::vector<uint8_t>& f = frames[i];
            uint8_t* out = nullptr;
            std::size_t n = h264::RewriteToLengthPrefixed(f.data(), f.size(), scratch, codes, &out);
            benchmark::DoNotOptimize(n);
            if (!threeByte)  // put the codes back: a few stores per frame
                for (uint32_t at : *offsets[i]) f[at] = 0, f[at + 1] = 0, f[at + 2] = 0, f[at + 3] = 1;
            else  // a frame of one unit has only its first, four-byte code, rewritten in place
                f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// Create + AddStreamInfo + InitMediaFile + first frame + Close, 1080p.
void OpenLatency(benchmark::State& state, const char* video, const char* audio) {
    const MULTISTREAM_FUNCS& f = PluginFuncs();
    bench::Corpus& corpus = LoadCorpus("hd");
    std::string path = CorpusDir() + "/open.mov";
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
    for (auto _ : state) {
        void* h = f.pfnCreate();
        auto param = std::make_unique<EncodeParam>();
        std::memset(param.get(), 0, sizeof(EncodeParam));
        param->Video.dwFourCC = FourCC(video);
        param->Video.nWidth = 1920;
        param->Video.nHeight = 1080;
        param->Video.dFrameRate = 25;
        param->Video.nBitrate = 8000000;
        f.pfnAddStreamInfo(h, STREAM_TYPE_VIDEO, 0, 0, 0, *param);
        if (audio) {
            std::memset(param.get(), 0, sizeof(EncodeParam));
            param->Audio.dwFourCC = FourCC(audio);
            param->Audio.nSampleRate = 48000;
            param->Audio.nChannels = 2;
            param->Audio.nBitrate = audio[1] == 'C' ? 448000 : 128000;
            f.pfnAddStreamInfo(h, STREAM_TYPE_AUDIO, 0, 1, 1, *param);
        }
        std::wstring wide(path.begin(), path.end());
        f.pfnInit(h, FourCC("MSOV"), wide.c_str());
        if (std::string(video) == "H264") f.pfnWriteExtraData(h, 0, corpus.hostExtraData.data(), int(corpus.hostExtraData.size()));
        MEDIA_FRAME m;
        std::memset(&m, 0, sizeof(m));
        std::vector<uint8_t> copy = frame;
        m.pData = copy.data();
        m.nDataSize = int(copy.size());
        m.bKeyFrame = 1;
        f.pfnWriteEncodeFrame(h, 0, &m, nullptr);
        f.pfnClose(h);
    }
    unlink(path.c_str());
}

// The write sets: the label in the benchmark's name and the corpus it reads. hd20 is the first
// 20 s of hd, about 20 MB: a slice whose frames stay in the caches between passes, as the frames
// a host has just produced are, beside the whole 60 MB file that streams from main memory.
struct WriteSet {
    const char* label;
    const char* corpus;
    bool separateRows;  // also the plug-in and the floor measured apart (the first table)
};
const WriteSet kWriteSets[] = {
    {"hd", "hd", true}, {"hd20", "hd@20", false}, {"noisy", "noisy", false}, {"small", "small", true}};

void Register() {
    auto add = [](const std::string& name, auto function, auto... args) {
        benchmark::RegisterBenchmark(name.c_str(), function, args...)->Unit(benchmark::kMillisecond)->UseManualTime();
    };
    for (const WriteSet& set : kWriteSets) {
        for (int c = 0; c < 3; ++c) {
            for (bool discard : {false, true}) {
                std::string suffix = std::string(set.label) + "/" + kContainers[c].name + (discard ? "/discard" : "/tmpfs");
                if (set.separateRows) {
                    add("plugin/" + suffix, Write, Side::Plugin, set.corpus, c, discard, false);
                    add("floor/" + suffix, Write, Side::Floor, set.corpus, c, discard, false);
                }
                add("pair/" + suffix, Paired, false, set.corpus, c, discard, false);
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        std::string suffix = std::string("hd/") + kContainers[c].name + "/tmpfs-produced";
        add("plugin/" + suffix, Write, Side::Plugin, "hd", c, false, true);
        add("floor/" + suffix, Write, Side::Floor, "hd", c, false, true);
        add("pair/" + suffix, Paired, false, "hd", c, false, true);
    }
    for (bool discard : {false, true}) {
        std::string suffix = std::string("hd/mp4/") + (discard ? "discard" : "tmpfs");
        add("holding/" + suffix, Write, Side::Holding, "hd", 0, discard, false);
        for (int c = 0; c < 3; ++c)
            add(std::string("pair-holding/hd/") + kContainers[c].name + (discard ? "/discard" : "/tmpfs"), Paired, true,
                "hd", c, discard, false);
    }
    benchmark::RegisterBenchmark("rewrite/hd/four-byte", Rewrite, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("rewrite/hd/three-byte", Rewrite, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open/h264+aac", OpenLatency, "H264", "AAC ")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open/hevc+ac3", OpenLatency, "HEVC", "AC3 ")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open/prores", OpenLatency, "apch", nullptr)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    if (argc == 3 && std::strcmp(argv[1], "--open-memory") == 0) return bench::RunOpenMemoryChild(argv[2]);
    Register();
    bench::RegisterOpenBenchmarks();
    bench::RegisterRewriteBenchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
