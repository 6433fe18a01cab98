// The open tries the header with the write mode's own options, so that what the mode cannot
// write is refused at the open, with a line, before the file exists; and crash-safe MP4 with
// AC-3 (whose sample entry FFmpeg makes from the first packet) writes a file that plays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// Sets the two variables for the scope; nullptr leaves one unset.
class ModeVariables {
public:
    ModeVariables(const char* mode, const char* options) {
        setenv("TOVAN_MSFF_MODE", mode, 1);
        if (options)
            setenv("TOVAN_MSFF_FORMAT_OPTIONS", options, 1);
        else
            unsetenv("TOVAN_MSFF_FORMAT_OPTIONS");
    }
    ~ModeVariables() {
        unsetenv("TOVAN_MSFF_MODE");
        unsetenv("TOVAN_MSFF_FORMAT_OPTIONS");
    }
    ModeVariables(const ModeVariables&) = delete;
    ModeVariables& operator=(const ModeVariables&) = delete;
};

// AC-3 from FFmpeg's encoder: 48 kHz stereo, 1,536 samples a frame, host times from 0.
HostStream Ac3Stream(int outIndex, int frames) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
    if (!codec) throw std::runtime_error("no AC-3 encoder");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 192000;
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("open AC-3");
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    frame->format = ctx->sample_fmt;
    frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = 48000;
    av_frame_get_buffer(frame, 0);
    HostStream s;
    s.kind = STREAM_TYPE_AUDIO;
    s.fourcc = "AC3 ";
    s.codec = "ac3";
    s.outIndex = outIndex;
    s.bitrate = 192000;
    for (int i = 0; int(s.frames.size()) < frames && i < frames + 8; ++i) {
        av_frame_make_writable(frame);
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < frame->nb_samples; ++k)
                reinterpret_cast<float*>(frame->data[ch])[k] = float((k % 100) - 50) / 200.0f;
        frame->pts = int64_t(i) * ctx->frame_size;
        avcodec_send_frame(ctx, frame);
        while (avcodec_receive_packet(ctx, pkt) == 0 && int(s.frames.size()) < frames) {
            HostFrame f;
            f.payload.assign(pkt->data, pkt->data + pkt->size);
            f.pts = f.dts = int64_t(s.frames.size()) * 320000;  // 1,536 samples at 48 kHz
            f.duration = 320000;
            f.key = true;
            s.frames.push_back(std::move(f));
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return s;
}

}  // namespace

// Crash-safe (and hybrid) MP4 with H.264 and AC-3: the open takes it, every frame is taken, and
// the file plays both streams to their end.
TEST(WriteModeTrial, CrashSafeMp4WithAc3Plays) {
    for (const char* name : {"crash-safe", "hybrid"}) [&] {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir.File("ac3.mp4");
        std::vector<HostStream> streams = {H264Stream(0, 24), Ac3Stream(1, 60)};
        LogCapture log;
        {
            ModeVariables mode(name, nullptr);
            HostMuxer host;
            FeedResult fed = Feed(host, streams, "MSP4", path, 0);
            for (std::size_t s = 0; s < streams.size(); ++s)
                for (std::size_t k = 0; k < streams[s].frames.size(); ++k)
                    EXPECT_EQ(fed.results[s][k], int(streams[s].frames[k].payload.size())) << "stream " << s << " frame " << k;
        }
        EXPECT_FALSE(log.Contains(L"tovan_msffcodec write_header failed \n"));
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
        const std::vector<std::string> probed = FfprobeStreams(path);
        ASSERT_EQ(probed.size(), 2u);
        EXPECT_EQ(probed[0].rfind("h264:", 0), 0u) << probed[0];
        EXPECT_EQ(probed[1].rfind("ac3:", 0), 0u) << probed[1];
        EXPECT_EQ(FfprobePacketCounts(path, 2), (std::vector<int>{int(streams[0].frames.size()), 60}));
    }();
}

// A mode the streams cannot be written in is refused at the open, with one line, and no file is
// made: here crash-safe MP4 with AC-3 whose integrator takes delay_moov away again.
TEST(WriteModeTrial, AModeThatCannotWriteAStreamIsRefusedAtTheOpen) {
    TempDir dir;
    const std::string path = dir.File("refused.mp4");
    LogCapture log;
    ModeVariables mode("crash-safe", "movflags=-delay_moov");
    std::vector<HostStream> streams = {H264Stream(0, 5), Ac3Stream(1, 5)};
    HostMuxer host;
    for (HostStream& s : streams) {
        EncodeParam param;
        std::memset(&param, 0, sizeof(param));
        if (s.kind == STREAM_TYPE_VIDEO) {
            param.Video.dwFourCC = FourCC(s.fourcc.c_str());
            param.Video.nWidth = s.width;
            param.Video.nHeight = s.height;
            param.Video.dFrameRate = s.fps;
        } else {
            param.Audio.dwFourCC = FourCC(s.fourcc.c_str());
            param.Audio.nSampleRate = 48000;
            param.Audio.nChannels = 2;
            param.Audio.nBitrate = s.bitrate;
        }
        ASSERT_EQ(host.Add(s.kind, s.outIndex, param), 1);
    }
    EXPECT_EQ(host.Open("MSP4", path), 0);
    int lines = 0;
    for (const std::wstring& line : log.Lines())
        lines += line.rfind(L"MultiStreamFFMuxer::InitMediaFile write mode crash-safe cannot write the stream ,outStreamIndex =1 ,fourcc =[AC3 ] ,container =[MSP4] mp4", 0) == 0;
    EXPECT_EQ(lines, 1);
    EXPECT_FALSE(FileExists(path));
    MEDIA_FRAME frame = ToMediaFrame(streams[0].frames[0], STREAM_TYPE_VIDEO);
    EXPECT_EQ(host.Frame(0, frame), 0);
}
