// msmux's command line, case by case: the exit code, the one-line message, and what is on disk
// afterwards. Plus the check msmux makes before opening, compared with the plug-in's own open.
#include <gtest/gtest.h>

#include <ass/ass.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/crc.h>
}

#include "ContainerCheck.h"
#include "Crc32.h"
#include "Encoders.h"
#include "FFmpegPtr.h"
#include "PluginHost.h"
#include "TestSupport.h"
#include "Validate.h"

using namespace e2e;
using testing_support::TempDir;

namespace {

// Runs the msmux binary through a shell and judges each run by its exit code, its printed text and
// the files it leaves in a fresh temporary folder. A fixture makes the media inputs once, and the
// tests that need them read them from one shared folder. Results are checked by other readers than
// msmux itself: libass for styles, libavutil for checksums, strace for what was read. The signal
// tests start msmux and a live ffmpeg feeder as child processes instead. Two tests stand outside
// the fixture: one loads the plug-in into this process, the other compares the man page with the
// help.
const std::string kMsmux = std::string(MSFF_BIN_DIR) + "/msmux";

// ExpectStylesIntact compares the values set here: 640 by 360, the Fancy style's font and its size
// 42, and one event per style with Default first. Change both places together.
const char kStyledAss[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1\n"
    "Style: Fancy,DejaVu Serif,42,&H0000FFFF,&H000000FF,&H00000000,&H00000000,1,1,0,0,100,100,0,0,1,2,0,8,10,10,10,1\n"
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Plain line\n"
    "Dialogue: 0,0:00:02.00,0:00:03.00,Fancy,,0,0,0,,Fancy line\n";

// The text to replace must not be empty, since an empty search string matches at every position
// and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // string is not expanded again. With "$D" becoming "/tmp/x" in "$D/out.mkv", the match is at 0
    // and the next search starts at 6, on the slash.
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// The file arrives through a redirection, so md5sum prints no path. That makes the results of two
// files in different folders comparable as plain strings.
std::string Md5(const std::string& path) {
    return RunCommand("md5sum < '" + path + "'");
}

// Files msmux left beside its output that are not the output (temporary files).
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    // The -A option lists names with a leading dot too, so a hidden temporary file is found as
    // well.
    std::string listing = RunCommand("ls -A '" + dir + "'");
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = listing.substr(start, end - start);
        // A match anywhere in the name counts, so a name that has more text after ".part" is
        // reported too.
        if (name.find(".part") != std::string::npos) names.push_back(name);
    }
    return names;
}

// An ASS script as libass reads it.
struct AssLook {
    // Stays false when libass returns no track, which tells an unreadable script from one that
    // merely lacks styles or events.
    bool ok = false;
    int playResX = 0, playResY = 0;
    // Empty, with a size of 0, when the script has no style named Fancy.
    std::string fancyFont;
    double fancySize = 0;
    // One entry for each event in the track's order, holding the name of its style, or "?" when
    // the event points at no existing style.
    std::vector<std::string> eventStyles;
};

// Copies what the tests compare into plain values before the track is freed, so the result holds
// no pointer into libass memory.
AssLook Libass(const std::string& script) {
    AssLook look;
    ASS_Library* library = ass_library_init();
    // The local copy gives libass a writable buffer and leaves the caller's script as it was.
    std::string copy = script;
    ASS_Track* track = ass_read_memory(library, copy.data(), copy.size(), nullptr);
    if (track) {
        look.ok = true;
        look.playResX = track->PlayResX;
        look.playResY = track->PlayResY;
        for (int i = 0; i < track->n_styles; ++i)
            if (track->styles[i].Name && std::string(track->styles[i].Name) == "Fancy") {
                look.fancyFont = track->styles[i].FontName ? track->styles[i].FontName : "";
                look.fancySize = track->styles[i].FontSize;
            }
        for (int i = 0; i < track->n_events; ++i) {
            int style = track->events[i].Style;
            // An event holds its style as an index into the track's style array, so the range is
            // checked before the array is read.
            look.eventStyles.emplace_back(style >= 0 && style < track->n_styles ? track->styles[style].Name : "?");
        }
        // The track belongs to the library object and has to go before ass_library_done.
        ass_free_track(track);
    }
    ass_library_done(library);
    return look;
}

void ExpectStylesIntact(const std::string& script) {
    AssLook look = Libass(script);
    // A failed assertion leaves this helper but not the calling test. It keeps a script that could
    // not be read from reporting five more mismatches against default values.
    ASSERT_TRUE(look.ok);
    EXPECT_EQ(look.playResX, 640);
    EXPECT_EQ(look.playResY, 360);
    EXPECT_EQ(look.fancyFont, "DejaVu Serif");
    EXPECT_EQ(look.fancySize, 42);
    EXPECT_EQ(look.eventStyles, (std::vector<std::string>{"Default", "Fancy"}));
}

class MsmuxCli : public ::testing::Test {
protected:
    // googletest calls this once, before the first test of the fixture. The files are shared by
    // the tests after it, so a test that might overwrite an input has to work on its own copy.
    static void SetUpTestSuite() {
        suite = new TempDir();
        const std::string s = suite->Path();
        const std::string video = "-f lavfi -i testsrc=s=320x240:r=25:d=2 ";
        const std::string audio = "-f lavfi -i sine=f=440:r=48000:d=2 ";
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        RunCommand(ff + video + audio + "-c:v libx264 -preset ultrafast -c:a aac " + s + "/in.mp4");
        RunCommand(ff + "-f lavfi -i testsrc=s=160x120:r=25:d=1 -c:v prores_ks " + s + "/prores.mov");
        // The sine lasts 2 seconds and the picture 1, so -shortest ends the file with the picture.
        // VP9 and AAC together give the case in which one stream is dropped and the other still
        // carried, which is exit code 1.
        RunCommand(ff + "-f lavfi -i testsrc=s=160x120:r=25:d=1 " + audio +
                   "-shortest -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a aac " + s + "/vp9.mkv");
        RunCommand(ff + "-f lavfi -i testsrc=s=160x120:r=25:d=1 -c:v libaom-av1 -cpu-used 8 -g 10 " + s + "/av1.mkv");
        std::ofstream(s + "/cues.srt") << "1\n00:00:00,500 --> 00:00:01,500\nFirst line\n\n"
                                          "2\n00:00:02,000 --> 00:00:03,000\nSecond line\n\n";
        // Copying instead of encoding keeps the subtitle stream SubRip inside Matroska, as the
        // cases that expect "subrip" or convert it need.
        RunCommand(ff + "-i " + s + "/cues.srt -c:s copy " + s + "/subrip.mkv");
        std::ofstream(s + "/styled.ass") << kStyledAss;
        // Made from in.mp4, so it has to come after it. A transport stream can be read from start
        // to end without seeking, which suits the cases that feed msmux through standard input.
        RunCommand(ff + "-i " + s + "/in.mp4 -c copy " + s + "/in.ts");
        // Noise that changes with each frame compresses badly. That makes the file large enough
        // for the test that wants outputs above 4,000,000 bytes, and for the one that wants at
        // least two Matroska clusters.
        RunCommand(ff + "-f lavfi -i testsrc=s=640x360:r=25:d=8,noise=alls=30:allf=t -f lavfi -i sine=d=8 -c:v libx264 "
                   "-preset ultrafast -c:a aac " + s + "/big.mp4");
    }
    static void TearDownTestSuite() {
        delete suite;
        suite = nullptr;
    }
    // Static because googletest builds a new fixture object for each test. A pointer lets the
    // folder's lifetime end in TearDownTestSuite instead of at program exit.
    static TempDir* suite;
};
TempDir* MsmuxCli::suite = nullptr;

// One row of the table below. The placeholders are filled in both the command and the messages,
// while the two hooks get the case's folder as an argument. A row without work for a hook passes a
// function that does nothing, because calling an empty std::function throws.
struct CliCase {
    const char* name;
    std::function<void(const std::string& d)> before;  // prepares the case's folder
    std::string command;  // $S: the inputs' folder, $D: the case's folder, $M: msmux (a redirection of
                          // standard output goes in parentheses: what msmux prints is read after them)
    int status;
    std::vector<std::string> messages;  // each must appear in what msmux printed
    std::function<void(const std::string& d)> after;   // the files afterwards
};

void WriteText(const std::string& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and complete before the next command runs.
    std::ofstream(path) << text;
}

}  // namespace

TEST_F(MsmuxCli, CasesExitWithTheirCodeMessageAndFiles) {
    const std::string s = suite->Path();
    // Checked before the cases, so an ffmpeg that lacks an encoder stops the test here with the
    // missing file's name instead of failing many cases with unclear messages.
    for (const char* input : {"in.mp4", "prores.mov", "vp9.mkv", "av1.mkv", "subrip.mkv", "styled.ass", "in.ts"})
        ASSERT_TRUE(FileExists(s + "/" + input)) << input;
    const std::string inputMd5 = Md5(s + "/in.mp4");
    // The cases that name the input as the output run with -y. They get a copy, so a run that did
    // overwrite it would not spoil in.mp4 for the other tests.
    auto copyInput = [&](const std::string& d) { RunCommand("cp '" + s + "/in.mp4' '" + d + "/in.mp4'"); };
    auto inputIntact = [&](const std::string& d) { EXPECT_EQ(Md5(d + "/in.mp4"), inputMd5); };
    // Builds a hook that puts a known text under the output's name. The inner function captures
    // the name by value because it runs long after this call has returned. stillKept is its
    // counterpart and wants the same text back unchanged.
    auto keepFile = [](const std::string& name) {
        return [name](const std::string& d) { WriteText(d + "/" + name, "keep me"); };
    };
    auto stillKept = [](const std::string& name) {
        return [name](const std::string& d) { EXPECT_EQ(Slurp(d + "/" + name), "keep me"); };
    };
    auto absent = [](const std::string& name) {
        return [name](const std::string& d) { EXPECT_FALSE(FileExists(d + "/" + name)); };
    };
    // Builds a hook that compares the complete list of codecs, in order, and then wants no
    // decoding errors. An expectation of just "aac" therefore also proves that the video stream
    // was left out.
    auto streams = [](const std::string& name, std::vector<std::string> codecs, bool subtitlesOnly = false) {
        return [name, codecs, subtitlesOnly](const std::string& d) {
            std::vector<std::string> probed = FfprobeStreams(d + "/" + name);
            // Cuts the entry at its first colon, leaving the codec's name. An entry without a
            // colon stays whole, since substr then gets npos as its length.
            for (std::string& p : probed) p = p.substr(0, p.find(':'));
            EXPECT_EQ(probed, codecs);
            EXPECT_EQ(FfmpegDecodeErrors(d + "/" + name, subtitlesOnly), "");
        };
    };
    auto nothing = [](const std::string&) {};

    // The exit codes expected here are 0 for success, 1 for a file written without some stream, 2
    // for a refused output path, 3 when no stream can be carried, 4 for a failed write, 64 for a
    // wrong command line and 70 for a plug-in that cannot be loaded. The "full disk" rows use
    // ulimit -f, which caps the size of a file, so the error expected is "File too large" and not
    // "No space left on device".
    const std::vector<CliCase> cases = {
        {"same input and output", copyInput, "$M remux $D/in.mp4 $D/in.mp4 -y", 2, {"is the input"}, inputIntact},
        {"same file through a link", [&](const std::string& d) { copyInput(d); symlink("in.mp4", (d + "/link.mp4").c_str()); },
         "$M remux $D/in.mp4 $D/link.mp4 -y", 2, {"is the input"}, inputIntact},
        {"output a device", nothing, "$M remux $S/in.mp4 /dev/null --format mkv -y", 2, {"/dev/null is not a regular file"},
         [](const std::string&) {
             struct stat st {};
             // The device must still be a character device afterwards. Had msmux renamed a
             // finished file over it, a regular file would be found here.
             EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
         }},
        {"existing output", keepFile("out.mkv"), "$M remux $S/in.mp4 $D/out.mkv", 2,
         {"already exists; use -y to overwrite it"}, stillKept("out.mkv")},
        {"existing output with -n", keepFile("out.mkv"), "$M remux $S/in.mp4 $D/out.mkv -n", 2,
         {"not overwritten (-n)"}, stillKept("out.mkv")},
        {"existing output with -y", keepFile("out.mkv"), "$M remux $S/in.mp4 $D/out.mkv -y", 0, {"output: "},
         streams("out.mkv", {"h264", "aac"})},
        {"full disk, MP4", nothing, "ulimit -f 16; $M remux $S/in.mp4 $D/out.mp4", 4,
         {"writing $D/out.mp4 failed: File too large", "nothing written"}, absent("out.mp4")},
        {"full disk, MKV", nothing, "ulimit -f 16; $M remux $S/in.mp4 $D/out.mkv", 4,
         {"writing $D/out.mkv failed: File too large"}, absent("out.mkv")},
        {"ProRes into MP4", nothing, "$M remux $S/prores.mov $D/out.mp4", 3,
         {"stream 0 (video prores) is not carried", "can hold none of the input's streams; nothing written"},
         absent("out.mp4")},
        {"ProRes into MP4 over an existing file", keepFile("out.mp4"), "$M remux $S/prores.mov $D/out.mp4 -y", 3,
         {"nothing written"}, stillKept("out.mp4")},
        {"AV1 into MOV", nothing, "$M remux $S/av1.mkv $D/out.mov", 3, {"stream 0 (video av1) is not carried"},
         absent("out.mov")},
        {"VP9 and AAC into MP4", nothing, "$M remux $S/vp9.mkv $D/out.mp4", 1,
         {"msmux: warning: stream 0 (video vp9) is not carried"}, streams("out.mp4", {"aac"})},
        {"SubRip in MKV stays SubRip", nothing, "$M remux $S/subrip.mkv $D/out.mkv", 0, {"[SRT ]"},
         streams("out.mkv", {"subrip"}, true)},
        {"ASS styles into .ass", nothing, "$M remux $S/styled.ass $D/out.ass", 0, {"[ASS ]"},
         [](const std::string& d) { ExpectStylesIntact(Slurp(d + "/out.ass")); }},
        {"ASS styles into MKV", nothing, "$M remux $S/styled.ass $D/out.mkv", 0, {"[ASS ]"},
         [](const std::string& d) {
             // Copies the subtitle stream back out without encoding it, so the styles that are
             // compared are the ones stored in the Matroska file.
             ExpectStylesIntact(RunCommand("ffmpeg -nostdin -v error -i '" + d + "/out.mkv' -map 0:s -c copy -f ass -"));
         }},
        {"mode in the summary", nothing, "$M remux $S/in.mp4 $D/out.mkv --mode faststart", 0, {"mode faststart"},
         streams("out.mkv", {"h264", "aac"})},
        {"crash-safe MP4 (fragments: their moofs are the index)", nothing, "$M remux $S/in.mp4 $D/out.mp4 --mode crash-safe",
         0, {"mode crash-safe"}, streams("out.mp4", {"h264", "aac"})},
        {"faststart MOV", nothing, "$M remux $S/in.mp4 $D/out.mov --mode faststart", 0, {"mode faststart"},
         streams("out.mov", {"h264", "aac"})},
        {"hybrid mode", nothing, "$M remux $S/in.mp4 $D/out.mp4 --mode hybrid", 0, {"mode hybrid"},
         streams("out.mp4", {"h264", "aac"})},
        {"hybrid MP4 on standard output", nothing, "($M remux $S/in.mp4 - --format mp4 --mode hybrid > $D/out.mp4)", 64,
         {"MP4 on standard output needs --mode crash-safe"}, [](const std::string& d) { EXPECT_EQ(Slurp(d + "/out.mp4"), ""); }},
        {"unknown mode", nothing, "$M remux $S/in.mp4 $D/out.mkv --mode fast", 64, {"unknown mode 'fast'"},
         absent("out.mkv")},
        {"--version", nothing, "$M --version", 0, {"msmux 1.", "tovan_msffcodec 1."}, nothing},
        {"standard input", nothing, "$M remux - $D/out.mkv < $S/in.ts", 0, {"output: "}, streams("out.mkv", {"h264", "aac"})},
        {"standard output, MKV through a pipe", nothing, "($M remux $S/in.mp4 - --format mkv | cat > $D/out.mkv)", 0,
         {"output: standard output, 2.0", "mode standard"}, streams("out.mkv", {"h264", "aac"})},
        {"standard input to standard output", nothing, "($M remux - - --format mkv < $S/in.ts > $D/out.mkv)", 0,
         {"output: standard output"}, streams("out.mkv", {"h264", "aac"})},
        {"standard output, MP4 crash-safe", nothing, "($M remux $S/in.mp4 - --format mp4 --mode crash-safe > $D/out.mp4)",
         0, {"mode crash-safe"}, streams("out.mp4", {"h264", "aac"})},
        {"standard output, MP4 crash-safe through a pipe", nothing,
         "($M remux $S/in.mp4 - --format mp4 --mode crash-safe | cat > $D/out.mp4)", 0, {"output: standard output"},
         streams("out.mp4", {"h264", "aac"})},
        {"standard output, MOV crash-safe through a pipe", nothing,
         "($M remux $S/in.mp4 - --format mov --mode crash-safe | cat > $D/out.mov)", 0, {"output: standard output"},
         streams("out.mov", {"h264", "aac"})},
        {"standard output, SRT", nothing, "($M remux $S/cues.srt - --format srt > $D/out.srt)", 0, {"[SRT ]"},
         [](const std::string& d) { EXPECT_NE(Slurp(d + "/out.srt").find("Second line"), std::string::npos); }},
        {"standard output, standard MP4", nothing, "($M remux $S/in.mp4 - --format mp4 > $D/out.mp4)", 64,
         {"msmux: MP4 on standard output needs --mode crash-safe", "nothing written"},
         [](const std::string& d) { EXPECT_EQ(Slurp(d + "/out.mp4"), ""); }},
        {"standard output, faststart MOV", nothing, "($M remux $S/in.mp4 - --format mov --mode faststart > $D/out.mov)", 64,
         {"msmux: MOV on standard output needs --mode crash-safe"},
         [](const std::string& d) { EXPECT_EQ(Slurp(d + "/out.mov"), ""); }},
        {"standard output without a format", nothing, "($M remux $S/in.mp4 - > $D/out)", 64,
         {"msmux: standard output needs --format"}, [](const std::string& d) { EXPECT_EQ(Slurp(d + "/out"), ""); }},
        {"standard output's reader leaves", nothing,
         "({ $M remux $S/big.mp4 - --format mkv; echo \"exit $?\" >&2; } | head -c 1000 > /dev/null)", 0,
         {"msmux: writing standard output failed (the plug-in reports: ", "Broken pipe", "exit 4"}, nothing},
        {"an output name with a colon", nothing, "cd $D && $M remux $S/in.mp4 take1:final.mkv", 0, {"take1:final.mkv"},
         streams("take1:final.mkv", {"h264", "aac"})},
        {"an output name with a colon, MP4", nothing, "cd $D && $M remux $S/in.mp4 take1:final.mp4", 0, {"output: "},
         streams("take1:final.mp4", {"h264", "aac"})},
        {"an input name with a colon", [&](const std::string& d) { RunCommand("cp '" + s + "/in.mp4' '" + d + "/a:b.mp4'"); },
         "cd $D && $M remux a:b.mp4 out.mkv", 0, {"output: "}, streams("out.mkv", {"h264", "aac"})},
        {"SubRip into .ass", nothing, "$M remux $S/cues.srt $D/out.ass", 0, {"[ASS ]"},
         [](const std::string& d) {
             AssLook look = Libass(Slurp(d + "/out.ass"));
             ASSERT_TRUE(look.ok);
             // SubRip has no named styles, so both cues are expected to come out with the Default
             // style.
             EXPECT_EQ(look.eventStyles, (std::vector<std::string>{"Default", "Default"}));
             // The text is the last field of a Dialogue line, so the comma in the search shows
             // that the cue's text starts right after the fields before it.
             EXPECT_NE(Slurp(d + "/out.ass").find(",First line"), std::string::npos);
         }},
        {"SubRip in MKV into .ssa", nothing, "$M remux $S/subrip.mkv $D/out.ssa", 0, {"[ASS ]"},
         [](const std::string& d) {
             // The size is compared without asserting that the script was readable: an unreadable
             // one gives an empty list, which fails against 2 as well.
             EXPECT_EQ(Libass(Slurp(d + "/out.ssa")).eventStyles.size(), 2u);
             EXPECT_NE(Slurp(d + "/out.ssa").find(",Second line"), std::string::npos);
         }},
        {"an unknown option", nothing, "$M remux $S/in.mp4 $D/out.mkv --frobnicate", 64,
         {"msmux: unknown option '--frobnicate'", "usage: msmux"}, absent("out.mkv")},
        {"--help without the plug-in", nothing, "$M --plugin $D/none.so -h", 0, {"usage: msmux"}, nothing},
        {"the plug-in not found", nothing, "$M formats --plugin $D/none.so", 70,
         {"looked in: $D/none.so (No such file or directory)"}, nothing},
    };
    // Each case gets a folder of its own, which is why many rows can use the same output name. A
    // failed assertion inside a hook ends that hook, and the remaining cases still run.
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string d = dir.Path();
        c.before(d);
        // Applied to the expected messages as well, so "writing $D/out.mp4 failed" is searched for
        // with the real folder of this case.
        auto fill = [&](const std::string& text) { return Replace(Replace(Replace(text, "$S", s), "$D", d), "$M", kMsmux); };
        // No row expects -1, so a run that delivers no exit status cannot pass.
        int status = -1;
        std::string output = RunCommand(fill(c.command), &status);
        EXPECT_EQ(status, c.status) << output;
        for (const std::string& message : c.messages) EXPECT_NE(output.find(fill(message)), std::string::npos) << output;
        c.after(d);
        // Checked for each row, successful or not: a refused or failed run must clean up its
        // temporary file just as a finished one does.
        EXPECT_EQ(Leftovers(d), std::vector<std::string>{});
    }
}

// A disk that fills: a tmpfs of 32 KiB for an input of about 60 KB.
TEST_F(MsmuxCli, FullDiskIsAWriteErrorWithNoFileLeft) {
    TempDir dir;
    const std::string disk = dir.File("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    int status = -1;
    std::string mounted = RunCommand("mount -t tmpfs -o size=32k tmpfs '" + disk + "'", &status);
    // Mounting normally needs root, so without that right the test is skipped and not failed. The
    // return also comes before the unmount guard exists, so nothing is unmounted that was not
    // mounted.
    if (status != 0) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << mounted;
    // The destructor unmounts on each way out of the test. It is declared after the TempDir and so
    // is destroyed first, which frees the folder before TempDir's own clean-up.
    struct Unmount {
        std::string path;
        ~Unmount() { RunCommand("umount '" + path + "'"); }
    } unmount{disk};
    // Both containers use the same 32 KiB. The second run finds the disk empty again because the
    // first left neither its output nor a temporary file, which the last check in the loop
    // confirms.
    for (const char* name : {"out.mp4", "out.mkv"}) {
        SCOPED_TRACE(name);
        const std::string out = disk + "/" + name;
        std::string output = RunCommand(kMsmux + " remux '" + suite->File("in.mp4") + "' '" + out + "'", &status);
        EXPECT_EQ(status, 4) << output;
        EXPECT_NE(output.find("msmux: writing " + out + " failed: No space left on device"), std::string::npos) << output;
        EXPECT_FALSE(FileExists(out));
        EXPECT_EQ(Leftovers(disk), std::vector<std::string>{});
    }
}

TEST_F(MsmuxCli, StandardOutputCarriesNoStartUpLines) {
    int status = -1;
    // Standard error is dropped inside the braces, so what is searched below is standard output.
    std::string out = RunCommand("{ " + kMsmux + " formats 2>/dev/null; }", &status);
    EXPECT_EQ(status, 0);
    // Finding a known format first shows that the list was printed. Otherwise the check for the
    // unwanted text below would also pass on empty output.
    EXPECT_NE(out.find("[MSKV]"), std::string::npos) << out;
    EXPECT_EQ(out.find("tovan_codecs"), std::string::npos) << out;
}

namespace {

// Starts argv with standard output and error into the file log; returns the child's id.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = fork();
    // The parent returns here, and the lines below run in the child.
    if (pid != 0) return pid;
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
        // Both descriptors refer to the same open file and share one write position, so lines from
        // standard output and standard error follow each other instead of overwriting.
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which live until execvp replaces the process. The
    // cast is needed because execvp takes pointers to non-const characters.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when execvp fails, with the code a shell uses for a command not found. _exit skips
    // the exit handlers and the stream buffers inherited from the test process, which would
    // otherwise run or be printed a second time.
    _exit(127);
}

// Folds both ways of ending into one number, as a shell does: death by SIGTERM, signal 15, gives
// 143. Death by SIGINT gives 128 + 2 = 130, the same as an exit with code 130, so the tests also
// look for msmux's own message in the log. The result is -1 when the wait itself fails.
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A live input fed through a FIFO in real time: the first SIGINT ends the read, the file is
// closed normally and comes out complete under its name.
TEST_F(MsmuxCli, FirstSigintFinishesTheFile) {
    TempDir dir;
    const std::string fifo = dir.File("live.ts"), out = dir.File("live.mkv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The -re option paces the feeder at real time and its input lasts 30 seconds, so it is still
    // sending when the signal arrives. Opening a FIFO blocks until the other side opens it too, so
    // it does not matter which process gets there first. The -y option is needed because the FIFO
    // already exists under that name.
    pid_t feeder = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=30",
                          "-f", "lavfi", "-i", "sine=d=30", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                          "-c:a", "aac", "-f", "mpegts", "-y", fifo},
                         dir.File("feeder.log"));
    pid_t msmux = Spawn({kMsmux, "remux", fifo, out}, dir.File("msmux.log"));
    // Gives msmux time to open the input and take in more than the 25 video packets, one second at
    // 25 frames per second, that are asked for at the end.
    sleep(3);
    ASSERT_EQ(kill(msmux, SIGINT), 0);
    // msmux is waited for before the feeder is stopped. In the other order the input might simply
    // end, and the test would no longer show that the signal finished the file.
    int status = Wait(msmux);
    kill(feeder, SIGTERM);
    Wait(feeder);
    std::string log = Slurp(dir.File("msmux.log"));
    // An interrupted run reports 130 even though its file is complete, so a calling script can
    // tell it from a run that reached the end of the input.
    EXPECT_EQ(status, 130) << log;
    EXPECT_NE(log.find("msmux: interrupted; " + out + " holds the input up to"), std::string::npos) << log;
    ASSERT_TRUE(FileExists(out));
    EXPECT_EQ(FfmpegDecodeErrors(out), "");
    ReadFile file = ReadBack(out);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.streams.size(), 2u);
    EXPECT_GT(file.PacketsOf(0).size(), 25u);  // more than a second of video
    EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
}

// A second signal ends msmux at once and says what is left: never a half file under the
// output's name and no temporary file behind; in crash-safe mode the file as far as it got.
TEST_F(MsmuxCli, SecondSignalSaysWhatIsLeft) {
    // The mode holds extra command-line arguments. When it is empty msmux runs in its default
    // mode, and the checks below use that to tell which result to expect on disk.
    struct Case {
        const char* name;
        std::vector<std::string> mode;
    };
    for (const Case& c : {Case{"live.mp4", {}}, Case{"live.mkv", {"--mode", "crash-safe"}}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string fifo = dir.File("live.ts"), out = dir.File(c.name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        pid_t feeder = Spawn({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=30",
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-f", "mpegts", "-y", fifo},
                             dir.File("feeder.log"));
        std::vector<std::string> args = {kMsmux, "remux", fifo, out};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        pid_t msmux = Spawn(args, dir.File("msmux.log"));
        sleep(3);
        // Two different signals: two of the same kind may merge into one while pending.
        ASSERT_EQ(kill(msmux, SIGINT), 0);
        ASSERT_EQ(kill(msmux, SIGTERM), 0);
        int status = Wait(msmux);
        kill(feeder, SIGTERM);
        Wait(feeder);
        std::string log = Slurp(dir.File("msmux.log"));
        EXPECT_EQ(status, 130) << log;
        // The first signal prints this line, so it must be in the log whichever of the outcomes
        // below follows.
        EXPECT_NE(log.find("msmux: stopping; finishing " + out + " with what was read (Ctrl-C again stops at once)"),
                  std::string::npos) << log;
        // The first signal's close may finish before the second is handled: then msmux ends as
        // after one signal, with the complete file.
        const bool finished = log.find("msmux: interrupted; " + out + " holds the input up to") != std::string::npos ||
                              log.find("msmux: stopped at once; " + out + " was already finished") != std::string::npos;
        // Timing decides which outcome occurs, so the log is read first and the disk must then
        // match it. A finished file is accepted in both modes and has to decode without errors.
        if (finished) {
            ASSERT_TRUE(FileExists(out));
            EXPECT_EQ(FfmpegDecodeErrors(out), "");
        } else if (c.mode.empty()) {
            // In the default mode an unfinished MP4 may not appear under the output's name, and
            // the log has to say that it was removed.
            EXPECT_FALSE(FileExists(out));
            EXPECT_NE(log.find("msmux: stopped at once; the unfinished file was removed, nothing is left under " + out),
                      std::string::npos) << log;
        } else {
            ASSERT_TRUE(FileExists(out));
            EXPECT_NE(log.find("msmux: stopped at once; " + out + " keeps what was written so far, unfinished"),
                      std::string::npos) << log;
            // The file was cut off while being written, yet it must open and give back its
            // packets, which is the point of the crash-safe mode.
            ReadFile file = ReadBack(out);
            ASSERT_TRUE(file.ok);
            EXPECT_GT(file.PacketsOf(0).size(), 25u);  // the clusters written before the stop
        }
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
}

// A finished file is checked through its index, never read back whole: msmux reads a small
// part of the output it wrote (the moov of an MP4, the header and cues of an MKV).
TEST_F(MsmuxCli, FinishedFileIsCheckedByItsIndexOnly) {
    const std::string in = suite->File("big.mp4");
    ASSERT_TRUE(FileExists(in));
    for (const char* name : {"out.mp4", "out.mov", "out.mkv"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string out = dir.File(name), trace = dir.File("trace");
        int status = -1;
        // LeakSanitizer cannot run under ptrace: the sanitizer build checks leaks in the other cases.
        std::string output = RunCommand("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,read,pread64 -e signal=none -o '" + trace + "' " +
                                            kMsmux + " remux '" + in + "' '" + out + "'",
                                        &status);
        // Asserted, because the trace of a failed run says nothing about how a finished file is
        // checked.
        ASSERT_EQ(status, 0) << output;
        // The bytes read through descriptors opened read-only on the temporary file.
        std::ifstream lines(trace);
        std::string line;
        // Each entry is a process id and a descriptor, such as "4711 7", because the same
        // descriptor number can mean different files in different processes.
        std::vector<std::string> readers;
        long long readBytes = 0;
        while (std::getline(lines, line)) {
            // With -f, strace starts each line with the process id and may pad it. For "4711
            // read(7, ..." the first blank is at 4 and the rest begins at "read(", behind the
            // padding.
            std::size_t call = line.find(' ');
            std::string rest = call == std::string::npos ? line : line.substr(line.find_first_not_of(' ', call));
            // The quote right after ".part" ties the match to the end of the file name, and
            // O_RDONLY leaves out descriptors that msmux opened for writing.
            if (rest.rfind("openat(", 0) == 0 && rest.find(".part\", O_RDONLY") != std::string::npos) {
                std::size_t eq = rest.rfind("= ");
                // The text after the last "= " is the call's result, here the new descriptor. A
                // failed open leaves a text that starts with -1, which no later read matches.
                if (eq != std::string::npos) readers.push_back(line.substr(0, call) + " " + rest.substr(eq + 2));
            } else if (rest.rfind("read(", 0) == 0 || rest.rfind("pread64(", 0) == 0) {
                // Takes the first argument, between the bracket and the first comma: "read(7, ..."
                // gives "7".
                std::string fd = rest.substr(rest.find('(') + 1, rest.find(',') - rest.find('(') - 1);
                // Reads through other descriptors, such as those of the input file, are not
                // counted.
                if (std::find(readers.begin(), readers.end(), line.substr(0, call) + " " + fd) == readers.end()) continue;
                std::size_t eq = rest.rfind("= ");
                // A failed read returns -1 and counts as 0, so that it does not lower the sum.
                if (eq != std::string::npos) readBytes += std::max(0LL, std::atoll(rest.c_str() + eq + 2));
            }
        }
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // Without this a trace in which no open matched would leave the sum at 0 and pass the
        // limit below.
        EXPECT_FALSE(readers.empty()) << "the file was not looked at";
        EXPECT_GT(st.st_size, 4'000'000);
        // The limit is a twentieth of the file: an output of 5,000,000 bytes allows fewer than
        // 250,000 bytes to be read back.
        EXPECT_LT(readBytes, st.st_size / 20) << readBytes << " of " << st.st_size << " bytes read back";
        EXPECT_EQ(FfmpegDecodeErrors(out), "");
    }
}

namespace {

struct Pair {
    std::string container;  // the format's FourCC
    std::string fourcc;     // the codec's
};

// Searches the plug-in's exported table, which ends at a row whose code is 0. The result is the
// first matching row, or null when there is none or the symbol is missing. The row stays in the
// plug-in's memory and is not to be freed.
const CODEC_MAP_ENTRY* CodecRow(uint32_t fourcc) {
    auto* table = static_cast<const CODEC_MAP_ENTRY*>(Plugin::Get().Symbol("CodecArray"));
    for (; table && table->dwFourCC; ++table)
        if (table->dwFourCC == fourcc) return table;
    return nullptr;
}

// What the plug-in's open answers for one stream of this codec.
int PluginOpens(const FILE_FORMAT_INFO& format, AV_STREAM_TYPE kind, uint32_t fourcc, const std::string& path) {
    // Size, sample rate and channel count match the values KitAccepts fills in. The two answers
    // can be compared as long as both functions describe the same stream.
    std::unique_ptr<EncodeParam> param =
        kind == STREAM_TYPE_VIDEO   ? testing_support::VideoParams(fourcc, 320, 240, 25, 1000000)
        : kind == STREAM_TYPE_AUDIO ? testing_support::AudioParams(fourcc, 48000, 2, 128000)
                                    : testing_support::SubtitleParams(fourcc);
    HostMuxer host;
    host.Add(kind, 0, *param);
    // Each byte of the path becomes one wide character, so the path has to be plain ASCII.
    int result = host.OpenWide(format.dwFourCC, std::wstring(path.begin(), path.end()).c_str());
    // Runs after a refused open as well as after a successful one, and the result was saved before
    // it.
    host.Close();
    return result;
}

// What msmux's check before opening answers for the same stream.
bool KitAccepts(const FILE_FORMAT_INFO& format, const CODEC_MAP_ENTRY& row, std::string& reason) {
    auto* table = static_cast<const FF_FORMAT_ENTRY*>(Plugin::Get().Symbol("FFFormatList"));
    // The empty loop stops at the matching row, at the closing row, or at once when the table is
    // null. The next line turns the last two into a refusal with a reason.
    for (; table && table->dwFourCC && table->dwFourCC != format.dwFourCC; ++table) {
    }
    if (!table || !table->dwFourCC) return (reason = "no container row"), false;
    hostkit::CodecParametersPtr par(avcodec_parameters_alloc());
    par->codec_id = AVCodecID(row.nCodecId);
    par->codec_type = row.eMediaType == ENC_MEDIA_VIDEO   ? AVMEDIA_TYPE_VIDEO
                      : row.eMediaType == ENC_MEDIA_AUDIO ? AVMEDIA_TYPE_AUDIO
                                                          : AVMEDIA_TYPE_SUBTITLE;
    // These are set for each kind of stream, so no branch is needed here. They repeat the values
    // that PluginOpens passes.
    par->width = 320;
    par->height = 240;
    par->sample_rate = 48000;
    av_channel_layout_default(&par->ch_layout, 2);
    // A host hands H.264 and HEVC over with their parameter sets (Matroska's header needs them).
    const char* encoder = par->codec_id == AV_CODEC_ID_H264 ? "libx264" : par->codec_id == AV_CODEC_ID_HEVC ? "libx265" : nullptr;
    if (encoder) {
        // Encoding is slow and many formats list H.264 or HEVC, so the parameter sets are made
        // once for each encoder and kept for later calls.
        static std::map<std::string, std::vector<uint8_t>> made;
        std::vector<uint8_t>& extradata = made[encoder];
        if (extradata.empty()) extradata = EncodeVideo(encoder, 320, 240, 25, 2, 0).extradata;
        // libavcodec frees extradata together with the parameters, so it has to come from FFmpeg's
        // own allocator. The extra bytes are the zeroed padding that libavcodec requires behind
        // such buffers, and they are not counted in extradata_size.
        par->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, extradata.data(), extradata.size());
        par->extradata_size = int(extradata.size());
    }
    return hostkit::ContainerCanHold(hostkit::OutputFormatFor(*table), par.get(), reason);
}

}  // namespace

// msmux decides before any file exists which streams a container cannot hold; that answer must
// be the plug-in's, whose open refuses the same streams. One codec per FFmpeg codec id of each
// accepted-codec list, in every format that lists it.
TEST(MsmuxContainerCheck, SameAnswerAsThePluginsOpen) {
    // Asserted first, because the loop below reads the plug-in's format table right away.
    ASSERT_TRUE(Plugin::Get().Loaded());
    TempDir dir;
    std::vector<std::string> disagreements;
    int pairs = 0;
    for (const FILE_FORMAT_INFO* f = Plugin::Get().Formats(); f->dwFourCC; ++f) {
        const std::pair<const ENCODER_ENTRY*, AV_STREAM_TYPE> lists[] = {
            {f->pVideoEncoders, STREAM_TYPE_VIDEO}, {f->pAudioEncoders, STREAM_TYPE_AUDIO},
            {f->pSubpicEncoders, STREAM_TYPE_SUBPIC_INTERNAL}};
        for (const auto& [list, kind] : lists) {
            // Starts empty for each list of each format, so a codec is tested again in the next
            // container.
            std::vector<int> seen;
            for (const ENCODER_ENTRY* e = list; e && e->dwFourCC; ++e) {
                const CODEC_MAP_ENTRY* row = CodecRow(e->dwFourCC);
                // Several codes may lead to the same FFmpeg codec id. The first of them stands for
                // the rest, and codes without a row in the codec table are passed over.
                if (!row || std::find(seen.begin(), seen.end(), row->nCodecId) != seen.end()) continue;
                seen.push_back(row->nCodecId);
                // The running number also names the file, so each open gets a path of its own.
                ++pairs;
                std::string reason;
                bool kit = KitAccepts(*f, *row, reason);
                int opened = PluginOpens(*f, kind, e->dwFourCC, dir.File("pair-" + std::to_string(pairs)));
                // Only a result of 1 counts as opened, and any other value is taken as a refusal.
                // Disagreements are gathered instead of failing at once, so one run shows all of
                // them.
                if (kit != (opened == 1))
                    disagreements.push_back(testing_support::FourCCString(f->dwFourCC) + " [" +
                                            testing_support::FourCCString(e->dwFourCC) + "]: msmux " +
                                            (kit ? "accepts" : "refuses (" + reason + ")") +
                                            ", the plug-in's open returns " + std::to_string(opened));
            }
        }
    }
    // Keeps the test from passing on empty or nearly empty lists, where nothing could disagree.
    EXPECT_GT(pairs, 20);
    std::string list;
    for (const std::string& d : disagreements) list += "\n  " + d;
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " of " << pairs << " pairs disagree:" << list;
}

namespace {

// Words of a text with every run of white space made one space.
std::string Collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        // White space at the start is dropped and each later run becomes one space, including one
        // at the end: "  a \n b " becomes "a b ".
        if (space && (out.empty() || out.back() == ' ')) continue;
        out.push_back(space ? ' ' : c);
    }
    return out;
}

}  // namespace

// The man page is made from the help when the build is configured: man renders it without a
// warning, every line of `msmux --help` is in it, and the install puts it into man1.
TEST(MsmuxManPage, IsTheHelpAndIsInstalled) {
    const std::string page = std::string(MSFF_BIN_DIR) + "/../man/man1/msmux.1";
    ASSERT_TRUE(FileExists(page)) << page;
    int status = -1;
    // The -ww option turns on all warnings and -z suppresses the formatted page, so any text that
    // comes back is a complaint about the page.
    EXPECT_EQ(RunCommand("groff -man -Tutf8 -ww -z '" + page + "'", &status), "");
    EXPECT_EQ(status, 0);
    // The wide setting keeps most lines unbroken, and collapsing the white space joins those that
    // man still wraps, so a line of the help can be found as one string.
    const std::string rendered = Collapsed(RunCommand("MANWIDTH=200 man -l '" + page + "'", &status));
    ASSERT_EQ(status, 0) << rendered;
    const std::string help = RunCommand(kMsmux + " --help", &status);
    ASSERT_EQ(status, 0);
    int lines = 0;
    std::size_t start = help.find('\n') + 1;  // the first line is the page's NAME, reworded
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = Collapsed(help.substr(start, end - start));
        // Removes the 7 characters of "usage: ", so the search is for the command line itself.
        if (line.rfind("usage: ", 0) == 0) line = line.substr(7);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty() || line == " ") continue;
        if (line.front() == ' ') {
            line.erase(0, 1);
        } else if (line.back() == ':') {  // a heading: the page's section
            line.pop_back();
            // The page writes its section names in capitals, so "Options:" is looked up as
            // "OPTIONS". The cast is there because toupper is undefined for negative char values.
            for (char& c : line) c = char(std::toupper(static_cast<unsigned char>(c)));
        }
        ++lines;
        EXPECT_NE(rendered.find(line), std::string::npos) << "not in the man page: " << line;
    }
    // Guards against a help text so short, or so badly split, that the loop had hardly anything to
    // compare.
    EXPECT_GT(lines, 30);
    for (const char* section : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT CODES"})
        EXPECT_NE(rendered.find(section), std::string::npos) << section;

    TempDir stage;
    // DESTDIR is put in front of the /usr prefix, so the install writes below the temporary folder
    // and leaves the real system alone.
    std::string log = RunCommand("DESTDIR='" + stage.Path() + "' cmake --install '" + std::string(MSFF_BIN_DIR) +
                                     "/..' --prefix /usr",
                                 &status);
    ASSERT_EQ(status, 0) << log;
    // Compares the bytes, so the page has to be installed uncompressed and unchanged.
    EXPECT_EQ(Slurp(stage.File("usr/share/man/man1/msmux.1")), Slurp(page));
}

namespace {

// One EBML element header at pos: its ID (marker kept) and data size; false past the end.
bool EbmlElement(const std::string& file, std::size_t& pos, uint64_t& id, uint64_t& size) {
    // Reads one number of variable length, where the zero bits ahead of the first set bit give the
    // number of further bytes. The byte 0x1A is 0001 1010, so an ID starting with it has 4 bytes
    // and keeps the marker bit. A size of 0x40 0x20 has 2 bytes, and without the marker it is 0 <<
    // 8 | 0x20 = 32.
    auto vint = [&](bool keepMarker, uint64_t& value) {
        if (pos >= file.size()) return false;
        auto first = uint8_t(file[pos]);
        int length = 1;
        while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
        // A first byte of 0 has no marker bit, so the length runs to 9 and is rejected. A number
        // that would reach past the end of the file is refused before any further byte is read.
        if (length > 8 || pos + std::size_t(length) > file.size()) return false;
        value = keepMarker ? first : first & (0xFF >> length);
        for (int i = 1; i < length; ++i) value = value << 8 | uint8_t(file[pos + std::size_t(i)]);
        pos += std::size_t(length);
        return true;
    };
    // The order matters, since the size follows the ID in the file. After success pos is at the
    // first byte of the element's data.
    return vint(true, id) && vint(false, size);
}

}  // namespace

// msmux folds the CRC-32 of Matroska's elements itself (carry-less multiplication in place of
// libavutil's table, for the whole process): the same values as libavutil for every length and
// alignment, and every element of a file msmux wrote that carries a CRC-32 holds the CRC of the
// rest of its data, computed here by libavutil's own av_crc.
TEST_F(MsmuxCli, MatroskaCrc32ElementsHoldTheirCrc) {
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
    // Where the processor cannot do the folding there is nothing to compare, and the test goes on
    // with the file alone.
    if (hostkit::Crc32FoldAvailable()) {
        std::vector<uint8_t> bytes(9000);
        uint32_t seed = 12345;
        // The bytes look random but come from a fixed seed, so a failure shows up again at the
        // same offset and length.
        for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        // Sixteen offsets cover each alignment within a 16-byte block. The lengths are multiples
        // of 16: from 64 to 1024 in steps of 16, then in steps of 1040 up to 8304, the last that
        // fits the buffer.
        for (std::size_t offset = 0; offset < 16; ++offset)
            for (std::size_t length = 64; length + offset <= bytes.size(); length += length < 1024 ? 16 : 1040) {
                // Each round starts from another value, which also tests continuing a checksum
                // from an earlier part of the data.
                const uint32_t start = seed = seed * 1103515245u + 12345u;
                ASSERT_EQ(hostkit::Crc32Fold(start, bytes.data() + offset, length), av_crc(table, start, bytes.data() + offset, length))
                    << "offset " << offset << ", length " << length;
            }
    }
    TempDir dir;
    const std::string out = dir.File("out.mkv");
    int status = -1;
    std::string output = RunCommand(kMsmux + " remux '" + suite->File("big.mp4") + "' '" + out + "'", &status);
    ASSERT_EQ(status, 0) << output;
    const std::string file = Slurp(out);
    std::size_t pos = 0;
    uint64_t id = 0, size = 0;
    ASSERT_TRUE(EbmlElement(file, pos, id, size));
    // The ID that opens every EBML file. Its data is skipped to reach the Segment, whose ID is
    // checked next.
    ASSERT_EQ(id, 0x1A45DFA3u);
    pos += size;
    ASSERT_TRUE(EbmlElement(file, pos, id, size));
    ASSERT_EQ(id, 0x18538067u);
    // The Segment must end exactly where the file does, so its size was filled in when the file
    // was closed and nothing trails behind it.
    ASSERT_EQ(pos + size, file.size());
    int clusters = 0, checked = 0;
    // Walks the Segment's direct children, jumping from the end of one to the start of the next.
    // The sizes are checked against the file before any data is read.
    while (pos < file.size()) {
        ASSERT_TRUE(EbmlElement(file, pos, id, size));
        ASSERT_LE(pos + size, file.size());
        const std::size_t end = pos + size;
        clusters += id == 0x1F43B675;
        std::size_t child = pos;
        uint64_t childId = 0, childSize = 0;
        // Matroska puts the CRC-32 element, ID 0xBF with 4 bytes of data, first inside its parent.
        // Elements with ID 0xEC are Void, whose content is mere padding and must not be parsed.
        // The separate position child leaves pos at the element's data for the message below.
        if (id != 0xEC && EbmlElement(file, child, childId, childSize) && childId == 0xBF && childSize == 4) {
            const auto* data = reinterpret_cast<const uint8_t*>(file.data());
            // The checksum is stored with its lowest byte first, so the bytes 78 56 34 12 are read
            // as 0x12345678.
            uint32_t stored = uint32_t(data[child]) | uint32_t(data[child + 1]) << 8 | uint32_t(data[child + 2]) << 16 |
                              uint32_t(data[child + 3]) << 24;
            // The sum covers what follows the CRC-32 element: child is at the 4 stored bytes, so
            // the data starts 4 further on and runs to the parent's end. Starting from all ones
            // and inverting the result is the usual form of CRC-32, which av_crc leaves to its
            // caller.
            uint32_t computed = av_crc(table, UINT32_MAX, data + child + 4, end - child - 4) ^ UINT32_MAX;
            EXPECT_EQ(stored, computed) << "element " << std::hex << id << " at byte " << std::dec << pos;
            ++checked;
        }
        pos = end;
    }
    // Makes sure that the file was long enough to test more than a single cluster.
    EXPECT_GE(clusters, 2);
    EXPECT_GE(checked, clusters);  // every cluster and the top-level elements beside them
}
