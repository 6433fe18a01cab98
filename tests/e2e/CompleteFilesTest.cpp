// Complete files written through the entry points, as a host writes them, and read back by
// parsers we did not write.
#include <gtest/gtest.h>

#include <ass/ass.h>

#include <fstream>
#include <sstream>

#include "HostBitstream.h"
#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

int Sum(const std::vector<int>& values) {
    int total = 0;
    for (int v : values) total += v;
    return total;
}

[[maybe_unused]] std::vector<std::string> TextLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}


// The event texts of an ASS script as libass reads them, through its Format line.
std::vector<std::string> LibassEventTexts(const std::string& path) {
    std::string script = Slurp(path);
    ASS_Library* library = ass_library_init();
    ASS_Track* track = ass_read_memory(library, script.data(), script.size(), nullptr);
    std::vector<std::string> texts;
    for (int i = 0; track && i < track->n_events; ++i) texts.emplace_back(track->events[i].Text);
    if (track) ass_free_track(track);
    ass_library_done(library);
    return texts;
}

}  // namespace

class QuickTimeFiles : public ::testing::TestWithParam<const char*> {};

// Output indexes 2, 0, 1: the registry sorts to audio, subtitles, video, and the H.264
// extradata arrives only after frames of every stream were held.
TEST_P(QuickTimeFiles, H264AacMovTextHeldThenDrained) {
    TempDir dir;
    LogCapture log;
    std::string container = GetParam();
    std::string path = dir.File(container == "MSOV" ? "held.mov" : "held.mp4");
    std::vector<HostStream> streams = {H264Stream(2, 24), AacStream(0, 48, true, L"eng"),
                                       SubtitleStream("mov_text", "MTEX", "mov_text", 1, {"First cue", "Second cue", "Third"})};
    streams[1].fileLanguage = "eng";
    HostMuxer host;
    FeedResult fed = Feed(host, streams, container.c_str(), path, 10);
    EXPECT_TRUE(log.Contains(L" MultiStreamFFMuxer::WriteEncodePacket Write Buffer Video Data ,FrameNum =4,outStreamIndex =2 \n"))
        << "frames of the video stream were held";
    EXPECT_FALSE(log.Contains(L"tovan_msffcodec write_header failed \n"));
    ExpectFile(path, container.c_str(), streams);
    // Held frames report their payload size; every audio frame reports its bytes.
    int audioBytes = 0;
    for (const HostFrame& f : streams[1].frames) audioBytes += int(f.payload.size());
    EXPECT_EQ(Sum(fed.results[1]), audioBytes);
}

INSTANTIATE_TEST_SUITE_P(MovAndMp4, QuickTimeFiles, ::testing::Values("MSOV", "MSP4"));

TEST(MatroskaFiles, H264AacAssSubRipWithLanguages) {
    TempDir dir;
    std::string path = dir.File("all.mkv");
    std::vector<HostStream> streams = {H264Stream(0, 24), AacStream(1, 48, true, L"zho"),
                                       SubtitleStream("ass", "ASS ", "ass", 2, {"First cue", "Second"}, L"eng"),
                                       SubtitleStream("subrip", "SRT ", "subrip", 3, {"Sub one", "Sub two"})};
    streams[1].fileLanguage = "chi";
    streams[2].fileLanguage = "eng";
    HostMuxer host;
    Feed(host, streams, "MSKV", path, 0);
    ExpectFile(path, "MSKV", streams);
}

// Written at once, and held until the extradata comes after ten frames (held frames are kept
// rewritten, so the drain must take them as they are).
TEST(MatroskaFiles, ThreeByteStartCodesAreSplit) {
    for (int extradataAfter : {0, 10}) {
        TempDir dir;
        std::string path = dir.File("three.mkv");
        std::vector<HostStream> streams = {H264Stream(0, 24, true)};
        bool sawThreeByteCode = false;
        for (const HostFrame& f : streams[0].frames)
            for (std::size_t i = 4; i + 3 <= f.payload.size(); ++i)
                sawThreeByteCode |= f.payload[i - 1] != 0 && f.payload[i] == 0 && f.payload[i + 1] == 0 && f.payload[i + 2] == 1;
        ASSERT_TRUE(sawThreeByteCode) << "the input must carry three-byte start codes";
        std::vector<std::size_t> hostSizes;
        for (const HostFrame& f : streams[0].frames) hostSizes.push_back(f.payload.size());
        // Frames are held before the extradata, and until the stream's first frame on screen is known.
        std::vector<int64_t> pts, dts;
        for (const HostFrame& f : streams[0].frames) {
            pts.push_back(f.pts);
            dts.push_back(f.dts);
        }
        std::vector<bool> held = HeldUntilTheStartIsKnown(pts, dts);
        for (std::size_t i = 0; i < held.size(); ++i) held[i] = held[i] || int(i) < extradataAfter;
        HostMuxer host;
        FeedResult fed = Feed(host, streams, "MSKV", path, extradataAfter);
        // A frame written at once returns the size of the rewritten packet (one byte more per
        // three-byte code); a held frame the bytes it was handed.
        for (std::size_t i = 0; i < streams[0].frames.size(); ++i) {
            int expected = held[i] ? int(hostSizes[i]) : int(streams[0].frames[i].expected[0].data.size());
            EXPECT_EQ(fed.results[0][i], expected) << "frame " << i << ", extradata after " << extradataAfter;
        }
        // Held frames grow by a byte per three-byte code only when written: the file holds more
        // than their results say, so the sum check counts them by their packets (their results
        // are checked above).
        for (std::size_t i = 0; i < held.size(); ++i)
            if (held[i]) streams[0].results[i] = int(streams[0].frames[i].expected[0].data.size());
        ExpectFile(path, "MSKV", streams);
    }
}

TEST(QuickTimeOrder, AudioAtIndexZeroVideoAtOne) {
    TempDir dir;
    std::string path = dir.File("audio-first.mp4");
    std::vector<HostStream> streams = {AacStream(0, 24, false), H264Stream(1, 24)};
    HostMuxer host;
    Feed(host, streams, "MSP4", path, 5);
    ExpectFile(path, "MSP4", streams);
}

TEST(QuickTimeOrder, AudioOnlyWritesTheHeaderOnTheFirstFrame) {
    TempDir dir;
    LogCapture log;
    std::string path = dir.File("audio-only.mp4");
    std::vector<HostStream> streams = {AacStream(0, 24, true)};
    HostMuxer host;
    Feed(host, streams, "MSP4", path, -1);
    EXPECT_TRUE(log.Contains(L" MultiStreamFFMuxer::WriteEncodePacket Write Buffer Audio Data ,FrameNum =0 ,outStreamIndex =0 \n"));
    ExpectFile(path, "MSP4", streams);
}

TEST(OtherVideoCodecs, HevcInMatroskaAndMp4) {
    for (const char* container : {"MSKV", "MSP4"}) {
        TempDir dir;
        std::string path = dir.File(std::string("hevc.") + (std::string(container) == "MSKV" ? "mkv" : "mp4"));
        std::vector<HostStream> streams = {HevcStream(0, 24), AacStream(1, 24, false)};
        HostMuxer host;
        Feed(host, streams, container, path, 0);
        ExpectFile(path, container, streams);
    }
}

TEST(OtherVideoCodecs, ProResInMov) {
    TempDir dir;
    std::string path = dir.File("prores.mov");
    std::vector<HostStream> streams = {SimpleVideoStream("prores", "apch", "prores", 0, 6)};
    HostMuxer host;
    Feed(host, streams, "MSOV", path, 0);
    ExpectFile(path, "MSOV", streams);
    EXPECT_NE(RunCommand("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + path + "'").find("apch"),
              std::string::npos);
}

TEST(OtherVideoCodecs, Va1WritesAv1) {
    TempDir dir;
    std::string path = dir.File("av1.mkv");
    std::vector<HostStream> streams = {SimpleVideoStream("libaom-av1", "VA1 ", "av1", 0, 4)};
    // Matroska needs the AV1 configuration: the host hands over the sequence header OBU, behind
    // the four bytes the plug-in skips for codecs other than H.264 and HEVC.
    std::vector<uint8_t> sequenceHeader = hostkit::Av1SequenceHeader(streams[0].frames[0].payload);
    ASSERT_FALSE(sequenceHeader.empty());
    uint32_t n = uint32_t(sequenceHeader.size());
    streams[0].extradata = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    streams[0].extradata.insert(streams[0].extradata.end(), sequenceHeader.begin(), sequenceHeader.end());
    // Matroska stores AV1 without temporal delimiter OBUs (12 00).
    for (HostFrame& f : streams[0].frames) {
        std::vector<uint8_t>& data = f.expected[0].data;
        if (data.size() >= 2 && data[0] == 0x12 && data[1] == 0x00) data.erase(data.begin(), data.begin() + 2);
    }
    HostMuxer host;
    Feed(host, streams, "MSKV", path, 0);
    ExpectFile(path, "MSKV", streams);
}

TEST(SubtitleFiles, SrtAssAndSsaText) {
    struct Case {
        const char* container;
        const char* fourcc;
        const char* encoder;
        const char* codec;
        const char* name;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"SRT ", "SRT ", "subrip", "subrip", "cues.srt",
         {"1", "00:00:00,100 --> 00:00:00,350", "First cue", "", "2", "00:00:00,400 --> 00:00:00,650", "Second cue",
          ""}},
        {"ASS ", "ASS ", "ass", "ass", "cues.ass",
         {"Dialogue: 0,0:00:00.10,0:00:00.35,Default,,0,0,0,,First cue",
          "Dialogue: 0,0:00:00.40,0:00:00.65,Default,,0,0,0,,Second cue"}},
        {"SSA ", "ASS ", "ass", "ass", "cues.ssa",
         {"Dialogue: 0,0:00:00.10,0:00:00.35,Default,,0,0,0,,First cue",
          "Dialogue: 0,0:00:00.40,0:00:00.65,Default,,0,0,0,,Second cue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.File(c.name);
        std::vector<HostStream> streams = {SubtitleStream(c.encoder, c.fourcc, c.codec, 0, {"First cue", "Second cue"})};
        HostMuxer host;
        FeedResult fed = Feed(host, streams, c.container, path, 0);
        EXPECT_GT(fed.results[0][0], 0);
        std::vector<std::string> lines = TextLines(path);
        if (std::string(c.codec) == "ass") {
            std::vector<std::string> dialogue;
            for (const std::string& l : lines)
                if (l.rfind("Dialogue:", 0) == 0) dialogue.push_back(l);
            EXPECT_EQ(dialogue, c.lines);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "[Script Info]");
            // The header's events format names every field, so no field leaks into the text.
            EXPECT_EQ(LibassEventTexts(path), (std::vector<std::string>{"First cue", "Second cue"}));
        } else {
            EXPECT_EQ(lines, c.lines);
        }
        EXPECT_EQ(FfmpegDecodeErrors(path, true), "");
    }
}
