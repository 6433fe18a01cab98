// Every codec header in a written file describes the host's stream: configuration records read
// back with libavformat and compared byte for byte with what FFmpeg's own muxer writes for the
// same stream; every frame decodes (ffmpeg -xerror) to the input's frame hashes.
#include <gtest/gtest.h>

#include <ass/ass.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "HostBitstream.h"
#include "Reference.h"
#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// A host's encoder: global headers (parameter sets only in the extradata), its own preset and
// pixel format. Pictures are a moving ramp within the format's bit depth.

struct HostEncoding {
    EncodedStream stream;
    AVCodecParameters* par = nullptr;  // as the encoder describes the stream
    ~HostEncoding() { avcodec_parameters_free(&par); }
};

std::unique_ptr<HostEncoding> EncodeHost(const char* name, AVPixelFormat format, const char* preset,
                                         const char* privateParams, int frames, int width = 192, int height = 108) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->pix_fmt = format;
    ctx->gop_size = 12;
    ctx->max_b_frames = 2;
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (preset) av_dict_set(&options, "preset", preset, 0);
    if (std::strcmp(name, "libx265") == 0)
        av_dict_set(&options, "x265-params", privateParams ? privateParams : "log-level=error", 0);
    if (std::strcmp(name, "libx264") == 0 && privateParams) av_dict_set(&options, "x264-params", privateParams, 0);
    if (std::strcmp(name, "libaom-av1") == 0) {
        av_dict_set(&options, "cpu-used", "8", 0);
        av_dict_set(&options, "usage", "realtime", 0);
    }
    int ret = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (ret < 0) return nullptr;

    auto out = std::make_unique<HostEncoding>();
    out->par = avcodec_parameters_alloc();
    avcodec_parameters_from_context(out->par, ctx.get());
    out->stream.timeBaseNum = 1;
    out->stream.timeBaseDen = 25;
    out->stream.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    const int depth = av_pix_fmt_desc_get(format)->comp[0].depth;
    auto drain = [&]() {
        while (avcodec_receive_packet(ctx.get(), pkt) == 0) {
            EncodedPacket p;
            p.data.assign(pkt->data, pkt->data + pkt->size);
            p.pts = pkt->pts;
            p.dts = pkt->dts;
            p.key = pkt->flags & AV_PKT_FLAG_KEY;
            out->stream.packets.push_back(std::move(p));
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; ++i) {
        av_frame_make_writable(frame);
        for (int plane = 0; plane < 3; ++plane) {
            int lines = plane == 0 ? height : AV_CEIL_RSHIFT(height, av_pix_fmt_desc_get(format)->log2_chroma_h);
            for (int y = 0; y < lines; ++y) {
                uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
                for (int x = 0; x < frame->linesize[plane] / (depth > 8 ? 2 : 1); ++x) {
                    unsigned v = unsigned(x + y + i * 3 + plane * 40);
                    if (depth > 8)
                        reinterpret_cast<uint16_t*>(row)[x] = uint16_t((v * 4) & ((1u << depth) - 1));
                    else
                        row[x] = uint8_t(v);
                }
            }
        }
        frame->pts = i;
        avcodec_send_frame(ctx.get(), frame);
        drain();
    }
    avcodec_send_frame(ctx.get(), nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    if (out->stream.extradata.empty() && !out->stream.packets.empty()) {
        // libaom states no global header: a host takes the sequence header of the first unit.
        out->stream.extradata = hostkit::Av1SequenceHeader(out->stream.packets[0].data);
        av_freep(&out->par->extradata);
        out->par->extradata = static_cast<uint8_t*>(av_mallocz(out->stream.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(out->par->extradata, out->stream.extradata.data(), out->stream.extradata.size());
        out->par->extradata_size = int(out->stream.extradata.size());
    }
    return out;
}

// The frame hashes of stream 0 decoded with every error fatal; empty when decoding failed.
std::vector<std::string> FrameHashes(const std::string& path, const char* inputFormat = nullptr, int stream = 0) {
    int status = 0;
    std::string format = inputFormat ? std::string(" -f ") + inputFormat : "";
    std::string out = RunCommand("ffmpeg -nostdin -v error -xerror" + format + " -i '" + path + "' -map 0:" +
                                     std::to_string(stream) + " -f framemd5 - 2>/dev/null",
                                 &status);
    std::vector<std::string> hashes;
    if (status != 0) return hashes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

std::string Probe(const std::string& path, const char* entries, int stream = 0) {
    std::string out = RunCommand("ffprobe -v error -select_streams " + std::to_string(stream) +
                                 " -show_entries stream=" + std::string(entries) + " -of csv=p=0 '" + path + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

uint32_t StoredTag(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return 0;
    uint32_t tag = ctx->nb_streams ? ctx->streams[0]->codecpar->codec_tag : 0;
    avformat_close_input(&ctx);
    return tag;
}

Bytes Skip4(const Bytes& extradata) {
    // Reserved first: g++ 12's -Warray-bounds misreads an insert behind four bytes (Release).
    Bytes stored;
    stored.reserve(4 + extradata.size());
    stored.resize(4, 0);
    stored.insert(stored.end(), extradata.begin(), extradata.end());
    return stored;
}

// The input's frame hashes: its packets as an elementary stream, decoded.
std::vector<std::string> RawHashes(const TempDir& dir, const EncodedStream& enc, const char* format) {
    std::string raw = dir.File(std::string("input.") + format);
    Bytes bytes = enc.extradata;
    for (const EncodedPacket& p : enc.packets) bytes.insert(bytes.end(), p.data.begin(), p.data.end());
    FILE* f = std::fopen(raw.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return FrameHashes(raw, format);
}

HostStream HostVideo(const EncodedStream& enc, const char* fourcc, int outIndex, int width, int height) {
    HostStream s;
    s.kind = STREAM_TYPE_VIDEO;
    s.fourcc = fourcc;
    s.outIndex = outIndex;
    s.width = width;
    s.height = height;
    s.frames = HostFrames(enc);
    return s;
}

struct VideoCase {
    const char* name;
    const char* encoder;
    AVPixelFormat format;
    const char* preset;
    const char* params;
    const char* fourcc;
    const char* container;
    const char* referenceFormat;
    enum Hand { kLengthPrefixed, kSkipFour, kInBandOnly } hand;  // how the host hands the header over
    const char* rawFormat;         // elementary-stream demuxer for the input's hashes, or null
    const char* probed;            // ffprobe's profile,pix_fmt of the written file
};

}  // namespace

TEST(Headers, EachVideoRecordIsTheHostsOwn) {
    const VideoCase cases[] = {
        {"H.264 8-bit", "libx264", AV_PIX_FMT_YUV420P, "fast", nullptr, "H264", "MSP4", "mp4", VideoCase::kLengthPrefixed,
         "h264", "High,yuv420p"},
        {"H.264 with parameter sets in band only", "libx264", AV_PIX_FMT_YUV420P, "fast", nullptr, "H264", "MSOV",
         "mov", VideoCase::kInBandOnly, "h264", "High,yuv420p"},
        {"H.264 High 10", "libx264", AV_PIX_FMT_YUV420P10LE, "fast", nullptr, "H264", "MSKV", "matroska",
         VideoCase::kLengthPrefixed, "h264", "High 10,yuv420p10le"},
        {"HEVC Main", "libx265", AV_PIX_FMT_YUV420P, "superfast", nullptr, "HEVC", "MSP4", "mp4",
         VideoCase::kLengthPrefixed, "hevc", "Main,yuv420p"},
        {"HEVC Main 10", "libx265", AV_PIX_FMT_YUV420P10LE, "superfast", nullptr, "HEVC", "MSOV", "mov",
         VideoCase::kSkipFour, "hevc", "Main 10,yuv420p10le"},
        {"HEVC 4:2:2 10-bit", "libx265", AV_PIX_FMT_YUV422P10LE, "superfast", nullptr, "HEVC", "MSKV", "matroska",
         VideoCase::kLengthPrefixed, "hevc", "Rext,yuv422p10le"},
        {"HEVC with parameter sets in band only", "libx265", AV_PIX_FMT_YUV420P, "superfast", nullptr, "HEVC", "MSP4",
         "mp4", VideoCase::kInBandOnly, "hevc", "Main,yuv420p"},
        {"AV1 in MP4", "libaom-av1", AV_PIX_FMT_YUV420P, nullptr, nullptr, "VA1 ", "MSP4", "mp4", VideoCase::kSkipFour,
         nullptr, "Main,yuv420p"},
        {"AV1 in MKV", "libaom-av1", AV_PIX_FMT_YUV420P, nullptr, nullptr, "VA1 ", "MSKV", "matroska",
         VideoCase::kSkipFour, nullptr, "Main,yuv420p"},
        {"AV1 with its sequence header in band only", "libaom-av1", AV_PIX_FMT_YUV420P, nullptr, nullptr, "VA1 ",
         "MSKV", "matroska", VideoCase::kInBandOnly, nullptr, "Main,yuv420p"},
        // MPEG-4 Part 2 opens no encoder: its VOL comes from the host, else its first key frame.
        {"MPEG-4 in MP4", "mpeg4", AV_PIX_FMT_YUV420P, nullptr, nullptr, "Xvid", "MSP4", "mp4", VideoCase::kSkipFour,
         "m4v", "Advanced Simple Profile,yuv420p"},
        {"MPEG-4 with its VOL in band only, MOV", "mpeg4", AV_PIX_FMT_YUV420P, nullptr, nullptr, "Xvid", "MSOV", "mov",
         VideoCase::kInBandOnly, "m4v", "Advanced Simple Profile,yuv420p"},
        {"MPEG-4 with its VOL in band only, MKV", "mpeg4", AV_PIX_FMT_YUV420P, nullptr, nullptr, "Xvid", "MSKV",
         "matroska", VideoCase::kInBandOnly, "m4v", "Advanced Simple Profile,yuv420p"},
    };
    for (const VideoCase& c : cases) [&] {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::unique_ptr<HostEncoding> enc =
            EncodeHost(c.encoder, c.format, c.preset, c.params, std::strcmp(c.encoder, "libaom-av1") == 0 ? 6 : 20);
        ASSERT_NE(enc, nullptr);
        ASSERT_FALSE(enc->stream.extradata.empty());
        const bool av1 = std::strcmp(c.encoder, "libaom-av1") == 0;
        const bool hevc = std::strcmp(c.encoder, "libx265") == 0;
        const bool mpeg4 = std::strcmp(c.encoder, "mpeg4") == 0;
        const bool quicktime = std::strcmp(c.container, "MSKV") != 0;

        HostStream s;
        s.kind = STREAM_TYPE_VIDEO;
        s.fourcc = c.fourcc;
        s.width = 192;
        s.height = 108;
        s.frames = HostFrames(enc->stream);
        if (c.hand == VideoCase::kLengthPrefixed) s.extradata = HostExtraData(enc->stream.extradata);
        if (c.hand == VideoCase::kSkipFour) s.extradata = Skip4(enc->stream.extradata);
        if (c.hand == VideoCase::kInBandOnly && !av1)
            for (HostFrame& f : s.frames)
                if (f.key) f.payload.insert(f.payload.begin(), enc->stream.extradata.begin(), enc->stream.extradata.end());
        std::vector<HostStream> streams{s};
        HostMuxer host;
        LogCapture log;
        std::string path = dir.File(std::string("out.") + c.referenceFormat);
        Feed(host, streams, c.container, path, 2);  // the extradata comes after two frames
        EXPECT_FALSE(log.ContainsPrefix(L"MultiStreamFFMuxer::WriteEncodePacket no parameter sets from the host"));
        EXPECT_FALSE(log.ContainsPrefix(L"MultiStreamFFMuxer::InitMediaFile Open Video encodec failed"));

        std::string reference = dir.File(std::string("ref.") + c.referenceFormat);
        uint32_t tag = hevc && quicktime ? MKTAG('h', 'v', 'c', '1') : 0;
        if (c.hand == VideoCase::kInBandOnly && !av1 && !mpeg4) {
            // (MPEG-4 carries the encoder's headers in band as they are, so the reference keeps
            // them as its extradata.) In band, a stream carries its parameter sets, not the encoder's SEI: FFmpeg's muxer
            // gets the same sets as its extradata.
            std::vector<Bytes> sets;
            for (const Bytes& unit : SplitAnnexB(enc->stream.extradata)) {
                int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
                if (hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8)) sets.push_back(unit);
            }
            Bytes joined = JoinAnnexB(sets);
            av_freep(&enc->par->extradata);
            enc->par->extradata = static_cast<uint8_t*>(av_mallocz(joined.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(enc->par->extradata, joined.data(), joined.size());
            enc->par->extradata_size = int(joined.size());
        }
        WriteReference(reference, c.referenceFormat, enc->par, tag, enc->stream, HostFrames(enc->stream));

        ReadFile ours = ReadBack(path), theirs = ReadBack(reference);
        ASSERT_TRUE(ours.ok);
        ASSERT_TRUE(theirs.ok);
        ASSERT_EQ(ours.streams.size(), 1u);
        EXPECT_EQ(ours.streams[0].extradata, theirs.streams[0].extradata) << "record byte for byte";
        if (quicktime) {
            EXPECT_EQ(StoredTag(path), StoredTag(reference));
        }
        if (hevc && quicktime) {
            EXPECT_EQ(StoredTag(path), MKTAG('h', 'v', 'c', '1'));
        }
        EXPECT_EQ(Probe(path, "profile,pix_fmt"), c.probed);

        std::vector<std::string> decoded = FrameHashes(path);
        std::vector<std::string> input;
        if (c.rawFormat) {
            input = RawHashes(dir, enc->stream, c.rawFormat);
        } else {
            input = FrameHashes(reference);
        }
        ASSERT_EQ(input.size(), enc->stream.packets.size());
        EXPECT_EQ(decoded, input) << "every frame decodes to the input's picture";
    }();
}

// Two H.264 streams of different sizes and profiles, and an H.264 stream behind an MPEG-4 one:
// each stream gets its own avcC, and every stream decodes completely.
TEST(Headers, EveryH264StreamHasItsOwnRecord) {
    std::unique_ptr<HostEncoding> big = EncodeHost("libx264", AV_PIX_FMT_YUV420P, "fast", nullptr, 12, 320, 240);
    std::unique_ptr<HostEncoding> small =
        EncodeHost("libx264", AV_PIX_FMT_YUV420P, "ultrafast", "bframes=0", 12, 160, 96);
    std::unique_ptr<HostEncoding> mpeg4 = EncodeHost("mpeg4", AV_PIX_FMT_YUV420P, nullptr, nullptr, 12, 320, 240);
    ASSERT_TRUE(big && small && mpeg4);
    struct Case {
        const char* container;
        const char* file;
        bool behindMpeg4;
    };
    for (const Case& c : {Case{"MSP4", "two.mp4", false}, Case{"MSOV", "two.mov", false},
                          Case{"MSKV", "two.mkv", false}, Case{"MSP4", "behind.mp4", true},
                          Case{"MSKV", "behind.mkv", true}}) [&] {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::vector<HostStream> streams;
        if (c.behindMpeg4) {
            streams.push_back(HostVideo(mpeg4->stream, "Xvid", 0, 320, 240));
            streams.back().extradata = Skip4(mpeg4->stream.extradata);
        } else {
            streams.push_back(HostVideo(big->stream, "H264", 0, 320, 240));
            streams.back().extradata = HostExtraData(big->stream.extradata);
        }
        streams.push_back(HostVideo(small->stream, "H264", 1, 160, 96));
        streams.back().extradata = HostExtraData(small->stream.extradata);
        HostMuxer host;
        std::string path = dir.File(c.file);
        Feed(host, streams, c.container, path, 1);
        EXPECT_EQ(Probe(path, "profile,width,height", 1), "Constrained Baseline,160,96");
        if (!c.behindMpeg4) {
            EXPECT_EQ(Probe(path, "profile,width,height", 0), "High,320,240");
            EXPECT_EQ(FrameHashes(path, nullptr, 0), RawHashes(dir, big->stream, "h264"));
        } else {
            EXPECT_EQ(FrameHashes(path, nullptr, 0).size(), mpeg4->stream.packets.size());
        }
        std::vector<std::string> second = FrameHashes(path, nullptr, 1);
        EXPECT_EQ(second.size(), small->stream.packets.size());
        EXPECT_EQ(second, RawHashes(dir, small->stream, "h264"));
    }();
}

// AAC: the host's AudioSpecificConfig is the stream's (LC as FFmpeg's encoder states it, and an
// HE-AAC config over a 24 kHz core), written as FFmpeg's own muxer writes it; the file decodes
// with every error fatal, as the reference does.
TEST(Headers, AacConfigIsTheHostsOwn) {
    EncodedStream lc = EncodeAac(24);
    EncodedStream core = EncodeAac(24, 24000);
    const Bytes heAac = {0x2B, 0x11, 0x88, 0x00};  // SBR, 24 kHz core, stereo, 48 kHz output
    struct Case {
        const char* name;
        const EncodedStream* packets;
        Bytes config;
        int samplesPerFrame;  // at the 48 kHz output rate
        const char* container;
        const char* format;
        bool handedOver = true;  // false: the host hands no config; the record gives it
    };
    for (const Case& c : {Case{"AAC LC in MP4", &lc, lc.extradata, 1024, "MSP4", "mp4"},
                          // Without one, the config FFmpeg's encoder writes for the record's stream.
                          Case{"AAC LC in MOV, no config handed over", &lc, lc.extradata, 1024, "MSOV", "mov", false},
                          Case{"AAC LC in MKV, no config handed over", &lc, lc.extradata, 1024, "MSKV", "matroska", false},
                          Case{"HE-AAC in MP4", &core, heAac, 2048, "MSP4", "mp4"},
                          Case{"HE-AAC in MKV", &core, heAac, 2048, "MSKV", "matroska"}}) [&] {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HostStream s;
        s.kind = STREAM_TYPE_AUDIO;
        s.fourcc = "AAC ";
        s.bitrate = 128000;
        for (std::size_t i = 0; i < c.packets->packets.size(); ++i) {
            HostFrame f;
            f.payload = c.packets->packets[i].data;
            f.pts = f.dts = av_rescale(int64_t(i) * c.samplesPerFrame, 10000000, 48000);
            f.duration = int(av_rescale(c.samplesPerFrame, 10000000, 48000));
            f.key = true;
            s.frames.push_back(std::move(f));
        }
        if (c.handedOver) s.extradata = Skip4(c.config);
        std::vector<HostStream> streams{s};
        HostMuxer host;
        std::string path = dir.File(std::string("a.") + c.format);
        Feed(host, streams, c.container, path, 0);

        AVCodecParameters* par = avcodec_parameters_alloc();
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->sample_rate = 48000;
        av_channel_layout_default(&par->ch_layout, 2);
        par->frame_size = c.samplesPerFrame;
        // The priming FFmpeg's AAC encoder states for its streams, as the plug-in states it: in
        // MP4/MOV. In Matroska the plug-in claims none (newer Matroska muxers would write it as
        // the track's codec delay, which FFmpeg's decoders then skip).
        par->initial_padding = std::strcmp(c.format, "matroska") == 0 ? 0 : 1024;
        par->extradata = static_cast<uint8_t*>(av_mallocz(c.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, c.config.data(), c.config.size());
        par->extradata_size = int(c.config.size());
        EncodedStream timing;
        timing.timeBaseNum = 1;
        timing.timeBaseDen = 48000;
        std::string reference = dir.File(std::string("ref.") + c.format);
        WriteReference(reference, c.format, par, 0, timing, s.frames);
        avcodec_parameters_free(&par);

        ReadFile ours = ReadBack(path), theirs = ReadBack(reference);
        ASSERT_TRUE(ours.ok && theirs.ok);
        EXPECT_EQ(ours.streams[0].extradata, c.config);
        EXPECT_EQ(ours.streams[0].extradata, theirs.streams[0].extradata);
        // The output rate of HE-AAC comes from the config alone (the core runs at 24 kHz).
        EXPECT_EQ(Probe(path, "sample_rate,channels"), "48000,2");
        std::vector<std::string> decoded = FrameHashes(path);
        EXPECT_FALSE(decoded.empty()) << "decodes with every error fatal";
        EXPECT_EQ(decoded, FrameHashes(reference));
    }();
}

namespace {

// AC-3 frames as FFmpeg's encoder makes them: 48 kHz stereo, 448 kb/s; par as it describes them.
EncodedStream EncodeAc3(int packets, AVCodecParameters* par) {
    EncodedStream out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
    if (!codec) return out;
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 448000;
    ctx->time_base = AVRational{1, 48000};
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return out;
    avcodec_parameters_from_context(par, ctx.get());
    out.timeBaseNum = 1;
    out.timeBaseDen = 48000;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    frame->format = ctx->sample_fmt;
    frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = 48000;
    av_frame_get_buffer(frame, 0);
    for (int i = 0; int(out.packets.size()) < packets && i < packets + 4; ++i) {
        av_frame_make_writable(frame);
        for (int ch = 0; ch < 2; ++ch) {
            auto* samples = reinterpret_cast<float*>(frame->data[ch]);
            for (int k = 0; k < frame->nb_samples; ++k)
                samples[k] = float(0.3 * std::sin(2 * M_PI * 440.0 * double(i * frame->nb_samples + k) / 48000.0));
        }
        frame->pts = int64_t(i) * frame->nb_samples;
        avcodec_send_frame(ctx.get(), frame);
        while (avcodec_receive_packet(ctx.get(), pkt) == 0) {
            EncodedPacket p;
            p.data.assign(pkt->data, pkt->data + pkt->size);
            p.pts = p.dts = pkt->pts;
            p.key = true;
            out.packets.push_back(std::move(p));
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return out;
}

}  // namespace

// AC-3 opens no encoder and needs no extradata: the file reads as FFmpeg's own muxer writes the
// encoder's stream (MOV and MP4 read the dac3 from the first frame), and decodes to the same
// samples.
TEST(Headers, Ac3ReadsAsFFmpegsOwnMuxerWritesIt) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    EncodedStream ac3 = EncodeAc3(20, par);
    ASSERT_EQ(ac3.packets.size(), 20u);
    for (const char* format : {"mp4", "mov", "matroska"}) [&] {
        SCOPED_TRACE(format);
        TempDir dir;
        HostStream s;
        s.kind = STREAM_TYPE_AUDIO;
        s.fourcc = "AC3 ";
        s.bitrate = 448000;
        for (std::size_t i = 0; i < ac3.packets.size(); ++i) {
            HostFrame f;
            f.payload = ac3.packets[i].data;
            f.pts = f.dts = av_rescale(int64_t(i) * 1536, 10000000, 48000);
            f.duration = int(av_rescale(1536, 10000000, 48000));
            f.key = true;
            s.frames.push_back(std::move(f));
        }
        std::vector<HostStream> streams{s};
        HostMuxer host;
        LogCapture log;
        const std::string container = std::strcmp(format, "mp4") == 0 ? "MSP4" : std::strcmp(format, "mov") == 0 ? "MSOV" : "MSKV";
        std::string path = dir.File(std::string("a.") + format);
        Feed(host, streams, container.c_str(), path, 0);
        EXPECT_FALSE(log.ContainsPrefix(L"MultiStreamFFMuxer::InitMediaFile Open Audio encodec failed"));
        std::string reference = dir.File(std::string("ref.") + format);
        // The host states no priming and the plug-in claims none; the encoder's parameters do
        // (256 samples), which newer Matroska muxers write as the track's codec delay.
        par->initial_padding = 0;
        WriteReference(reference, format, par, 0, ac3, s.frames);

        ReadFile ours = ReadBack(path), theirs = ReadBack(reference);
        ASSERT_TRUE(ours.ok && theirs.ok);
        ASSERT_EQ(ours.streams.size(), 1u);
        EXPECT_EQ(ours.streams[0].codec, "ac3");
        EXPECT_EQ(ours.streams[0].extradata, theirs.streams[0].extradata);
        ASSERT_EQ(ours.packets.size(), theirs.packets.size());
        for (std::size_t i = 0; i < ours.packets.size(); ++i) {
            EXPECT_EQ(ours.packets[i].data, theirs.packets[i].data) << i;
            EXPECT_EQ(ours.packets[i].pts, theirs.packets[i].pts) << i;
        }
        const char* facts = "codec_name,sample_rate,channels,channel_layout,frame_size";
        EXPECT_EQ(Probe(path, facts), Probe(reference, facts));
        std::vector<std::string> decoded = FrameHashes(path);
        EXPECT_EQ(decoded.size(), ac3.packets.size());
        EXPECT_EQ(decoded, FrameHashes(reference));
    }();
    avcodec_parameters_free(&par);
}

namespace {

// An ASS script header of at least 4 KB: PlayRes, a "Big" style and filler styles.
std::string LargeScriptHeader() {
    std::string header =
        "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 1280\r\nPlayResY: 720\r\n\r\n[V4+ Styles]\r\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
        "Italic, Underline, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, "
        "Encoding\r\n"
        "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,1,1,0,2,10,10,10,0,0\r\n"
        "Style: Big,DejaVu Sans,72,&H00ffff,&Hffffff,&H0,&H0,-1,0,0,1,3,0,8,20,20,40,0,0\r\n";
    for (int i = 0; header.size() < 4096; ++i)
        header += "Style: Filler" + std::to_string(i) + ",Arial,20,&Hffffff,&Hffffff,&H0,&H0,0,0,0,1,1,0,2,10,10,10,0,0\r\n";
    header += "\r\n[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";
    return header;
}

struct LibassRead {
    int playResX = 0, playResY = 0, styles = 0;
    std::vector<std::string> eventStyles, eventTexts;
};

LibassRead ReadWithLibass(const std::string& path) {
    LibassRead out;
    std::string script = Slurp(path);
    ASS_Library* library = ass_library_init();
    ASS_Track* track = ass_read_memory(library, script.data(), script.size(), nullptr);
    if (track) {
        out.playResX = track->PlayResX;
        out.playResY = track->PlayResY;
        out.styles = track->n_styles;
        for (int i = 0; i < track->n_events; ++i) {
            const ASS_Event& e = track->events[i];
            out.eventTexts.emplace_back(e.Text);
            out.eventStyles.emplace_back(e.Style >= 0 && e.Style < track->n_styles ? track->styles[e.Style].Name : "");
        }
        ass_free_track(track);
    }
    ass_library_done(library);
    return out;
}

// The subtitle track of a Matroska file as an ASS script (copied, not converted).
std::string ExtractAss(const TempDir& dir, const std::string& mkv) {
    std::string out = dir.File("extracted.ass");
    RunCommand("ffmpeg -nostdin -v error -i '" + mkv + "' -map 0:s:0 -c copy -f ass -y '" + out + "'");
    return out;
}

std::vector<std::string> ProbeLines(const std::string& command) {
    std::vector<std::string> lines;
    std::istringstream in(RunCommand(command));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// "SSA " subtitles, the first the format tables offer, are written as ASS: Matroska keeps its
// video and the cues, and .ass / .ssa files hold every cue.
TEST(Headers, SsaSubtitlesAreWrittenAsAss) {
    const std::vector<std::string> texts = {"First cue", "Second cue", "Third cue"};
    struct Case {
        const char* container;
        const char* file;
        bool withVideo;
    };
    for (const Case& c : {Case{"MSKV", "ssa.mkv", true}, Case{"ASS ", "ssa.ass", false}, Case{"SSA ", "ssa.ssa", false}}) [&] {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::vector<HostStream> streams;
        if (c.withVideo) streams.push_back(H264Stream(0, 24));
        streams.push_back(SubtitleStream("ass", "SSA ", "ass", 1, texts));
        HostMuxer host;
        LogCapture log;
        std::string path = dir.File(c.file);
        Feed(host, streams, c.container, path, 0);
        EXPECT_FALSE(log.Contains(L"tovan_msffcodec write_header failed \n"));
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        ASSERT_EQ(file.streams.size(), streams.size());
        int sub = c.withVideo ? 1 : 0;
        EXPECT_EQ(file.streams[std::size_t(sub)].codec, "ass");
        EXPECT_EQ(file.PacketsOf(sub).size(), texts.size());
        if (c.withVideo) {
            EXPECT_EQ(file.PacketsOf(0).size(), streams[0].frames.size());
        }
        LibassRead read = ReadWithLibass(c.withVideo ? ExtractAss(dir, path) : path);
        EXPECT_EQ(read.eventTexts, texts);
    }();
}

// The host's script header (4 KB, with styles and PlayRes) is the file's, in .ass and Matroska:
// libass reads the styled event with its style.
TEST(Headers, LargeAssScriptHeaderSurvives) {
    const std::string header = LargeScriptHeader();
    ASSERT_GE(header.size(), 4096u);
    for (const char* container : {"ASS ", "MSKV"}) [&] {
        SCOPED_TRACE(container);
        TempDir dir;
        HostStream s;
        s.kind = STREAM_TYPE_SUBPIC_INTERNAL;
        s.fourcc = "ASS ";
        s.outIndex = 0;
        s.extradata = Skip4(Bytes(header.begin(), header.end()));
        HostFrame f;
        std::string cue = "0,0,Big,,0,0,0,,Styled cue";
        f.payload.assign(cue.begin(), cue.end());
        f.pts = f.dts = 1000000;
        f.durationMs = 500;
        f.key = true;
        s.frames.push_back(f);
        std::vector<HostStream> streams{s};
        HostMuxer host;
        bool matroska = std::string(container) == "MSKV";
        std::string path = dir.File(matroska ? "styled.mkv" : "styled.ass");
        Feed(host, streams, container, path, 0);
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        ASSERT_EQ(file.streams.size(), 1u);
        if (matroska) {
            EXPECT_EQ(file.streams[0].extradata, Bytes(header.begin(), header.end()));
        }
        LibassRead read = ReadWithLibass(matroska ? ExtractAss(dir, path) : path);
        EXPECT_EQ(read.playResX, 1280);
        EXPECT_EQ(read.playResY, 720);
        EXPECT_GE(read.styles, 40);
        EXPECT_EQ(read.eventStyles, std::vector<std::string>{"Big"});
        EXPECT_EQ(read.eventTexts, std::vector<std::string>{"Styled cue"});
    }();
}

// Matroska: the first stream of each kind is the default track, and a file whose earliest time is
// negative (AAC priming) starts at zero, while non-negative host times stay as they are.
TEST(Headers, MatroskaDefaultsAndNonNegativeStart) {
    for (bool priming : {true, false}) [&] {
        SCOPED_TRACE(priming ? "priming" : "no priming");
        TempDir dir;
        std::vector<HostStream> streams = {H264Stream(0, 24), AacStream(1, 24, false), AacStream(2, 24, false),
                                           SubtitleStream("ass", "ASS ", "ass", 3, {"One", "Two"}),
                                           SubtitleStream("subrip", "SRT ", "subrip", 4, {"Three"})};
        if (priming)
            for (HostFrame& f : streams[1].frames) f.pts = f.dts = f.pts - 213333;  // 1,024 samples
        HostMuxer host;
        std::string path = dir.File("defaults.mkv");
        Feed(host, streams, "MSKV", path, 6);  // held, then drained stream by stream: video first
        EXPECT_EQ(ProbeLines("ffprobe -v error -show_entries stream_disposition=default -of csv=p=0 '" + path + "'"),
                  (std::vector<std::string>{"1", "1", "0", "1", "0"}));
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        int64_t earliest = INT64_MAX;
        for (const ReadPacket& p : file.packets) earliest = std::min(earliest, p.pts);
        EXPECT_EQ(earliest, 0) << "the file starts at zero";
        std::vector<ReadPacket> video = file.PacketsOf(0);
        ASSERT_FALSE(video.empty());
        // Matroska keeps milliseconds: the first video frame moves by the priming, or not at all.
        int64_t firstVideo = INT64_MAX, hostFirstVideo = INT64_MAX;
        for (const ReadPacket& p : video) firstVideo = std::min(firstVideo, p.pts);
        for (const HostFrame& f : streams[0].frames) hostFirstVideo = std::min(hostFirstVideo, f.pts);
        EXPECT_EQ(firstVideo, (hostFirstVideo + (priming ? 213333 : 0)) / 10000);
        EXPECT_FALSE(FrameHashes(path, nullptr, 1).empty());
    }();
}

// MP4 audio lasts as long as the host's audio: every packet carries its duration, so the last
// one is not stretched to a guessed frame length.
TEST(Headers, Mp4AudioEndsWithTheHostsAudio) {
    TempDir dir;
    std::vector<HostStream> streams = {AacStream(0, 48, false)};
    // The host's last frame lasts 10 ms, not a whole AAC frame (an end trimmed by the host).
    streams[0].frames.back().duration = 100000;
    int64_t hostEnd = 0;
    for (const HostFrame& f : streams[0].frames) hostEnd = std::max<int64_t>(hostEnd, f.pts + f.duration);
    HostMuxer host;
    std::string path = dir.File("audio.mp4");
    Feed(host, streams, "MSP4", path, 0);
    double duration = std::stod(Probe(path, "duration"));
    EXPECT_NEAR(duration, double(hostEnd) / 1e7, 0.0005);
}
