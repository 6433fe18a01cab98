// The reference host end to end: inputs made with the ffmpeg command line, remuxed by msmux
// through the plug-in, compared packet by packet with what went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Validate.h"

using namespace e2e;
using testing_support::TempDir;

namespace {

const std::string kMsmux = std::string(MSFF_BIN_DIR) + "/msmux";

struct PacketLine {
    double pts = 0;
    long size = 0;
    std::string hash;
};

// framemd5 lines per stream; times in seconds. tick: the coarser time base per stream.
std::map<int, std::vector<PacketLine>> FrameMd5(const std::string& command, std::map<int, double>* tick = nullptr) {
    std::map<int, std::vector<PacketLine>> streams;
    std::istringstream lines(RunCommand(command + " 2>/dev/null"));
    std::map<int, double> timeBase;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("#tb ", 0) == 0) {
            int index = 0, num = 0, den = 1;
            std::sscanf(line.c_str(), "#tb %d: %d/%d", &index, &num, &den);
            timeBase[index] = double(num) / den;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        int stream = 0;
        long long dts = 0, pts = 0, duration = 0;
        long size = 0;
        char hash[64] = {};
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %ld, %63s", &stream, &dts, &pts, &duration, &size, hash) < 6)
            continue;
        std::string digest = hash;
        if (!digest.empty() && digest.back() == ',') digest.pop_back();
        streams[stream].push_back({double(pts) * timeBase[stream], size, digest});
    }
    if (tick) *tick = timeBase;
    return streams;
}

// Sizes and hashes per stream from framemd5; times as ffprobe reads them from the file (ffmpeg's
// stream copy rewrites the times of streams it thinks are not reordered).
std::map<int, std::vector<PacketLine>> CopiedPackets(const std::string& path, std::map<int, double>* tick,
                                                     const std::string& filter = "") {
    auto streams = FrameMd5("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v? -map 0:a? -c copy " + filter +
                                " -f framemd5 -",
                            tick);
    std::map<int, std::size_t> next;
    std::istringstream lines(
        RunCommand("ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        int stream = 0;
        double pts = 0;
        if (std::sscanf(line.c_str(), "%d,%lf", &stream, &pts) < 2 || !streams.count(stream)) continue;
        std::size_t& k = next[stream];
        if (k < streams[stream].size()) streams[stream][k++].pts = pts;
    }
    return streams;
}

struct Cue {
    long start = 0, end = 0;  // ms
    std::string text;
};

// The first subtitle stream as SubRip cues.
std::vector<Cue> Cues(const std::string& path) {
    std::vector<Cue> cues;
    std::istringstream lines(RunCommand("ffmpeg -nostdin -v error -copyts -i '" + path + "' -map 0:s:0 -f srt - 2>&1"));
    std::string line;
    while (std::getline(lines, line)) {
        int h1, m1, s1, ms1, h2, m2, s2, ms2;
        if (std::sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2, &m2, &s2, &ms2) == 8) {
            Cue cue;
            cue.start = ((h1 * 60L + m1) * 60 + s1) * 1000 + ms1;
            cue.end = ((h2 * 60L + m2) * 60 + s2) * 1000 + ms2;
            std::getline(lines, cue.text);
            cues.push_back(cue);
        }
    }
    return cues;
}

// Matroska keeps nothing below zero: an input that starts below it (AAC priming behind an MP4
// edit list) moves whole into a Matroska output, every track by the same amount, as ffmpeg and
// mkvmerge move it; so does an MP4 or MOV output of a Matroska input that starts below zero
// (FFmpeg 7.1 and later read an AC-3 or AAC track's codec delay as negative times). The amount
// in seconds (0 for other outputs).
double MatroskaShift(const std::string& in, const std::string& out) {
    const auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    const bool quickTimeOfMatroska = endsWith(in, ".mkv") && (endsWith(out, ".mp4") || endsWith(out, ".mov"));
    if (!endsWith(out, ".mkv") && !quickTimeOfMatroska) return 0;
    std::istringstream lines(RunCommand("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + in + "'"));
    std::string line;
    double shift = 0;
    while (std::getline(lines, line)) {
        double pts = 0;
        if (std::sscanf(line.c_str(), "%lf", &pts) == 1) shift = std::max(shift, -pts);
    }
    return shift;
}

void ExpectSameCues(const std::string& in, const std::string& out) {
    SCOPED_TRACE(out);
    const long shift = std::lround(MatroskaShift(in, out) * 1000);
    std::vector<Cue> before = Cues(in), after = Cues(out);
    // One tick of the coarser time base: ASS and SSA files count centiseconds.
    const std::string ext = out.substr(out.rfind('.'));
    const long tick = ext == ".ass" || ext == ".ssa" ? 10 : 1;
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(before.empty());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].text, before[i].text);
        EXPECT_NEAR(after[i].start, before[i].start + shift, tick);
        EXPECT_NEAR(after[i].end, before[i].end + shift, tick);
    }
}

int Msmux(const std::string& args, std::string* output = nullptr) {
    int status = 0;
    std::string text = RunCommand(kMsmux + " " + args, &status);
    if (output) *output = text;
    return status;
}

// Every video and audio packet of out has the size, hash and time of the one in in, in the same
// order per stream; times within one tick of the coarser time base.
void ExpectSamePackets(const std::string& in, const std::string& out) {
    SCOPED_TRACE(out);
    std::map<int, double> inTick, outTick;
    auto before = CopiedPackets(in, &inTick);
    auto after = CopiedPackets(out, &outTick);
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before.size(), after.size());
    if (before.empty() || before.size() != after.size()) return;
    const double shift = MatroskaShift(in, out);
    // An 'hvc1' track's record carries its parameter sets, and newer MP4/MOV muxers leave the
    // in-band copies out of its samples: such a packet must then be smaller than the input's
    // and the same once both lose their parameter sets (FFmpeg's filter_units, which writes
    // every packet anew, so both sides go through it).
    const std::string tag = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string "
                                       "-of csv=p=0 '" + out + "'");
    const bool hvc1 = tag.rfind("hvc1", 0) == 0;
    const std::string withoutSets = "-bsf:v:0 filter_units=remove_types=32-34";
    std::map<int, std::vector<PacketLine>> beforeBare, afterBare;
    if (hvc1) {
        beforeBare = CopiedPackets(in, nullptr, withoutSets);
        afterBare = CopiedPackets(out, nullptr, withoutSets);
    }
    for (const auto& [stream, packets] : before) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        const std::vector<PacketLine>& written = after[stream];
        EXPECT_EQ(written.size(), packets.size());
        if (written.size() != packets.size()) continue;
        double tolerance = std::max(inTick[stream], outTick[stream]) * 1.01;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (hvc1 && stream == 0 && written[i].hash != packets[i].hash && i < afterBare[0].size() &&
                i < beforeBare[0].size()) {
                EXPECT_LT(written[i].size, packets[i].size) << "packet " << i;
                EXPECT_EQ(afterBare[0][i].size, beforeBare[0][i].size) << "packet " << i;
                EXPECT_EQ(afterBare[0][i].hash, beforeBare[0][i].hash) << "packet " << i;
                EXPECT_NEAR(written[i].pts, packets[i].pts + shift, tolerance) << "packet " << i;
                continue;
            }
            EXPECT_EQ(written[i].size, packets[i].size) << "packet " << i;
            EXPECT_EQ(written[i].hash, packets[i].hash) << "packet " << i;
            EXPECT_NEAR(written[i].pts, packets[i].pts + shift, tolerance) << "packet " << i;
        }
    }
}

class MsmuxRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        const std::string d = dir->Path();
        std::ofstream(d + "/cues.srt") << "1\n00:00:00,500 --> 00:00:01,500\nFirst line\n\n"
                                          "2\n00:00:02,000 --> 00:00:03,000\nSecond line\n\n";
        const std::string sources = "-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=f=440:r=48000:d=3 ";
        RunCommand("ffmpeg -nostdin -v error -y " + sources + "-i " + d + "/cues.srt -map 0 -map 1 -map 2 -c:v libx264 "
                   "-preset ultrafast -bf 2 -c:a aac -c:s mov_text " + d + "/in.mp4");
        RunCommand("ffmpeg -nostdin -v error -y " + sources + "-i " + d + "/cues.srt -i " + d + "/cues.srt -map 0 -map 1 "
                   "-map 2 -map 3 -c:v libx265 -preset ultrafast -x265-params log-level=error:repeat-headers=1 "
                   "-c:a ac3 -c:s:0 ass -c:s:1 subrip " + d + "/in.mkv");
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=320x240:r=25:d=3 -c:v libx264 -preset ultrafast "
                   + d + "/in.ts");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
};
TempDir* MsmuxRoundTrip::dir = nullptr;

}  // namespace

TEST_F(MsmuxRoundTrip, Mp4InputIntoEveryContainer) {
    const std::string in = dir->File("in.mp4");
    ASSERT_TRUE(FileExists(in));
    for (const char* ext : {"mov", "mp4", "mkv"}) {
        std::string out = dir->File(std::string("from-mp4.") + ext);
        ASSERT_EQ(Msmux("remux '" + in + "' '" + out + "'"), 0) << out;
        ExpectSamePackets(in, out);
        ExpectSameCues(in, out);
        EXPECT_EQ(FfmpegDecodeErrors(out), "") << out;
    }
}

TEST_F(MsmuxRoundTrip, MkvInputIntoEveryContainer) {
    const std::string in = dir->File("in.mkv");
    ASSERT_TRUE(FileExists(in));
    ASSERT_EQ(Cues(in).size(), 2u);
    for (const char* ext : {"mkv", "mp4", "mov"}) {
        std::string out = dir->File(std::string("from-mkv.") + ext);
        ASSERT_EQ(Msmux("remux '" + in + "' '" + out + "' --group-audio 3"), 0) << out;
        ExpectSamePackets(in, out);
        ExpectSameCues(in, out);
    }
    // A subtitle file holds one of the four streams: the other three are not carried, which
    // msmux reports with a warning each and exit code 1.
    for (const char* ext : {"ass", "ssa", "srt"}) {
        std::string out = dir->File(std::string("from-mkv.") + ext);
        ASSERT_EQ(Msmux("remux '" + in + "' '" + out + "'"), 1) << out;
        ExpectSameCues(in, out);
    }
}

TEST_F(MsmuxRoundTrip, MpegTsAnnexBInputDecodesTheSame) {
    const std::string in = dir->File("in.ts");
    ASSERT_TRUE(FileExists(in));
    auto decoded = [](const std::string& path) {
        std::vector<std::string> hashes;
        auto streams = FrameMd5("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f framemd5 -");
        for (const PacketLine& p : streams[0]) hashes.push_back(p.hash);
        return hashes;
    };
    std::vector<std::string> expected = decoded(in);
    ASSERT_EQ(expected.size(), 75u);
    for (const char* ext : {"mp4", "mov", "mkv"}) {
        std::string out = dir->File(std::string("from-ts.") + ext);
        ASSERT_EQ(Msmux("remux '" + in + "' '" + out + "'"), 0) << out;
        EXPECT_EQ(decoded(out), expected) << out;
    }
}

TEST(Msmux, DemoWritesSixReadableFiles) {
    TempDir dir;
    std::string table;
    ASSERT_EQ(Msmux("demo '" + dir.Path() + "'", &table), 0) << table;
    struct Expected {
        const char* name;
        std::vector<std::string> codecs;
    };
    const Expected files[] = {
        {"demo.mov", {"h264", "aac", "mov_text"}}, {"demo.mp4", {"h264", "aac", "mov_text"}},
        {"demo.mkv", {"h264", "aac", "ass"}},      {"demo.ass", {"ass"}},
        {"demo.ssa", {"ass"}},                     {"demo.srt", {"subrip"}},
    };
    for (const Expected& f : files) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> probed = FfprobeStreams(dir.File(f.name));
        ASSERT_EQ(probed.size(), f.codecs.size());
        for (std::size_t i = 0; i < probed.size(); ++i) EXPECT_EQ(probed[i].substr(0, probed[i].find(':')), f.codecs[i]);
        EXPECT_NE(table.find(dir.File(f.name)), std::string::npos);
    }
}

TEST(Msmux, LogLinesGoToTheFileAsked) {
    TempDir dir;
    std::string log = dir.File("plugin.log");
    ASSERT_EQ(Msmux("formats --log '" + log + "'"), 0);
    EXPECT_NE(Slurp(log).find("tovan_msffcodec: Return file formats... \n"), std::string::npos);
}

TEST(Msmux, ErrorsExitNonZeroWithAMessage) {
    TempDir dir;
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=1 -c:a aac " + dir.File("audio.m4a"));
    std::ofstream(dir.File("garbage.bin")) << "not a media file at all";
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"remux '" + dir.File("garbage.bin") + "' '" + dir.File("x.mkv") + "'", 2, "msmux: cannot read"},
        {"remux '" + dir.File("missing.mp4") + "' '" + dir.File("x.mkv") + "'", 2, "msmux: cannot read"},
        {"remux '" + dir.File("audio.m4a") + "' '" + dir.File("x.srt") + "'", 3, "can hold none of the input's streams"},
        {"remux '" + dir.File("audio.m4a") + "' '" + dir.File("no/folder/x.mkv") + "'", 4, "msmux: cannot open"},
        {"remux '" + dir.File("audio.m4a") + "' '" + dir.File("x.avi") + "'", 64, "msmux: no format for"},
        {"frobnicate", 64, "usage: msmux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int status = 0;
        std::string output = RunCommand(kMsmux + " " + c.args, &status);
        EXPECT_EQ(status, c.status) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}
