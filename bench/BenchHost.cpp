/*
 * Sets up and drives the two writers that the benchmarks compare, the plug-in and bare
 * libavformat, on the same in-memory packets. Corpora and the plug-in's function table load on
 * first request and stay in function-local statics, so later calls share the same mutable objects.
 * On the plug-in side, OpenPluginOutput yields the handle that WriteThrough feeds one packet at a
 * time. On the floor side, the caller writes the container header between OpenFloorOutput and
 * WriteFloorPackets. Setup failures that are checked end the process instead of being returned.
 */
#include "BenchHost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "FourCC.h"
#include "HostRecords.h"
#include "PluginLoader.h"

namespace bench {

// Taken by value because sorting reorders the list; the caller's copy keeps its iteration order.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // With 1, 2, 3, 10 the middle index is 2, so the result is (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string CorpusDir() {
    const char* dir = std::getenv("MSFF_BENCH_CORPUS");
    return dir && *dir ? dir : "/dev/shm/msff-bench";
}

Corpus& LoadCorpus(const std::string& name) {
    // Keyed by the full name, so "hd" and "hd@20" are separate corpora. The returned reference
    // stays valid as more are added, and changes made through it are seen by later callers.
    static std::map<std::string, std::unique_ptr<Corpus>> loaded;
    auto& slot = loaded[name];
    if (!slot) {
        slot = std::make_unique<Corpus>();
        // "NAME@S": the first S seconds of NAME.mp4.
        const std::size_t at = name.find('@');
        // "hd@20" gives file "hd" and 20 seconds. Without '@', substr takes the whole name and 0
        // means no limit.
        const std::string file = name.substr(0, at);
        const double seconds = at == std::string::npos ? 0 : std::atof(name.c_str() + at + 1);
        if (!slot->Load(CorpusDir() + "/" + file + ".mp4", seconds)) {
            std::fprintf(stderr, "bench: cannot read %s/%s.mp4 (run bench/make-corpus.sh)\n", CorpusDir().c_str(),
                         file.c_str());
            std::exit(2);
        }
    }
    return *slot;
}

const MULTISTREAM_FUNCS& PluginFuncs() {
    static hostkit::PluginLibrary plugin;
    // The static initializer runs once, so the environment variable is read at the first call and
    // later changes to it have no effect.
    static const MULTISTREAM_FUNCS* funcs = [] {
        std::string error;
        // MSFF_BENCH_PLUGIN: another build of the plug-in, to compare two builds on one corpus.
        const char* other = std::getenv("MSFF_BENCH_PLUGIN");
        if (!plugin.Load(other && *other ? other : MSFF_PLUGIN_PATH, error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::exit(2);
        }
        plugin.StayLoaded();
        return &plugin.Formats()->Funcs;
    }();
    return *funcs;
}

void* OpenPluginOutput(const Corpus& corpus, const char* containerFourCC, const std::string& path) {
    const MULTISTREAM_FUNCS& f = PluginFuncs();
    void* h = f.pfnCreate();
    auto param = std::make_unique<EncodeParam>();
    std::memset(param.get(), 0, sizeof(EncodeParam));
    param->Video.dwFourCC = hostkit::FourCC("H264");
    param->Video.nWidth = corpus.video->width;
    param->Video.nHeight = corpus.video->height;
    param->Video.dFrameRate = av_q2d(corpus.frameRate);
    param->Video.nBitrate = int(corpus.video->bit_rate);
    f.pfnAddStreamInfo(h, STREAM_TYPE_VIDEO, 0, 0, 0, *param);
    // The same block is reused, so the video values are cleared before the audio ones go in.
    std::memset(param.get(), 0, sizeof(EncodeParam));
    param->Audio.dwFourCC = hostkit::FourCC("AAC ");
    param->Audio.nSampleRate = corpus.audio->sample_rate;
    param->Audio.nChannels = corpus.audio->ch_layout.nb_channels;
    param->Audio.nBitrate = int(corpus.audio->bit_rate);
    f.pfnAddStreamInfo(h, STREAM_TYPE_AUDIO, 0, 1, 1, *param);
    // Widens byte by byte, which expects an ASCII path.
    std::wstring wide(path.begin(), path.end());
    if (!f.pfnInit(h, hostkit::FourCC(containerFourCC), wide.c_str())) std::exit(3);
    std::vector<uint8_t> config = corpus.hostAudioExtraData;  // the entry point takes a writable buffer
    f.pfnWriteExtraData(h, 1, config.data(), int(config.size()));
    return h;
}

int WriteThrough(void* muxer, Packet& p, uint8_t* bytes) {
    MEDIA_FRAME m;
    std::memset(&m, 0, sizeof(m));
    // By default the plug-in gets the corpus's own buffer and may rewrite it in place, so
    // RestoreStartCodes has to run before the next pass.
    if (!bytes) bytes = p.hostForm.data();
    // Video and audio use different pointer and size fields. DTS is passed for video and duration
    // for audio; the memset leaves the rest zero.
    if (p.stream == 0) {
        m.pData = bytes;
        m.nDataSize = int(p.hostForm.size());
        m.llDts = p.hostDts;
    } else {
        m.pAudioData = bytes;
        m.nAudioSize = int(p.hostForm.size());
        m.nDuration = int(p.hostDuration);
    }
    m.llPts = p.hostPts;
    m.bKeyFrame = p.key;
    return PluginFuncs().pfnWriteEncodeFrame(muxer, p.stream, &m, nullptr);
}

FrameStage::FrameStage(const Corpus& corpus) {
    std::size_t largest = 0;
    // Measures both forms because Produce receives either one. It copies without a bounds check,
    // so frames must come from this corpus.
    for (const Packet& p : corpus.packets) largest = std::max({largest, p.hostForm.size(), p.muxerForm.size()});
    m_bytes.resize(largest);
}

// The returned pointer holds this frame until the next call overwrites it.
uint8_t* FrameStage::Produce(const std::vector<uint8_t>& frame) {
    std::memcpy(m_bytes.data(), frame.data(), frame.size());
    return m_bytes.data();
}

AVFormatContext* OpenFloorOutput(const Corpus& corpus, const char* shortName, const std::string& path) {
    // The explicit protocol prefix keeps a colon in the path from being read as a protocol name.
    const std::string url = "file:" + path;
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, shortName, url.c_str()) < 0) std::exit(4);
    AVStream* video = avformat_new_stream(ctx, nullptr);
    AVStream* audio = avformat_new_stream(ctx, nullptr);
    if (!video || !audio) std::exit(4);
    avcodec_parameters_copy(video->codecpar, corpus.video);
    avcodec_parameters_copy(audio->codecpar, corpus.audio);
    // Zero lets the muxer pick its own tag; one copied from the MP4 may not suit another
    // container.
    video->codecpar->codec_tag = 0;
    audio->codecpar->codec_tag = 0;
    // This is a request: avformat_write_header may replace it, which is why packets are rescaled
    // to the stream's time base afterwards.
    video->time_base = corpus.videoTimeBase;
    audio->time_base = corpus.audioTimeBase;
    if (avio_open(&ctx->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) std::exit(4);
    return ctx;
}

void WriteFloorPackets(AVFormatContext* ctx, Corpus& corpus, AVPacket* pkt, FrameStage* stage) {
    const AVRational sources[2] = {corpus.videoTimeBase, corpus.audioTimeBase};
    for (Packet& p : corpus.packets) {
        // Resets the fields of the previous turn. The packet has no buffer reference, so the
        // corpus bytes it pointed to are not freed.
        av_packet_unref(pkt);
        AVStream* st = ctx->streams[p.stream];
        // For example, 512 in 1/12800 units becomes 40 in 1/1000 units.
        pkt->pts = av_rescale_q(p.pts, sources[p.stream], st->time_base);
        pkt->dts = av_rescale_q(p.dts, sources[p.stream], st->time_base);
        pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = st->index;
        pkt->data = stage ? stage->Produce(p.muxerForm) : p.muxerForm.data();
        pkt->size = int(p.muxerForm.size());
        // av_write_frame does no interleaving of its own, so packets go out in corpus order.
        av_write_frame(ctx, pkt);
    }
}

}  // namespace bench
