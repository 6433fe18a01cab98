// Bad inputs through the entry points: each gets a clear result and a log line, never a crash.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

const std::wstring kHeaderFailed = L"tovan_msffcodec write_header failed \n";

// Video cases built on this helper share one set of parameters, so they differ only in the FourCC,
// container or data they pass.
std::unique_ptr<EncodeParam> Video(const char* fourcc) {
    return testing_support::VideoParams(FourCC(fourcc), 320, 240, 25, 1000000);
}

// Registers one H.264 stream, opens, hands over real extradata; returns the stream's frames.
HostStream OpenWithH264(HostMuxer& host, const char* container, const std::string& path) {
    HostStream video = H264Stream(0, 24);
    auto param = Video("H264");
    host.Add(STREAM_TYPE_VIDEO, 0, *param);
    // This is an EXPECT because gtest's ASSERT macros return without a value, which a function
    // returning HostStream cannot do. After a failed open the caller therefore still gets its
    // frames and goes on to its own checks.
    EXPECT_EQ(host.Open(container, path), 1);
    host.ExtraData(0, video.extradata);
    return video;
}

// run makes its own checks and returns nothing, which is what allows ASSERT macros inside it. A
// failed ASSERT leaves only that lambda, so the loop in the test still runs the remaining cases.
struct Case {
    const char* name;
    std::function<void(const TempDir&, LogCapture&)> run;
};

}  // namespace

TEST(BadInputs, EachGetsAClearResult) {
    const std::vector<Case> cases = {
        {"TXET subtitle stream in MKV: refused at the open, every frame returns 0",
         [](const TempDir& dir, LogCapture& log) {
             // Stream 0 is one the container can hold and stream 1 is not. One bad stream refuses
             // the whole output, so the log line names index 1 while the frames sent below to
             // index 0 also return 0.
             HostMuxer host;
             HostStream video = H264Stream(0, 24);
             auto v = Video("H264");
             auto s = testing_support::SubtitleParams(FourCC("TXET"));
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             host.Add(STREAM_TYPE_SUBPIC_INTERNAL, 1, *s);
             // ASSERT stops the case if the open succeeds, since the checks below hold only for a
             // refused output.
             ASSERT_EQ(host.Open("MSKV", dir.File("txet.mkv")), 0);
             EXPECT_TRUE(log.ContainsPrefix(
                 L"MultiStreamFFMuxer::InitMediaFile container cannot hold the stream ,outStreamIndex =1 ,fourcc =[TXET] ,container =[MSKV]"));
             // The refusal has to come before the output is created, or must clean up after
             // itself: no file may remain at the path.
             EXPECT_FALSE(FileExists(dir.File("txet.mkv")));
             host.ExtraData(0, video.extradata);
             for (HostFrame& f : video.frames) {
                 MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
                 EXPECT_EQ(host.Frame(0, m), 0);
             }
         }},
        {"video FourCC without a row in MP4: no encoder, refused at the open",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             auto v = Video("zzzz");
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             ASSERT_EQ(host.Open("MSP4", dir.File("zzzz.mp4")), 0);
             // The id 0 in this line is FFmpeg's AV_CODEC_ID_NONE, the result for a FourCC that
             // maps to no codec. The container check then refuses the stream with its own line, so
             // both lines are expected.
             EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile can't find Video encoder id =0  \n"));
             EXPECT_TRUE(log.ContainsPrefix(
                 L"MultiStreamFFMuxer::InitMediaFile container cannot hold the stream ,outStreamIndex =0 ,fourcc =[zzzz] ,container =[MSP4]"));
             // A four-byte start code followed by 0x65, whose low five bits give NAL type 5, an
             // H.264 key picture. The payload has a valid beginning, which leaves the refused open
             // as the reason for the 0.
             std::vector<uint8_t> payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
             HostFrame f;
             f.payload = payload;
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             EXPECT_EQ(host.Frame(0, m), 0);
             // The same frame goes in twice to show that the refused state lasts and that the
             // first call changed nothing.
             EXPECT_EQ(host.Frame(0, m), 0);
         }},
        {"ProRes and DNxHD in MP4: the MP4 muxer has no tag for them, refused at the open",
         [](const TempDir& dir, LogCapture& log) {
             for (const char* fourcc : {"apch", "AVHD"}) {
                 // Both FourCCs share the case's one LogCapture. Clearing it here means that each
                 // pass is judged on its own lines.
                 log.Clear();
                 HostMuxer host;
                 auto v = Video(fourcc);
                 host.Add(STREAM_TYPE_VIDEO, 0, *v);
                 ASSERT_EQ(host.Open("MSP4", dir.File(std::string(fourcc) + ".mp4")), 0);
                 std::vector<uint8_t> payload(64, 0x11);
                 HostFrame f;
                 f.payload = payload;
                 MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
                 EXPECT_EQ(host.Frame(0, m), 0) << fourcc;
                 // The two-pointer constructor widens the four characters one by one, so "apch"
                 // becomes L"apch" and the expected line names the FourCC of this pass.
                 EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::InitMediaFile container cannot hold the stream ,outStreamIndex =0 ,fourcc =[" +
                                                std::wstring(fourcc, fourcc + 4) + L"] ,container =[MSP4]"))
                     << fourcc;
             }
         }},
        {"null frame, unknown output index",
         [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             HostStream video = OpenWithH264(host, "MSKV", dir.File("index.mkv"));
             MEDIA_FRAME m = ToMediaFrame(video.frames[0], STREAM_TYPE_VIDEO);
             // The call goes straight through the function table because HostMuxer::Frame is given
             // a frame object and so cannot express a null one.
             EXPECT_EQ(Plugin::Get().Funcs().pfnWriteEncodeFrame(host.Handle(), 0, nullptr, nullptr), 0);
             // Only output index 0 is registered, so 7 lies above the range and -1 below it. A
             // lookup that checked just the upper bound would let -1 through.
             EXPECT_EQ(host.Frame(7, m), 0);
             EXPECT_EQ(host.Frame(-1, m), 0);
             // The same frame is then accepted on index 0. This shows that m was valid all along
             // and that the three refusals left the muxer usable.
             EXPECT_GT(host.Frame(0, m), 0);
         }},
        {"extradata above 1 MiB is refused: the H.264 stream keeps waiting",
         [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             auto v = Video("H264");
             host.Add(STREAM_TYPE_VIDEO, 0, *v);
             ASSERT_EQ(host.Open("MSKV", dir.File("big.mkv")), 1);
             // (1 << 20) + 1 is 1048577, one byte over the limit and the smallest size that must
             // be refused. The exact limit is covered in the table test below.
             host.ExtraData(0, std::vector<uint8_t>((1 << 20) + 1, 0x42));
             EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::WritExtraData  ExtraData too large ,nStreamIndex = 0 ,extrasize =1048577 \n"));
             HostFrame f;
             f.payload = {0, 0, 0, 1, 0x65, 1};
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             // A held frame reports its full payload size, here 6 bytes, as if it had been
             // written. A result of 0 would mean that the frame was dropped, so held and refused
             // frames can be told apart.
             EXPECT_EQ(host.Frame(0, m), 6) << "held";
             // The missing header line is the proof of the hold: had the refused extradata
             // counted, the header would have been written on this frame.
             EXPECT_FALSE(log.ContainsPrefix(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Write Header"));
         }},
        {"H.264 payloads of 2 bytes write nothing",
         [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             HostStream video = OpenWithH264(host, "MSKV", dir.File("tiny.mkv"));
             MEDIA_FRAME first = ToMediaFrame(video.frames[0], STREAM_TYPE_VIDEO);
             // A real frame goes in first, so the 0 expected below comes from the 2-byte payload
             // and not from a stream that never got going.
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
             // Two packets share this payload, so the duration is about twice the 213333 that
             // AudioFrame uses for one.
             f.duration = 426667;
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_AUDIO);
             int first = int(aac.frames[0].payload.size());
             // The first entry of a size list is the packet count, and the sizes follow. The
             // second size here claims the whole payload, although only the second packet's bytes
             // remain after the first. Packet 0 fits and is written, packet 1 is refused, and the
             // result is the size of packet 0 alone.
             int sizes[] = {2, first, int(f.payload.size())};
             EXPECT_EQ(host.Frame(0, m, sizes), first);
             EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::WriteAudioPacket size list passes the payload end"));
         }},
        {"close without open",
         [](const TempDir&, LogCapture& log) {
             HostMuxer host;
             // Whatever was logged while the HostMuxer was constructed is dropped, because the
             // check below compares the complete list of lines and their order, not just a match.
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
             // FFmpeg reports system errors as negated errno values, so -2 is ENOENT. The inner
             // function logs the cause and the outer one logs that the open failed, and both lines
             // must appear.
             EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile can't create the file =-2 (No such file or directory) \n"));
             EXPECT_TRUE(log.Contains(L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream InitMediaFile Failed \n"));
             HostFrame f;
             f.payload = {0, 0, 0, 1, 0x65, 1};
             MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
             EXPECT_EQ(host.Frame(0, m), 0) << "the output failed: nothing is taken";
         }},
    };
    for (const Case& c : cases) {
        // The trace adds the case name to each failure raised inside run. The folder and log
        // capture are created anew in every pass, so files and lines from one case cannot satisfy
        // or spoil another.
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        c.run(dir, log);
    }
}

namespace {

// Serves both as what a table case returns and as what it expects. The loop reads only result from
// the returned one. The log prefix is taken from the expected one, which is why the lambdas return
// L"".
struct Outcome {
    int result = 0;
    std::wstring logPrefix;  // a line that must be logged ("" when none is owed)
};

// The frame borrows the vector's memory, so bytes must outlive it and must not be resized while
// the frame is in use. Zeroing first leaves the audio fields null and 0. An empty vector gives an
// explicit null pointer, since data() of an empty vector need not be null.
MEDIA_FRAME VideoFrame(std::vector<uint8_t>& bytes, int64_t pts) {
    MEDIA_FRAME m;
    std::memset(&m, 0, sizeof(m));
    m.pData = bytes.empty() ? nullptr : bytes.data();
    m.nDataSize = int(bytes.size());
    m.llPts = m.llDts = pts;
    m.bKeyFrame = 1;
    return m;
}

// Audio travels in pAudioData and nAudioSize, while the video pointer and size stay zero. The
// bytes are borrowed here too, so the vector has to live as long as the frame.
MEDIA_FRAME AudioFrame(std::vector<uint8_t>& bytes, int64_t pts) {
    MEDIA_FRAME m;
    std::memset(&m, 0, sizeof(m));
    m.pAudioData = bytes.empty() ? nullptr : bytes.data();
    m.nAudioSize = int(bytes.size());
    m.llPts = m.llDts = pts;
    m.nDuration = 213333;
    return m;
}

// An MKV with one registered stream, opened; H.264 streams get real extradata.
void OpenOne(HostMuxer& host, const TempDir& dir, AV_STREAM_TYPE kind, const char* fourcc, const char* container = "MSKV") {
    // Kinds other than audio and video fall through to subtitle parameters.
    std::unique_ptr<EncodeParam> p = kind == STREAM_TYPE_AUDIO
                                         ? testing_support::AudioParams(FourCC(fourcc), 48000, 2, 128000)
                                         : kind == STREAM_TYPE_VIDEO ? Video(fourcc)
                                                                     : testing_support::SubtitleParams(FourCC(fourcc));
    host.Add(kind, 0, *p);
    // The third character picks the extension: "MSKV" has K there and gives bad.mkv, while "MSP4"
    // has P and gives bad.mp4. A failing ASSERT returns from this helper only, so the caller
    // carries on with an output that is not open.
    ASSERT_EQ(host.Open(container, dir.File(std::string("bad.") + (container[2] == 'K' ? "mkv" : "mp4"))), 1);
    // Without extradata an H.264 stream holds its frames, and a case would then test the hold
    // instead of the write. The FourCC is compared as a std::string because comparing the two char
    // pointers would compare addresses.
    if (kind == STREAM_TYPE_VIDEO && std::string(fourcc) == "H264") host.ExtraData(0, H264Stream(0, 24).extradata);
}

// H.264 payloads of 1, 2 and 3 bytes to stream 0; the sum of the results.
int FeedTinyH264(HostMuxer& host) {
    int total = 0;
    for (std::size_t n = 1; n <= 3; ++n) {
        std::vector<uint8_t> bytes(n, 0x65);
        // The timestamps rise with the size, 400000, 800000 and 1200000, so a refusal cannot come
        // from timestamps going backwards.
        MEDIA_FRAME m = VideoFrame(bytes, int64_t(n) * 400000);
        total += host.Frame(0, m);
    }
    return total;
}

// Unlike Case, run returns a value, so ASSERT macros cannot be used directly in these lambdas.
// They use EXPECT or leave the judgement to the loop.
struct TableCase {
    const char* name;
    std::function<Outcome(const TempDir&, LogCapture&)> run;
    Outcome expected;
};

}  // namespace

TEST(BadInputs, TableOfResultsAndLogLines) {
    const std::wstring kHeader = L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Write Header \n";
    const std::vector<TableCase> cases = {
        {"null handle", [](const TempDir&, LogCapture&) {
             MEDIA_FRAME m{};
             return Outcome{Plugin::Get().Funcs().pfnWriteEncodeFrame(nullptr, 0, &m, nullptr), L""};
         }, {0, L""}},
        {"kind 0, 1, 6 and 9 get no stream", [](const TempDir& dir, LogCapture&) {
             // The four kinds share one log and one sum. The total stays 0 only if no frame is
             // counted, and a single header line from any of the four passes meets the log
             // expectation.
             int total = 0;
             for (int kind : {0, 1, 6, 9}) {
                 HostMuxer host;
                 auto p = Video("H264");
                 host.Add(AV_STREAM_TYPE(kind), 0, *p);
                 host.Open("MSKV", dir.File("kind" + std::to_string(kind) + ".mkv"));
                 std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1};
                 MEDIA_FRAME m = VideoFrame(bytes, 0);
                 total += host.Frame(0, m);
             }
             return Outcome{total, L""};
         }, {0, kHeader}},
        {"negative video size", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_VIDEO, "H264");
             std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1};
             MEDIA_FRAME m = VideoFrame(bytes, 0);
             // Only the size is spoiled; the pointer still leads to 6 good bytes. A size turned
             // unsigned without a check would become a huge length.
             m.nDataSize = -6;
             return Outcome{host.Frame(0, m), L""};
         }, {0, L""}},
        {"null payloads with positive sizes", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_AUDIO, "AAC ");
             std::vector<uint8_t> none;
             MEDIA_FRAME m = AudioFrame(none, 0);
             // The empty vector made pAudioData null, and the size is then raised to 100. A check
             // on the size alone would go on to read through the null pointer.
             m.nAudioSize = 100;
             return Outcome{host.Frame(0, m), L""};
         }, {0, L""}},
        {"empty size list", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_AUDIO, "AAC ");
             std::vector<uint8_t> bytes(50, 7);
             MEDIA_FRAME m = AudioFrame(bytes, 0);
             // A count of 0 means that no packets follow, so none of the 50 bytes is written even
             // though the payload itself is usable.
             int sizes[] = {0};
             return Outcome{host.Frame(0, m, sizes), L""};
         }, {0, L""}},
        {"oversized size list", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_AUDIO, "AAC ");
             std::vector<uint8_t> bytes(50, 7);
             MEDIA_FRAME m = AudioFrame(bytes, 0);
             // The list claims 100000 packets but the array holds only two sizes. The count has to
             // be checked against the 50-byte payload before the entries are read, or the reads
             // would run off the array.
             int sizes[] = {100000, 10, 10};
             return Outcome{host.Frame(0, m, sizes), L""};
         }, {0, L"MultiStreamFFMuxer::WriteEncodePacket audio size list of 100000 packets for 50 bytes refused \n"}},
        {"huge sizes in a size list", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_AUDIO, "AAC ");
             std::vector<uint8_t> bytes(50, 7);
             MEDIA_FRAME m = AudioFrame(bytes, 0);
             // The first packet takes 20 of the 50 bytes. The second size is the largest int, so
             // adding it to the offset 20 would overflow; comparing it with the 30 bytes left does
             // not. The result is 20, and the log counts packets from 0, hence packet =1.
             int sizes[] = {2, 20, 2147483647};
             return Outcome{host.Frame(0, m, sizes), L""};
         }, {20, L"MultiStreamFFMuxer::WriteAudioPacket size list passes the payload end ,packet =1 ,size =50 \n"}},
        {"extradata of 0 bytes", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_AUDIO, "AAC ");
             host.ExtraData(0, {});
             // There is no frame result to report here, so the fixed 0 always matches and the case
             // rests on its log line.
             return Outcome{0, L""};
         }, {0, L"MultiStreamFFMuxer::WritExtraData  ExtraData = NULL,nStreamIndex = 0 \n"}},
        {"extradata of 1, 4 and 1,024 bytes end the hold", [](const TempDir& dir, LogCapture&) {
             int total = 0;
             for (int n : {1, 4, 1024}) {
                 HostMuxer host;
                 auto p = Video("H264");
                 host.Add(STREAM_TYPE_VIDEO, 0, *p);
                 host.Open("MSKV", dir.File("x" + std::to_string(n) + ".mkv"));
                 host.ExtraData(0, std::vector<uint8_t>(std::size_t(n), 0x42));
                 std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1};
                 MEDIA_FRAME m = VideoFrame(bytes, 0);
                 // The comparison adds 1 for each accepted frame, so the expected 3 means one
                 // frame for each extradata size. The expected log line belongs to the last pass,
                 // with 1024 bytes.
                 total += host.Frame(0, m) > 0;
             }
             return Outcome{total, L""};
         }, {3, L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Video Extradata size =1024 \n"}},
        {"extradata of 1 MiB is kept, one byte more is refused", [](const TempDir& dir, LogCapture& log) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_AUDIO, "AAC ");
             host.ExtraData(0, std::vector<uint8_t>(1 << 20, 1));
             // This line is checked here because an Outcome can expect only one line, and that one
             // is used for the refusal of the following call. Together the two calls fix the
             // limit: 1048576 is kept and 1048577 is not.
             EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::WritExtraData  Add ExtraData nStreamIndex = 0 ,extrasize =1048576 \n"));
             host.ExtraData(0, std::vector<uint8_t>((1 << 20) + 1, 1));
             return Outcome{0, L""};
         }, {0, L"MultiStreamFFMuxer::WritExtraData  ExtraData too large ,nStreamIndex = 0 ,extrasize =1048577 \n"}},
        {"extradata whose lengths point past its end", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             auto p = Video("H264");
             host.Add(STREAM_TYPE_VIDEO, 0, *p);
             host.Open("MSKV", dir.File("lying.mkv"));
             // Read as a little-endian length, F0 FF FF 7F is 0x7FFFFFF0, or 2147483632, the
             // number in the expected log line. Only 4 bytes follow it. The parser must stop there
             // without reading on, and the frame is still accepted with its full 6 bytes.
             host.ExtraData(0, {0xF0, 0xFF, 0xFF, 0x7F, 0x67, 0x42, 0, 0x1E});
             std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1};
             MEDIA_FRAME m = VideoFrame(bytes, 0);
             return Outcome{host.Frame(0, m), L""};
         }, {6, L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata   Paser nlen =2147483632  \n"}},
        {"H.264 payloads of 1 to 3 bytes", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_VIDEO, "H264");
             return Outcome{FeedTinyH264(host), L""};
         }, {0, L""}},
        {"H.264 payloads of 1 to 3 bytes while frames are held", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             auto p = Video("H264");
             host.Add(STREAM_TYPE_VIDEO, 0, *p);
             host.Open("MSKV", dir.File("held-tiny.mkv"));  // no extradata yet: frames are held
             // Too-short payloads return 0 here as well, whereas a 6-byte payload in the same
             // state is held and returns 6. The length check therefore has to apply before a frame
             // is put on hold.
             return Outcome{FeedTinyH264(host), L""};
         }, {0, L""}},
        {"H.264 payloads of 4 bytes and of zeros only", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_VIDEO, "H264");
             // Four bytes is the shortest length accepted. The first payload is a bare start code
             // and the second contains no start code at all, yet both report their full size,
             // which gives 4 + 16 = 20.
             std::vector<uint8_t> four = {0, 0, 0, 1}, zeros(16, 0);
             MEDIA_FRAME a = VideoFrame(four, 0), b = VideoFrame(zeros, 400000);
             return Outcome{host.Frame(0, a) + host.Frame(0, b), L""};
         }, {4 + 16, L""}},
        {"frames before the open", [](const TempDir&, LogCapture&) {
             HostMuxer host;
             auto p = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
             host.Add(STREAM_TYPE_AUDIO, 0, *p);
             std::vector<uint8_t> bytes(10, 1);
             MEDIA_FRAME m = AudioFrame(bytes, 0);
             return Outcome{host.Frame(0, m), L""};
         }, {0, L" MultiStreamFFMuxer::WriteEncodePacket output not open \n"}},
        {"frames after a failed open", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             auto p = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
             host.Add(STREAM_TYPE_AUDIO, 0, *p);
             // The folder "none" does not exist, so this open fails. Frames sent afterwards must
             // meet the same "output not open" refusal as frames sent before any open.
             host.Open("MSKV", dir.File("none/a.mkv"));
             std::vector<uint8_t> bytes(10, 1);
             MEDIA_FRAME m = AudioFrame(bytes, 0);
             return Outcome{host.Frame(0, m), L""};
         }, {0, L" MultiStreamFFMuxer::WriteEncodePacket output not open \n"}},
        {"container FourCC 0", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             std::wstring path = testing_support::Widen(dir.File("zero.mkv"));
             // OpenWide takes the container as a number, which is how 0 can be passed; Open takes
             // four characters.
             return Outcome{host.OpenWide(0, path.c_str()), L""};
         }, {0, L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream InitMediaFile Failed \n"}},
        {"unknown container FourCC", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             std::wstring path = testing_support::Widen(dir.File("x.avi"));
             return Outcome{host.OpenWide(FourCC("AVI "), path.c_str()), L""};
         }, {0, L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream GetFFOutputFormat Failed \n"}},
        {"a path of 3,000 characters", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             // The 3000 characters alone exceed the 2047-byte limit, however short the temporary
             // folder's path is.
             std::wstring path = testing_support::Widen(dir.Path()) + L"/" + std::wstring(3000, L'p');
             return Outcome{host.OpenWide(FourCC("MSKV"), path.c_str()), L""};
         }, {0, L"MultiStreamFFMuxer::InitMediaFile path longer than 2047 bytes \n"}},
        {"a folder that cannot be written", [](const TempDir& dir, LogCapture&) {
             // Root writes through permission bits: use a folder nobody can create files in.
             std::string folder = geteuid() == 0 ? "/proc" : dir.File("ro");
             if (geteuid() != 0) {
                 // Mode 0555 has no write bit, and a umask can only remove bits, so the folder is
                 // unwritable whatever the umask is.
                 mkdir(folder.c_str(), 0555);
             }
             HostMuxer host;
             auto p = testing_support::SubtitleParams(FourCC("SRT "));
             host.Add(STREAM_TYPE_SUBPIC_INTERNAL, 0, *p);
             return Outcome{host.Open("SRT ", folder + "/msff-denied.srt"), L""};
         }, {0, L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream InitMediaFile Failed \n"}},
        {"timestamps going backwards are refused, not counted", [](const TempDir& dir, LogCapture&) {
             HostMuxer host;
             OpenOne(host, dir, STREAM_TYPE_VIDEO, "H264", "MSP4");
             HostStream video = H264Stream(0, 24);
             MEDIA_FRAME first = ToMediaFrame(video.frames[0], STREAM_TYPE_VIDEO);
             // Both frames are real ones with only their timestamps replaced. The first, at
             // 8000000, must be accepted so that the second, at 4000000, has something to fall
             // behind. The -22 in the log is FFmpeg's negated EINVAL.
             first.llPts = first.llDts = 8000000;
             MEDIA_FRAME second = ToMediaFrame(video.frames[1], STREAM_TYPE_VIDEO);
             second.llPts = second.llDts = 4000000;
             EXPECT_GT(host.Frame(0, first), 0);
             return Outcome{host.Frame(0, second), L""};
         }, {0, L"MultiStreamFFMuxer::WriteVideoPacket av_write_frame failed =-22 ,outStreamIndex =0 ,error =Invalid argument \n"}},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        Outcome got = c.run(dir, log);
        EXPECT_EQ(got.result, c.expected.result);
        if (!c.expected.logPrefix.empty()) {
            EXPECT_TRUE(log.ContainsPrefix(c.expected.logPrefix));
        }
    }
}

// A disk that fills up: the file-size limit of a child process stops the writes. Every result
// after that reports nothing written, the refusal is logged, and nothing crashes.
TEST(BadInputs, FullDiskFailsCleanly) {
    // The folder is made before the fork so that parent and child use the same path. Only the
    // parent may remove it, which is one reason the child leaves through _exit.
    TempDir dir;
    HostStream video = H264Stream(0, 24);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills a process that writes past its file-size limit. With the signal
        // ignored the write fails with an error instead, as it would on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            16384, 16384
        };
        // The limit of 16384 bytes covers the whole process, and an unprivileged process cannot
        // raise a lowered hard limit again. Setting it in a child keeps it away from the other
        // tests.
        setrlimit(RLIMIT_FSIZE, &limit);
        LogCapture log;
        int refused = 0, accepted = 0;
        {
            HostMuxer host;
            auto p = Video("H264");
            host.Add(STREAM_TYPE_VIDEO, 0, *p);
            if (host.Open("MSKV", dir.File("full.mkv")) != 1) _exit(10);
            host.ExtraData(0, video.extradata);
            for (int round = 0; round < 20; ++round) {
                // The frame is copied so that the shifts do not pile up: round 3 adds 30000000 to
                // the original timestamps. Without a shift, each replay would go back in time and
                // be refused for that reason, not for the file size.
                for (HostFrame f : video.frames) {
                    f.pts += round * 10000000LL;
                    f.dts += round * 10000000LL;
                    MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
                    int r = host.Frame(0, m);
                    (r > 0 ? accepted : refused)++;
                }
            }
        }
        // The HostMuxer is gone by now, so its teardown also ran under the limit. The prefix stops
        // before the error number, so any write error matches.
        bool logged = log.ContainsPrefix(L"MultiStreamFFMuxer::WriteVideoPacket av_write_frame failed =");
        // Both counts must be above 0: some frames were written before the limit and some were
        // refused after it. Exit code 10 means that the open failed, 11 that this check failed.
        // _exit skips destructors and exit handlers that belong to the parent.
        _exit(accepted > 0 && refused > 0 && logged ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal did not exit normally, so this separates a crash from the exit
    // codes checked next.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
