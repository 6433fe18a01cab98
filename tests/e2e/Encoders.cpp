/*
 * Produces small encoded streams with FFmpeg's own encoders, from a generated picture pattern, a
 * sine tone or given cue texts, and reshapes H.264 and HEVC units between byte layouts. The video
 * functions differ in their options but share one path: OpenVideoEncoder opens the context,
 * EncodePictures feeds it frames, and Drain copies finished packets into an EncodedStream after
 * each frame and once more after the flush. Audio uses the same Drain, while subtitles go through
 * FFmpeg's separate one-call interface. A missing encoder, or one that does not open, ends in a
 * std::runtime_error.
 */
#include "Encoders.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "AssHeader.h"
#include "FFmpegPtr.h"
#include "HostBitstream.h"

namespace e2e {
namespace {

using FrameFree = hostkit::FrameFree;
using PacketFree = hostkit::PacketFree;
using Context = hostkit::CodecContextPtr;

// Takes packets until the encoder has none ready, which may be none at all while it is still
// delaying frames. Packets are appended in the order the encoder emits them, which is decode
// order. The bytes are copied, so the one AVPacket can be unreferenced and used again.
void Drain(AVCodecContext* ctx, AVPacket* pkt, EncodedStream& out) {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        EncodedPacket p;
        p.data.assign(pkt->data, pkt->data + pkt->size);
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        out.packets.push_back(std::move(p));
        av_packet_unref(pkt);
    }
}

// Throws instead of returning null, so callers use the result without checking it.
const AVCodec* Require(const char* name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) throw std::runtime_error(std::string("no encoder ") + name);
    return codec;
}

// Expects an opened context, since the extradata and time base are read from it before the first
// frame.
EncodedStream EncodePictures(AVCodecContext* ctx, int frames) {
    EncodedStream out;
    out.timeBaseNum = ctx->time_base.num;
    out.timeBaseDen = ctx->time_base.den;
    if (ctx->extradata_size > 0) out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("frame buffer");
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the buffers of the previous picture. This
        // gives the frame buffers of its own in that case; writing into shared ones would change
        // pictures still waiting to be encoded.
        av_frame_make_writable(frame.get());
        // A moving diagonal pattern in every plane.
        for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
            // Chroma planes have half the lines in YUV420P, so a height of 240 gives 120; other
            // formats are filled to the full height. Rows are filled across the whole linesize,
            // padding included, and values wrap at 256: x 100, y 50, frame 22, plane 1 gives 100 +
            // 50 + 66 + 40 = 256, stored as 0.
            int lines = plane == 0 ? ctx->height : (ctx->pix_fmt == AV_PIX_FMT_YUV420P ? ctx->height / 2 : ctx->height);
            for (int y = 0; y < lines; ++y)
                for (int x = 0; x < frame->linesize[plane]; ++x)
                    frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(x + y + i * 3 + plane * 40);
        }
        // Times count frames in units of 1/fps, so at 24 fps frame 48 lies at 2 seconds.
        frame->pts = i;
        if (avcodec_send_frame(ctx, frame.get()) < 0) throw std::runtime_error("send frame");
        Drain(ctx, pkt.get(), out);
    }
    // A null frame tells the encoder that the input has ended, and it then releases the packets it
    // was holding back. Without this the last pictures would be missing.
    avcodec_send_frame(ctx, nullptr);
    Drain(ctx, pkt.get(), out);
    return out;
}

}  // namespace

namespace {

// Opens a video encoder at the given size and rate; options are the encoder's own.
Context OpenVideoEncoder(const AVCodec* codec, int width, int height, int fps, AVPixelFormat format,
                         AVDictionary** options, const std::function<void(AVCodecContext*)>& tune) {
    Context ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->pix_fmt = format;
    ctx->thread_count = 1;
    // Runs before avcodec_open2, because flags and GOP settings are taken up when the encoder
    // opens.
    tune(ctx.get());
    int ret = avcodec_open2(ctx.get(), codec, options);
    // avcodec_open2 leaves the options it did not recognise in the dictionary. They are dropped
    // here without an error, and freeing before the check covers the failing path too.
    av_dict_free(options);
    if (ret < 0) throw std::runtime_error("open video encoder");
    return ctx;
}

}  // namespace

EncodedStream EncodeVideo(const char* encoder, int width, int height, int fps, int frames, int bframes) {
    const AVCodec* codec = Require(encoder);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    if (std::strcmp(encoder, "libx264") == 0) {
        // With b-adapt=0 the placement of B-frames does not depend on picture content. B-frames
        // make pts and dts differ, which a stream with bframes=0 avoids.
        av_dict_set(&options, "x264-params", bframes ? "bframes=2:b-adapt=0" : "bframes=0", 0);
    } else if (std::strcmp(encoder, "libx265") == 0) {
        av_dict_set(&options, "x265-params", "log-level=error:bframes=2", 0);
    }
    Context ctx = OpenVideoEncoder(codec, width, height, fps, AV_PIX_FMT_YUV420P, &options, [bframes](AVCodecContext* c) {
        c->gop_size = 12;
        c->max_b_frames = bframes;
        // Puts the parameter sets into the context's extradata, where EncodePictures picks them
        // up, instead of repeating them in the packets.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    });
    return EncodePictures(ctx.get(), frames);
}

EncodedStream EncodeVideoWith(const char* encoder, int width, int height, int fps, int frames, int gop,
                              const char* params) {
    const AVCodec* codec = Require(encoder);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    // The caller's string goes to the encoder whole, under the x265 key for libx265 and the x264
    // key for any other name. B-frame settings have to come through it, as max_b_frames is not set
    // here.
    av_dict_set(&options, std::strcmp(encoder, "libx265") == 0 ? "x265-params" : "x264-params", params, 0);
    Context ctx = OpenVideoEncoder(codec, width, height, fps, AV_PIX_FMT_YUV420P, &options, [gop](AVCodecContext* c) {
        c->gop_size = gop;
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    });
    return EncodePictures(ctx.get(), frames);
}

// FFmpeg 7.1 deprecates AVCodec::pix_fmts for avcodec_get_supported_config.
static const AVPixelFormat* SupportedPixelFormats(const AVCodec* codec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    // The result is a list ended by AV_PIX_FMT_NONE, or null when the encoder names no formats or
    // the query fails; callers must handle both.
    const void* formats = nullptr;
    int count = 0;
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &formats, &count) < 0)
        return nullptr;
    return static_cast<const AVPixelFormat*>(formats);
#else
    return codec->pix_fmts;
#endif
}

EncodedStream EncodeVideoSimple(const char* encoder, int width, int height, int fps, int frames) {
    const AVCodec* codec = Require(encoder);
    const AVPixelFormat* formats = SupportedPixelFormats(codec);
    // YUV420P wins wherever it is listed, and is also the choice when there is no list. Otherwise
    // the encoder's first format is used, so one that lists just 4:2:2 formats gets its first
    // 4:2:2 format.
    AVPixelFormat format = formats ? formats[0] : AV_PIX_FMT_YUV420P;
    for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_YUV420P) format = *f;
    AVDictionary* options = nullptr;
    if (std::strcmp(encoder, "libaom-av1") == 0) {
        av_dict_set(&options, "cpu-used", "8", 0);
        av_dict_set(&options, "usage", "realtime", 0);
    }
    // No global header is requested here, so the extradata is whatever the encoder itself provides
    // on opening and may be empty.
    Context ctx = OpenVideoEncoder(codec, width, height, fps, format, &options, [](AVCodecContext*) {});
    return EncodePictures(ctx.get(), frames);
}

EncodedStream EncodeAac(int packets, int sampleRate) {
    const AVCodec* codec = Require("aac");
    Context ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = sampleRate;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 128000;
    ctx->time_base = AVRational{1, sampleRate};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) throw std::runtime_error("open aac");
    EncodedStream out;
    out.timeBaseNum = 1;
    out.timeBaseDen = 48000;
    out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    frame->format = ctx->sample_fmt;
    // The frame size is known once the encoder is open, and each frame has to carry that many
    // samples.
    frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = sampleRate;
    av_frame_get_buffer(frame.get(), 0);
    // Counts the samples already fed. The sine is computed from this running position, so the tone
    // continues smoothly from one frame to the next instead of restarting at each.
    int64_t sample = 0;
    // Feed until the encoder has produced the packets asked for (it delays by two frames).
    for (int i = 0; int(out.packets.size()) < packets && i < packets + 8; ++i) {
        av_frame_make_writable(frame.get());
        // The format is planar, so each channel has its own data pointer; both receive the same
        // tone.
        for (int ch = 0; ch < 2; ++ch) {
            auto* samples = reinterpret_cast<float*>(frame->data[ch]);
            for (int s = 0; s < frame->nb_samples; ++s)
                samples[s] = float(0.3 * std::sin(2 * M_PI * 440.0 * double(sample + s) / double(sampleRate)));
        }
        frame->pts = sample;
        sample += frame->nb_samples;
        avcodec_send_frame(ctx.get(), frame.get());
        Drain(ctx.get(), pkt.get(), out);
    }
    avcodec_send_frame(ctx.get(), nullptr);
    Drain(ctx.get(), pkt.get(), out);
    // The flush can push the count past the request, so the surplus at the end is cut off. A
    // shorter result is left as it is.
    if (int(out.packets.size()) > packets) out.packets.resize(std::size_t(packets));
    // Host times start at 0: number the packets by their position.
    for (std::size_t i = 0; i < out.packets.size(); ++i) out.packets[i].pts = out.packets[i].dts = int64_t(i) * 1024;
    return out;
}

std::vector<std::vector<uint8_t>> EncodeSubtitles(const char* encoder, const std::vector<std::string>& texts) {
    const AVCodec* codec = Require(encoder);
    Context ctx(avcodec_alloc_context3(codec));
    const auto& kHeader = hostkit::kDefaultAssHeader;
    // The context takes ownership of the header and frees it with FFmpeg's allocator, so it must
    // come from av_mallocz. It has to be in place before the encoder opens. The copy includes the
    // terminating zero, but the size set below leaves it out.
    ctx->subtitle_header = static_cast<uint8_t*>(av_mallocz(sizeof(kHeader)));
    std::memcpy(ctx->subtitle_header, kHeader, sizeof(kHeader));
    ctx->subtitle_header_size = int(sizeof(kHeader) - 1);
    ctx->time_base = AVRational{1, 1000};
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) throw std::runtime_error("open subtitle encoder");
    std::vector<std::vector<uint8_t>> cues;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // This is the event layout ASS packets use, with a read order in front and no times: the
        // first text "First cue" becomes "0,0,Default,,0,0,0,,First cue".
        std::string dialog = std::to_string(i) + ",0,Default,,0,0,0,," + texts[i];
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_ASS;
        // The rectangle borrows the string, which must outlive the encode call. It all lives on
        // the stack, so sub must not be passed to avsubtitle_free.
        rect.ass = const_cast<char*>(dialog.c_str());
        AVSubtitleRect* rects[1] = {&rect};
        AVSubtitle sub{};
        sub.num_rects = 1;
        sub.rects = rects;
        sub.end_display_time = 1000;
        uint8_t buf[4096];
        int n = avcodec_encode_subtitle(ctx.get(), buf, sizeof(buf), &sub);
        // A cue that does not fit the 4096-byte buffer or encodes to nothing throws, so the result
        // holds exactly one entry per text, in order.
        if (n <= 0) throw std::runtime_error("encode subtitle");
        cues.emplace_back(buf, buf + n);
    }
    return cues;
}

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& data) {
    return hostkit::SplitAnnexB(data.data(), data.size());
}

std::vector<uint8_t> JoinAnnexB(const std::vector<std::vector<uint8_t>>& units, bool threeByteAfterFirst) {
    std::vector<uint8_t> out;
    if (!threeByteAfterFirst) {
        hostkit::AppendAnnexB(out, units);
        return out;
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The extra zero gives the first unit a four-byte start code while later ones keep three
        // bytes: units of 10 and 20 bytes become 4 + 10 + 3 + 20 = 37.
        if (i == 0) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), units[i].begin(), units[i].end());
    }
    return out;
}

// Puts each unit behind its size as four bytes, highest first, in place of a start code. A unit of
// 300 bytes is preceded by 00 00 01 2C.
std::vector<uint8_t> JoinLengthPrefixed(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& unit : units) {
        uint32_t n = uint32_t(unit.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Takes extradata in start-code form, as the encoders above return it for H.264 and HEVC, and
// passes its separate units on for packing.
std::vector<uint8_t> HostExtraData(const std::vector<uint8_t>& annexB) {
    return hostkit::PluginExtraData(SplitAnnexB(annexB));
}

}  // namespace e2e
