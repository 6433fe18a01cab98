// The session through its own interface: where it stands after each step, what it refuses there,
// and that a second file on the same session starts from nothing of the first one's clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "muxer/MuxerSession.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

MEDIA_FRAME AudioFrame(Bytes& payload, int64_t pts) {
    MEDIA_FRAME f;
    std::memset(&f, 0, sizeof(f));
    f.pAudioData = payload.data();
    f.nAudioSize = int(payload.size());
    f.llPts = f.llDts = pts;
    f.nDuration = 213333;
    return f;
}

int AddAac(MuxerSession& session, int out) {
    auto p = AudioParams(MakeFourCC("AAC "), 48000, 2, 128000);
    return session.AddStream(STREAM_TYPE_AUDIO, 0, 0, out, *p);
}

// Each packet's time in seconds, as a reader sees the file.
std::vector<double> PacketSeconds(const std::string& path) {
    std::vector<double> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        out.push_back(double(pkt->pts) * av_q2d(ctx->streams[pkt->stream_index]->time_base));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

TEST(MuxerSession, StepsMoveTheStateAndRefuseWhatDoesNotFit) {
    TempDir dir;
    MuxerSession session;
    Bytes audio(30, 1);
    MEDIA_FRAME a = AudioFrame(audio, 0);
    EXPECT_EQ(session.State(), MuxerState::Registering);
    EXPECT_EQ(session.TakeFrame(1, &a, nullptr), 0) << "no output yet";
    EXPECT_EQ(AddAac(session, 1), 1);
    ASSERT_TRUE(session.Open(Widen(dir.File("a.mkv")).c_str(), MakeFourCC("MSKV"), 1));
    EXPECT_EQ(session.State(), MuxerState::Open);
    EXPECT_EQ(AddAac(session, 2), 0) << "a stream after the open";
    EXPECT_EQ(session.Streams().All().size(), 1u);
    EXPECT_EQ(session.TakeFrame(2, &a, nullptr), 0) << "no such stream";
    EXPECT_EQ(session.TakeFrame(1, &a, nullptr), 30);
    EXPECT_EQ(session.State(), MuxerState::Writing) << "nothing waits: the first frame wrote the header";
    EXPECT_EQ(session.Output().HeaderWritten(), true);
    session.Close();
    EXPECT_EQ(session.State(), MuxerState::Closed);
    EXPECT_EQ(session.Output().Context(), nullptr);
    EXPECT_EQ(session.TakeFrame(1, &a, nullptr), 0) << "closed";
    EXPECT_EQ(PacketSeconds(dir.File("a.mkv")).size(), 1u);

    // An open that fails leaves the session refusing frames, and nothing is held.
    EXPECT_FALSE(session.Open(Widen(dir.File("b.mkv")).c_str(), MakeFourCC("XXXX"), 1));
    EXPECT_EQ(session.State(), MuxerState::Refused);
    EXPECT_EQ(session.TakeFrame(1, &a, nullptr), 0);
    for (const MUXER_STREAM& s : session.Streams().All()) EXPECT_TRUE(s.vecFrames.empty());
}

// The first file starts at -5 s and is shifted to zero; the second, from 0 s, is not shifted by
// the first one's amount, and its tracks' steps start afresh.
TEST(MuxerSession, ASecondFileStartsFromItsOwnClock) {
    TempDir dir;
    MuxerSession session;
    ASSERT_EQ(AddAac(session, 0), 1);
    Bytes audio(30, 1);
    const struct {
        const char* name;
        int64_t first;
    } files[] = {{"first.mkv", -50000000}, {"second.mkv", 0}, {"third.mkv", int64_t(3) * 3600 * 10000000}};
    for (const auto& file : files) {
        ASSERT_TRUE(session.Open(Widen(dir.File(file.name)).c_str(), MakeFourCC("MSKV"), 1)) << file.name;
        for (int k = 0; k < 3; ++k) {
            MEDIA_FRAME a = AudioFrame(audio, file.first + k * 213333);
            EXPECT_EQ(session.TakeFrame(0, &a, nullptr), 30) << file.name << " frame " << k;
        }
        session.Close();
        const std::vector<double> seconds = PacketSeconds(dir.File(file.name));
        ASSERT_EQ(seconds.size(), 3u) << file.name;
        const double expected = file.first < 0 ? 0.0 : double(file.first) / 1e7;
        EXPECT_NEAR(seconds[0], expected, 0.001) << file.name;
        EXPECT_NEAR(seconds[2] - seconds[0], 2 * 0.0213333, 0.002) << file.name;
    }
}

}  // namespace
