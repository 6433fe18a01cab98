// Write-path benchmarks, side by side in one run: the plug-in through its entry points (loaded
// with dlopen) and the floor, the same packets written by bare libavformat.
//
// Corpus: MSFF_BENCH_CORPUS (default /dev/shm/msff-bench), made by bench/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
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

struct Container {
    const char* name;
    const char* fourcc;
    const char* ext;
};
const Container kContainers[] = {{"mp4", "MSP4", "mp4"}, {"mov", "MSOV", "mov"}, {"mkv", "MSKV", "mkv"}};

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

// Where a produced frame is put: one buffer the size of the largest packet, reused, as an
// encoder's output buffer is.
struct Stage {
    std::vector<uint8_t> bytes;
    explicit Stage(const bench::Corpus& corpus) {
        std::size_t largest = 0;
        for (const bench::Packet& p : corpus.packets)
            largest = std::max({largest, p.hostForm.size(), p.muxerForm.size()});
        bytes.resize(largest);
    }
    // The frame as just produced: written into the buffer, so it sits in the core's cache.
    uint8_t* Produce(const std::vector<uint8_t>& frame) {
        std::memcpy(bytes.data(), frame.data(), frame.size());
        return bytes.data();
    }
};

// The plug-in: extradata first, then every packet in file order through the entry points.
// produced: each frame is first written into one buffer, as by the encoder that just made it
// (the floor does the same), instead of coming from the 60 MB corpus in main memory.
void PluginWrite(benchmark::State& state, const char* set, int container, bool discard, bool produced) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    std::string path = Destination(discard, c.ext);
    Stage stage(corpus);
    for (auto _ : state) {
        state.PauseTiming();  // the open has a benchmark of its own
        void* h = bench::OpenPluginOutput(corpus, c.fourcc, path);
        state.ResumeTiming();
        PluginFuncs().pfnWriteExtraData(h, 0, corpus.hostExtraData.data(), int(corpus.hostExtraData.size()));
        long long written = 0;
        for (bench::Packet& p : corpus.packets)
            written += bench::WriteThrough(h, p, produced ? stage.Produce(p.hostForm) : nullptr);
        PluginFuncs().pfnClose(h);
        benchmark::DoNotOptimize(written);
        state.PauseTiming();
        corpus.RestoreStartCodes();
        if (!discard) unlink(path.c_str());
        state.ResumeTiming();
    }
    Report(state, corpus);
}

// Every frame held: the extradata only comes before the last packet.
void PluginHolding(benchmark::State& state, const char* set, int container, bool discard) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    std::string path = Destination(discard, c.ext);
    for (auto _ : state) {
        state.PauseTiming();
        void* h = bench::OpenPluginOutput(corpus, c.fourcc, path);
        state.ResumeTiming();
        for (std::size_t i = 0; i + 1 < corpus.packets.size(); ++i) bench::WriteThrough(h, corpus.packets[i]);
        PluginFuncs().pfnWriteExtraData(h, 0, corpus.hostExtraData.data(), int(corpus.hostExtraData.size()));
        bench::WriteThrough(h, corpus.packets.back());
        PluginFuncs().pfnClose(h);
        state.PauseTiming();
        corpus.RestoreStartCodes();
        if (!discard) unlink(path.c_str());
        state.ResumeTiming();
    }
    Report(state, corpus);
}

// The floor: the muxer's form written by bare libavformat, codec parameters set directly.
void Floor(benchmark::State& state, const char* set, int container, bool discard, bool produced) {
    bench::Corpus& corpus = LoadCorpus(set);
    const Container& c = kContainers[container];
    std::string path = Destination(discard, c.ext);
    Stage stage(corpus);
    const char* shortName = container == 2 ? "matroska" : c.name;
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        state.PauseTiming();
        AVFormatContext* ctx = nullptr;
        avformat_alloc_output_context2(&ctx, nullptr, shortName, nullptr);
        AVStream* vs = avformat_new_stream(ctx, nullptr);
        AVStream* as = avformat_new_stream(ctx, nullptr);
        avcodec_parameters_copy(vs->codecpar, corpus.video);
        avcodec_parameters_copy(as->codecpar, corpus.audio);
        vs->codecpar->codec_tag = 0;
        as->codecpar->codec_tag = 0;
        vs->time_base = corpus.videoTimeBase;
        as->time_base = corpus.audioTimeBase;
        avio_open(&ctx->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
        state.ResumeTiming();
        if (avformat_write_header(ctx, nullptr) < 0) std::exit(4);
        AVStream* streams[2] = {vs, as};
        AVRational sources[2] = {corpus.videoTimeBase, corpus.audioTimeBase};
        for (bench::Packet& p : corpus.packets) {
            av_packet_unref(pkt);
            AVStream* st = streams[p.stream];
            pkt->pts = av_rescale_q(p.pts, sources[p.stream], st->time_base);
            pkt->dts = av_rescale_q(p.dts, sources[p.stream], st->time_base);
            pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
            pkt->stream_index = st->index;
            pkt->data = produced ? stage.Produce(p.muxerForm) : p.muxerForm.data();
            pkt->size = int(p.muxerForm.size());
            av_write_frame(ctx, pkt);
        }
        av_write_trailer(ctx);
        avio_closep(&ctx->pb);
        avformat_free_context(ctx);
        if (!discard) {
            state.PauseTiming();
            unlink(path.c_str());
            state.ResumeTiming();
        }
    }
    av_packet_free(&pkt);
    Report(state, corpus);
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

void Register() {
    for (const char* set : {"hd", "small"}) {
        for (int c = 0; c < 3; ++c) {
            for (bool discard : {false, true}) {
                std::string suffix = std::string(set) + "/" + kContainers[c].name + (discard ? "/discard" : "/tmpfs");
                benchmark::RegisterBenchmark(("plugin/" + suffix).c_str(), PluginWrite, set, c, discard, false)
                    ->Unit(benchmark::kMillisecond)->UseRealTime();
                benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), Floor, set, c, discard, false)
                    ->Unit(benchmark::kMillisecond)->UseRealTime();
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        std::string suffix = std::string("hd/") + kContainers[c].name + "/tmpfs-produced";
        benchmark::RegisterBenchmark(("plugin/" + suffix).c_str(), PluginWrite, "hd", c, false, true)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), Floor, "hd", c, false, true)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    for (bool discard : {false, true})
        benchmark::RegisterBenchmark(discard ? "holding/hd/mp4/discard" : "holding/hd/mp4/tmpfs", PluginHolding, "hd", 0, discard)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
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
