/*
 * Feeds packets to the pump from two places: libavformat demuxing a file, standard input or a URL,
 * and a two-second clip encoded in memory. Both are handed out by factory functions that return
 * null with the reason in error, so a caller holds a source only once its streams are known. The
 * demuxed source reads on demand and can end in an error; the demo does all its work up front,
 * keeps the packets sorted by decoding time and can replay them after a rewind.
 */
#include "Sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "AssHeader.h"
#include "FFmpegPtr.h"
#include "OutputFile.h"
#include "ReadBack.h"

namespace msmux {
namespace {

using hostkit::ErrorText;

// Whether the header alone gives every stream what the pump hands over (codec, picture size,
// frame rate, sample rate and channels, extradata): MP4 and MOV headers carry them in their
// sample descriptions and sample tables, so the decoding that avformat_find_stream_info does to
// learn them is skipped there. Other inputs (MPEG-TS, Matroska without default durations) learn
// them from their packets.
bool HeaderIsEnough(const AVFormatContext* ctx) {
    // libavformat's demuxer for this family names itself with a comma-separated list that includes
    // mp4, hence the substring search. With no streams the loop below would pass vacuously, so
    // that case is sent to the probe.
    if (!std::strstr(ctx->iformat->name, "mp4") || ctx->nb_streams == 0) return false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_id == AV_CODEC_ID_NONE) return false;
        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            if (par->width <= 0 || par->height <= 0 || st->avg_frame_rate.num <= 0 || st->avg_frame_rate.den <= 0)
                return false;
            // H.264 and HEVC tracks may carry their parameter sets in the packets instead of the
            // sample description; the probe then has to dig them out.
            if ((par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) && par->extradata_size <= 0)
                return false;
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) return false;
            if (par->codec_id == AV_CODEC_ID_AAC && par->extradata_size <= 0) return false;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            break;
        default:
            return false;  // data and timecode tracks: let the probe say what they are
        }
    }
    return true;
}

class FileSource : public PacketSource {
public:
    ~FileSource() override { avformat_close_input(&m_ctx); }
    bool Open(const std::string& path, std::string& error) {
        // The context is allocated here, not by avformat_open_input, so that the interrupt
        // callback is already in place while the open itself blocks.
        m_ctx = avformat_alloc_context();
        if (!m_ctx) return (error = "out of memory"), false;
        // A stop asked while a live input blocks ends the wait.
        m_ctx->interrupt_callback.callback = InterruptCallback;
        // "-" is standard input; a name that is a local file is read as one, colons and all;
        // anything else goes to libavformat as it is (a URL).
        struct stat st {};
        // An existing file named "12:30.ts" becomes "file:12:30.ts"; without the prefix, "12"
        // could be taken for a protocol.
        std::string url = path == "-" ? "pipe:0" : stat(path.c_str(), &st) == 0 ? LocalUrl(path) : path;
        int ret = avformat_open_input(&m_ctx, url.c_str(), nullptr, nullptr);
        // Packets the probe reads are buffered by libavformat and come out of av_read_frame later,
        // so probing loses nothing, even on a pipe.
        if (ret >= 0 && !HeaderIsEnough(m_ctx)) ret = avformat_find_stream_info(m_ctx, nullptr);
        if (ret < 0) {
            error = "cannot read " + (path == "-" ? std::string("standard input") : path) + ": " + ErrorText(ret);
            return false;
        }
        return true;
    }
    int StreamCount() const override { return int(m_ctx->nb_streams); }
    const AVCodecParameters* Params(int i) const override { return m_ctx->streams[i]->codecpar; }
    AVRational TimeBase(int i) const override { return m_ctx->streams[i]->time_base; }
    AVRational FrameRate(int i) const override {
        AVRational rate = m_ctx->streams[i]->avg_frame_rate;
        // An average rate of 0/0 or 0/1 means the demuxer has none, so its guess at the base rate
        // is used instead.
        return rate.num > 0 && rate.den > 0 ? rate : m_ctx->streams[i]->r_frame_rate;
    }
    std::string Language(int i) const override {
        const AVDictionaryEntry* e = av_dict_get(m_ctx->streams[i]->metadata, "language", nullptr, 0);
        // "und" is the ISO 639 code for undetermined, so it is reported like a missing tag, as an
        // empty string.
        return e && std::strcmp(e->value, "und") != 0 ? e->value : "";
    }
    // An unknown duration is AV_NOPTS_VALUE, which is negative, so the test turns it into the 0
    // the interface promises.
    int64_t Duration() const override { return m_ctx->duration > 0 ? m_ctx->duration : 0; }
    bool Read(AVPacket* pkt) override {
        int ret = av_read_frame(m_ctx, pkt);
        // The normal end leaves m_error empty; that is how a caller tells it from a failed read,
        // since both return false.
        if (ret == AVERROR_EOF) return false;
        if (ret < 0) {
            m_error = "read error: " + ErrorText(ret);
            return false;
        }
        return true;
    }
    std::string Error() const override { return m_error; }

private:
    // Owned. A failed avformat_open_input frees the context and nulls this pointer, and closing a
    // null context does nothing, so the destructor is right in either case.
    AVFormatContext* m_ctx = nullptr;
    std::string m_error;
};

using ContextFree = hostkit::CodecContextFree;
using ParamsFree = hostkit::CodecParametersFree;
using PacketFree = hostkit::PacketFree;
using FrameFree = hostkit::FrameFree;

// frameRate stays 0/1 for a stream without one, such as the subtitles; timeBase has no default, so
// whoever builds a stream must set it.
struct DemoStream {
    std::unique_ptr<AVCodecParameters, ParamsFree> params;
    AVRational timeBase;
    AVRational frameRate{0, 1};
    std::string language;
};

// A reference to the array rather than a pointer, so that sizeof still gives the text's length
// plus its terminator.
constexpr const char (&kDemoAssHeader)[sizeof(hostkit::kDefaultAssHeader)] = hostkit::kDefaultAssHeader;

class Demo : public DemoSource {
public:
    // Each step appends its own stream, which makes video 0, audio 1 and subtitles 2. Sort comes
    // last because it needs every packet and every stream's time base; a failed step stops the
    // chain with error set.
    bool Build(std::string& error) {
        return EncodeVideo(error) && EncodeAudio(error) && MakeSubtitles() && Sort();
    }
    int StreamCount() const override { return int(m_streams.size()); }
    const AVCodecParameters* Params(int i) const override { return m_streams[std::size_t(i)].params.get(); }
    AVRational TimeBase(int i) const override { return m_streams[std::size_t(i)].timeBase; }
    AVRational FrameRate(int i) const override { return m_streams[std::size_t(i)].frameRate; }
    std::string Language(int i) const override { return m_streams[std::size_t(i)].language; }
    // 50 frames at 25 per second make 2 seconds, here in microseconds. The audio and the last cue
    // end slightly earlier.
    int64_t Duration() const override { return 2000000; }
    // Hands out a new reference and keeps the stored packet, so the same list can be played again
    // after Rewind.
    bool Read(AVPacket* pkt) override {
        if (m_next >= m_packets.size()) return false;
        return av_packet_ref(pkt, m_packets[m_next++].get()) >= 0;
    }
    void Rewind() override { m_next = 0; }

private:
    static constexpr int kFps = 25, kFrames = 50, kWidth = 320, kHeight = 240;

    // The clone has its own reference to the data, so the caller can unref and reuse pkt. Encoders
    // know nothing of the demo's stream numbers, so the index is set here; Sort looks up the time
    // base by it.
    void Keep(AVPacket* pkt, int stream) {
        std::unique_ptr<AVPacket, PacketFree> copy(av_packet_clone(pkt));
        copy->stream_index = stream;
        m_packets.push_back(std::move(copy));
    }

    // Call it after avcodec_open2: with the global header flag, the encoder fills in the extradata
    // copied here while opening.
    bool AddStream(AVCodecContext* ctx, AVRational tb, AVRational rate, const char* language) {
        DemoStream s;
        s.params.reset(avcodec_parameters_alloc());
        avcodec_parameters_from_context(s.params.get(), ctx);
        s.timeBase = tb;
        s.frameRate = rate;
        s.language = language;
        m_streams.push_back(std::move(s));
        return true;
    }

    bool EncodeVideo(std::string& error) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return (error = "libx264 is not available"), false;
        std::unique_ptr<AVCodecContext, ContextFree> ctx(avcodec_alloc_context3(codec));
        ctx->width = kWidth;
        ctx->height = kHeight;
        ctx->time_base = AVRational{1, kFps};
        ctx->framerate = AVRational{kFps, 1};
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->gop_size = 25;
        ctx->max_b_frames = 2;
        ctx->bit_rate = 400000;
        // Puts the parameter sets in extradata instead of repeating them in the key frames, which
        // is the form the stream's parameters carry them in.
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "veryfast", 0);
        int ret = avcodec_open2(ctx.get(), codec, &options);
        av_dict_free(&options);
        if (ret < 0) return (error = "cannot open libx264"), false;
        // The position AddStream is about to fill, so it must be taken before that call.
        int index = int(m_streams.size());
        AddStream(ctx.get(), ctx->time_base, ctx->framerate, "");
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        frame->format = ctx->pix_fmt;
        frame->width = kWidth;
        frame->height = kHeight;
        av_frame_get_buffer(frame.get(), 0);
        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        // One pass more than there are frames: at i = 50 input stays null, which tells the encoder
        // to flush the frames it held back for B-frames and lookahead.
        for (int i = 0; i <= kFrames; ++i) {
            AVFrame* input = nullptr;
            if (i < kFrames) {
                // The encoder may still hold a reference to the previous picture; this gives the
                // frame its own buffer before the pattern is redrawn, so queued pictures are not
                // overwritten.
                av_frame_make_writable(frame.get());
                // A moving test pattern: diagonal luma bars, chroma drifting with time.
                for (int y = 0; y < kHeight; ++y)
                    for (int x = 0; x < kWidth; ++x)
                        frame->data[0][y * frame->linesize[0] + x] = uint8_t(((x + y + i * 4) / 16 % 2) ? 200 : 40);
                // Chroma planes are half size each way in 4:2:0, here 160 by 120. Values wrap at
                // 256: in frame 0, x = 159 gives 287, stored as 31.
                for (int plane = 1; plane < 3; ++plane)
                    for (int y = 0; y < kHeight / 2; ++y)
                        for (int x = 0; x < kWidth / 2; ++x)
                            frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(128 + (plane == 1 ? x : y) - i);
                frame->pts = i;
                input = frame.get();
            }
            avcodec_send_frame(ctx.get(), input);
            // Drains until the encoder wants more input or reports its end. One frame in may yield
            // no packet or several, and an emptied encoder can accept the next frame.
            while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
                Keep(pkt.get(), index);
                av_packet_unref(pkt.get());
            }
        }
        return true;
    }

    bool EncodeAudio(std::string& error) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return (error = "the aac encoder is not available"), false;
        std::unique_ptr<AVCodecContext, ContextFree> ctx(avcodec_alloc_context3(codec));
        ctx->sample_rate = 48000;
        av_channel_layout_default(&ctx->ch_layout, 2);
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->bit_rate = 128000;
        ctx->time_base = AVRational{1, 48000};
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return (error = "cannot open aac"), false;
        int index = int(m_streams.size());
        AddStream(ctx.get(), ctx->time_base, AVRational{0, 1}, "eng");
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        frame->format = ctx->sample_fmt;
        // frame_size is known only once the encoder is open. AAC takes fixed-size frames, 1024
        // samples per channel with this encoder.
        frame->nb_samples = ctx->frame_size;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->sample_rate = 48000;
        av_frame_get_buffer(frame.get(), 0);
        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        // Rounds down to whole frames: 96000 / 1024 gives 93, which is 95232 samples or 1.984
        // seconds.
        const int frames = 48000 * 2 / ctx->frame_size;
        for (int i = 0; i <= frames; ++i) {
            AVFrame* input = nullptr;
            if (i < frames) {
                av_frame_make_writable(frame.get());
                for (int ch = 0; ch < 2; ++ch) {
                    auto* samples = reinterpret_cast<float*>(frame->data[ch]);
                    for (int s = 0; s < frame->nb_samples; ++s) {
                        // Time counts from the start of the clip, not of the frame, so the sine
                        // waves run on smoothly across frame boundaries.
                        double t = double(i * frame->nb_samples + s) / 48000.0;
                        samples[s] = float(0.25 * std::sin(2 * M_PI * (ch ? 660.0 : 440.0) * t));
                    }
                }
                frame->pts = int64_t(i) * frame->nb_samples;
                input = frame.get();
            }
            avcodec_send_frame(ctx.get(), input);
            while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
                // The encoder's priming comes out with a negative time; dropping it makes the kept
                // audio start no earlier than 0.
                if (pkt->pts >= 0) Keep(pkt.get(), index);
                av_packet_unref(pkt.get());
            }
        }
        return true;
    }

    bool MakeSubtitles() {
        DemoStream s;
        s.params.reset(avcodec_parameters_alloc());
        s.params->codec_type = AVMEDIA_TYPE_SUBTITLE;
        s.params->codec_id = AV_CODEC_ID_ASS;
        // Allocated with av_mallocz because avcodec_parameters_free releases it, and with the
        // zeroed padding FFmpeg requires after extradata. The size set below leaves out both the
        // padding and the string's terminator.
        s.params->extradata = static_cast<uint8_t*>(av_mallocz(sizeof(kDemoAssHeader) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(s.params->extradata, kDemoAssHeader, sizeof(kDemoAssHeader) - 1);
        s.params->extradata_size = int(sizeof(kDemoAssHeader) - 1);
        s.timeBase = AVRational{1, 1000};
        s.language = "eng";
        int index = int(m_streams.size());
        m_streams.push_back(std::move(s));
        const char* cues[] = {"Made by msmux", "Through the plug-in", "Into every format"};
        for (int i = 0; i < 3; ++i) {
            // The form Matroska and libavcodec use for an ASS event: read order, layer, style,
            // name, three margins, effect, text. Start and length are not in the line; they travel
            // in the packet's fields.
            std::string line = std::to_string(i) + ",0,Default,,0,0,0,," + cues[i];
            std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
            av_new_packet(pkt.get(), int(line.size()));
            std::memcpy(pkt->data, line.data(), line.size());
            // In milliseconds: cues start at 100, 700 and 1300 and last 500, so 100 ms separate
            // one from the next.
            pkt->pts = pkt->dts = 100 + i * 600;
            pkt->duration = 500;
            pkt->flags |= AV_PKT_FLAG_KEY;
            Keep(pkt.get(), index);
        }
        return true;
    }

    // File order: by decoding time across streams.
    bool Sort() {
        // Ticks differ per stream, so raw dts values cannot be compared: audio 9216 at 1/48000 is
        // 192 ms and goes before video 5 at 1/25, which is 200 ms. The stable sort keeps equal
        // times in the order they were added, video first.
        std::stable_sort(m_packets.begin(), m_packets.end(), [this](const auto& a, const auto& b) {
            return av_compare_ts(a->dts, m_streams[std::size_t(a->stream_index)].timeBase, b->dts,
                                 m_streams[std::size_t(b->stream_index)].timeBase) < 0;
        });
        return true;
    }

    std::vector<DemoStream> m_streams;
    // Owns every packet of the clip; m_next is the index of the one Read gives next.
    std::vector<std::unique_ptr<AVPacket, PacketFree>> m_packets;
    std::size_t m_next = 0;
};

}  // namespace

// On failure the half-opened source is destroyed here, which closes whatever the demuxer had
// opened.
std::unique_ptr<PacketSource> OpenFileSource(const std::string& path, std::string& error) {
    auto source = std::make_unique<FileSource>();
    if (!source->Open(path, error)) return nullptr;
    return source;
}

// The whole clip is encoded before this returns, so a missing encoder shows up here and not in the
// middle of reading.
std::unique_ptr<DemoSource> DemoSource::Make(std::string& error) {
    auto demo = std::make_unique<Demo>();
    if (!demo->Build(error)) return nullptr;
    return demo;
}

}  // namespace msmux
