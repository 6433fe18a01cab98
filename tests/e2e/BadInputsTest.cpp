// Bad inputs through the entry points: each gets a clear result and a log line, never a crash.
#include <gtest/gtest.h>

#include <functional>

#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

const std::wstring kHeaderFailed = L"tovan_msffcodec write_header failed \n";

std::unique_ptr<EncodeParam> Video(const char* fourcc) {
    return testing_support::VideoParams(FourCC(fourcc), 320, 240, 25, 1000000);
}

// Registers one H.264 stream, opens, hands over real extradata; returns the stream's frames.
HostStream OpenWithH264(HostMuxer& host, const char* container, const std::string& path) {
    HostStream video = H264Stream(0, 24);
    auto param = Video("H264");
    host.Add(STREAM_TYPE_VIDEO, 0, *param);
    EXPECT_EQ(host.Open(container, path), 1);
    host.ExtraData(0, video.extradata);
    return video;
}

struct Case {
    const char* name;
    std::function<void(const TempDir&, LogCapture&)> run;
};

}  // namespace

TEST(BadInputs, EachGetsAClearResult) {
    const std::vector<Case> cases = {
        {"TXET subtitle stream in MKV: the header fails, every frame returns 0",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             HostStream video = H264Stream(0, 24);
             auto v = Video("H264");
             auto s = testing_support::SubtitleParams(FourCC("TXET"));
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             host.Add(STREAM_TYPE_SUBPIC_INTERNAL, 1, *s);
             ASSERT_EQ(host.Open("MSKV", dir.File("txet.mkv")), 1);
             host.ExtraData(0, video.extradata);
             for (HostFrame& f : video.frames) {
                 MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
                 EXPECT_EQ(host.Frame(0, m), 0);
             }
             EXPECT_TRUE(log.Contains(kHeaderFailed));
         }},
        {"video FourCC without a row in MP4: no encoder, the header fails",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             auto v = Video("zzzz");
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             ASSERT_EQ(host.Open("MSP4", dir.File("zzzz.mp4")), 1);
             EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile can't find Video encoder id =0  \n"));
             std::vector<uint8_t> payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
             HostFrame f;
             f.payload = payload;
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             EXPECT_EQ(host.Frame(0, m), 0);
             EXPECT_EQ(host.Frame(0, m), 0);
             EXPECT_TRUE(log.Contains(kHeaderFailed));
         }},
        {"ProRes and DNxHD in MP4: the MP4 muxer has no tag for them",
         [](const TempDir& dir, LogCapture& log) {
             for (const char* fourcc : {"apch", "AVHD"}) {
                 log.Clear();
                 HostMuxer host;
                 auto v = Video(fourcc);
                 host.Add(STREAM_TYPE_VIDEO, 0, *v);
                 ASSERT_EQ(host.Open("MSP4", dir.File(std::string(fourcc) + ".mp4")), 1);
                 std::vector<uint8_t> payload(64, 0x11);
                 HostFrame f;
                 f.payload = payload;
                 MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
                 EXPECT_EQ(host.Frame(0, m), 0) << fourcc;
                 EXPECT_TRUE(log.Contains(kHeaderFailed)) << fourcc;
             }
         }},
        {"null frame, unknown output index",
         [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             HostStream video = OpenWithH264(host, "MSKV", dir.File("index.mkv"));
             MEDIA_FRAME m = ToMediaFrame(video.frames[0], STREAM_TYPE_VIDEO);
             EXPECT_EQ(Plugin::Get().Funcs().pfnWriteEncodeFrame(host.Handle(), 0, nullptr, nullptr), 0);
             EXPECT_EQ(host.Frame(7, m), 0);
             EXPECT_EQ(host.Frame(-1, m), 0);
             EXPECT_GT(host.Frame(0, m), 0);
         }},
        {"2,000 bytes of extradata are refused: the H.264 stream keeps waiting",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             auto v = Video("H264");
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             ASSERT_EQ(host.Open("MSKV", dir.File("big.mkv")), 1);
             host.ExtraData(0, std::vector<uint8_t>(2000, 0x42));
             EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::WritExtraData  ExtraData too large ,nStreamIndex = 0 ,extrasize =2000 \n"));
             HostFrame f;
             f.payload = {0, 0, 0, 1, 0x65, 1};
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             EXPECT_EQ(host.Frame(0, m), 6) << "held";
             EXPECT_FALSE(log.ContainsPrefix(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Write Header"));
         }},
        {"H.264 payloads of 2 bytes write nothing",
         [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             HostStream video = OpenWithH264(host, "MSKV", dir.File("tiny.mkv"));
             MEDIA_FRAME first = ToMediaFrame(video.frames[0], STREAM_TYPE_VIDEO);
             EXPECT_GT(host.Frame(0, first), 0);
             HostFrame f;
             f.payload = {0x65, 0x88};
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             EXPECT_EQ(host.Frame(0, m), 0);
         }},
        {"a size list longer than its payload writes what fits",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             auto a = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
             host.Add(STREAM_TYPE_AUDIO, 0, *a);
             ASSERT_EQ(host.Open("MSKV", dir.File("list.mkv")), 1);
             HostStream aac = AacStream(0, 4, false);
             HostFrame f;
             f.payload = aac.frames[0].payload;
             f.payload.insert(f.payload.end(), aac.frames[1].payload.begin(), aac.frames[1].payload.end());
             f.duration = 426667;
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_AUDIO);
             int first = int(aac.frames[0].payload.size());
             int sizes[] = {2, first, int(f.payload.size())};
             EXPECT_EQ(host.Frame(0, m, sizes), first);
             EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::WriteAudioPacket size list passes the payload end"));
         }},
        {"close without open",
         [](const TempDir&, LogCapture& log) {
             HostMuxer host;
             log.Clear();
             host.Close();
             EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"tovan_msffcodec:MultiStreamFFMuxer::CloseMediaFile \n",
                                                                 L"tovan_msffcodec:Close MediaFileMultiStream \n"}));
         }},
        {"a path in a folder that does not exist",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             auto v = Video("H264");
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             EXPECT_EQ(host.Open("MSKV", dir.File("no/such/folder/a.mkv")), 0);
             EXPECT_TRUE(log.Contains(L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream InitMediaFile Failed \n"));
             HostFrame f;
             f.payload = {0, 0, 0, 1, 0x65, 1};
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             EXPECT_EQ(host.Frame(0, m), 6) << "held: the H.264 stream waits";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        c.run(dir, log);
    }
}
