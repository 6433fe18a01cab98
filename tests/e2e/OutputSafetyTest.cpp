// What the output leaves on disk when the close is cut short, the path is unusual, the file is a
// FIFO, no frame ever came or the disk fills: a file the outside readers accept, or a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

struct Container {
    const char* fourcc;
    const char* ext;
};
const Container kMp4{"MSP4", "mp4"}, kMov{"MSOV", "mov"}, kMkv{"MSKV", "mkv"};
const Container kContainers[] = {kMp4, kMov, kMkv};

std::string ContainerName(const ::testing::TestParamInfo<Container>& info) { return info.param.ext; }
void PrintTo(const Container& c, std::ostream* out) { *out << c.ext; }

class ModeEnvironment {
public:
    explicit ModeEnvironment(const char* mode, const char* options = nullptr) {
        setenv("TOVAN_MSFF_MODE", mode, 1);
        if (options) setenv("TOVAN_MSFF_FORMAT_OPTIONS", options, 1);
    }
    ~ModeEnvironment() {
        unsetenv("TOVAN_MSFF_MODE");
        unsetenv("TOVAN_MSFF_FORMAT_OPTIONS");
    }
    ModeEnvironment(const ModeEnvironment&) = delete;
    ModeEnvironment& operator=(const ModeEnvironment&) = delete;
};

// Registers the streams and opens; no gtest assertion, since it also runs in child processes.
bool RegisterAndOpen(HostMuxer& host, std::vector<HostStream>& streams, const Container& c, const std::string& path) {
    for (HostStream& s : streams) {
        auto param = s.kind == STREAM_TYPE_VIDEO
                         ? testing_support::VideoParams(FourCC(s.fourcc.c_str()), s.width, s.height, s.fps, s.bitrate)
                         : testing_support::AudioParams(FourCC(s.fourcc.c_str()), 48000, 2, s.bitrate);
        if (host.Add(s.kind, s.outIndex, *param) != 1) return false;
    }
    return host.Open(c.fourcc, path) == 1;
}

struct Event {
    int64_t time;
    std::size_t stream, frame;
};

// Every frame of every stream in the order a recorder hands them over.
std::vector<Event> Interleaved(const std::vector<HostStream>& streams) {
    std::vector<Event> events;
    for (std::size_t si = 0; si < streams.size(); ++si)
        for (std::size_t fi = 0; fi < streams[si].frames.size(); ++fi) {
            const HostFrame& f = streams[si].frames[fi];
            events.push_back({streams[si].kind == STREAM_TYPE_VIDEO ? f.dts : f.pts, si, fi});
        }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    return events;
}

void GiveExtraData(HostMuxer& host, const std::vector<HostStream>& streams) {
    for (const HostStream& s : streams)
        if (!s.extradata.empty()) host.ExtraData(s.outIndex, s.extradata);
}

int WriteEvent(HostMuxer& host, std::vector<HostStream>& streams, const Event& e) {
    HostStream& s = streams[e.stream];
    HostFrame& f = s.frames[e.frame];
    MEDIA_FRAME m = ToMediaFrame(f, s.kind);
    int result = host.Frame(s.outIndex, m, f.sizes.empty() ? nullptr : f.sizes.data());
    s.results.push_back(result);
    return result;
}

// ffprobe's packet count per stream; {-1} when ffprobe fails on the file.
std::vector<int> ProbedPackets(const std::string& path, int streams) {
    int status = -1;
    RunCommand("ffprobe -v error '" + path + "' >/dev/null 2>&1", &status);
    if (status != 0) return {-1};
    std::vector<int> counts(std::size_t(streams), 0);
    std::istringstream lines(
        RunCommand("ffprobe -v quiet -show_entries packet=stream_index -of csv=p=0 '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        int index = -1;
        if (std::sscanf(line.c_str(), "%d", &index) == 1 && index >= 0 && index < streams) ++counts[std::size_t(index)];
    }
    return counts;
}

// `ffmpeg -xerror` reads every packet of the file (no decoding: frames a full disk refused leave
// holes in the picture references).
bool DemuxesCleanly(const std::string& path) {
    int status = -1;
    std::string out = RunCommand("ffmpeg -nostdin -v error -xerror -i '" + path + "' -map 0 -c copy -f null - 2>&1", &status);
    return status == 0 && out.empty();
}

std::vector<HostStream> HdStreams() {
    static const EncodedStream video = EncodeVideo("libx264", 1920, 1080, 25, 150, 2);
    static const EncodedStream audio = EncodeAac(285);
    return {H264StreamFrom(video, 0), AacStreamFrom(audio, 1, 285)};
}

std::vector<HostStream> WebStreams() {
    static const EncodedStream video = EncodeVideo("libx264", 640, 360, 25, 125, 2);
    static const EncodedStream audio = EncodeAac(236);
    return {H264StreamFrom(video, 0), AacStreamFrom(audio, 1, 236)};
}

// ---------------------------------------------------------------------------------------------
// Faststart: the host is killed at moments spread over the close. Every kill leaves at the path
// either the whole recording, readable (standard layout or fast-start), or, for a kill before
// the index reached the disk, the unindexed file every non-fragmented recording is until then.

class FastStartKill : public ::testing::TestWithParam<Container> {};

constexpr int kRounds = 4;  // the clip written this many times over: 24 s of 1080p
constexpr int64_t kRoundTime = 70000000;  // 7 s in host units: the clip lasts a little over 6 s

// The whole recording, in host order: every frame of the clip kRounds times, each round 7 s later.
void WriteRecording(HostMuxer& host, std::vector<HostStream>& streams) {
    GiveExtraData(host, streams);
    const std::vector<Event> events = Interleaved(streams);
    for (int round = 0; round < kRounds; ++round)
        for (const Event& e : events) {
            HostStream& s = streams[e.stream];
            HostFrame f = s.frames[e.frame];  // a copy: MKV would rewrite the payload in place
            f.pts += round * kRoundTime;
            f.dts += round * kRoundTime;
            MEDIA_FRAME m = ToMediaFrame(f, s.kind);
            host.Frame(s.outIndex, m, f.sizes.empty() ? nullptr : f.sizes.data());
        }
}

// The file the recording is on disk until its close has written the index: the standard file
// without its moov (a kill while the last media is still on its way leaves a shorter prefix), or
// with the moov, whole or in part, already behind the media but the mdat's size field still 0,
// so that no reader reaches it yet.
bool IsTheRecordingBeforeTheIndex(const std::string& bytes, const std::string& standard) {
    std::size_t moov = standard.rfind("moov");
    std::size_t mdat = standard.find("mdat");
    if (moov == std::string::npos || moov < 4 || mdat == std::string::npos || mdat < 4) return false;
    moov -= 4;
    if (bytes.size() > standard.size()) return false;
    if (bytes.size() > moov && (bytes.size() < mdat || bytes.compare(mdat - 4, 4, std::string(4, '\0')) != 0)) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i >= mdat - 4 && i < mdat) continue;  // the mdat's size field
        if (bytes[i] != standard[i]) return false;
    }
    return true;
}

TEST_P(FastStartKill, AKillAtAnyMomentOfTheCloseLeavesAReadableFile) {
    const Container& c = GetParam();
    TempDir dir;
    const std::string path = dir.File(std::string("fast.") + c.ext);
    std::vector<HostStream> streams = HdStreams();
    const int videoFrames = kRounds * int(streams[0].frames.size()), audioFrames = kRounds * int(streams[1].frames.size());
    std::string standard;
    {
        std::vector<HostStream> copy = streams;
        const std::string plain = dir.File(std::string("standard.") + c.ext);
        HostMuxer host;
        ASSERT_TRUE(RegisterAndOpen(host, copy, c, plain));
        WriteRecording(host, copy);
        host.Close();
        standard = Slurp(plain);
        ASSERT_EQ(ProbedPackets(plain, 2), (std::vector<int>{videoFrames, audioFrames}));
    }
    int readable = 0, beforeIndex = 0, broken = 0, kills = 0;
    bool closedUntouched = false;
    for (int delayUs = 0; delayUs < 5000000 && !closedUntouched; delayUs += delayUs < 8000 ? 400 : delayUs / 5) {
        unlink(path.c_str());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            ModeEnvironment mode("faststart");
            HostMuxer host;
            if (!RegisterAndOpen(host, streams, c, path)) _exit(3);
            WriteRecording(host, streams);
            char closing = 1;
            if (write(ready[1], &closing, 1) != 1) _exit(4);
            host.Close();
            _exit(0);
        }
        close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char closing = 0;
        const bool atClose = poll(&wait, 1, 120000) == 1 && read(ready[0], &closing, 1) == 1;
        close(ready[0]);
        if (atClose) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(atClose) << "the writer did not reach the close (status " << status << ")";
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            closedUntouched = true;  // the close was over before this kill
        } else {
            ++kills;
        }
        SCOPED_TRACE("kill " + std::to_string(delayUs) + " us into the close");
        ASSERT_TRUE(FileExists(path));
        std::vector<int> counts = ProbedPackets(path, 2);
        if (counts == std::vector<int>{videoFrames, audioFrames} && DemuxesCleanly(path)) {
            ++readable;
            continue;
        }
        if (IsTheRecordingBeforeTheIndex(Slurp(path), standard)) {
            ++beforeIndex;
            continue;
        }
        ++broken;
        const std::string bytes = Slurp(path);
        std::string boxes;
        for (const std::string& b : TopLevelBoxes(bytes)) boxes += b + " ";
        ADD_FAILURE() << "unreadable after a kill " << delayUs << " us into the close: ffprobe video packets "
                      << (counts.empty() ? -1 : counts[0]) << ", " << bytes.size() << " bytes (standard "
                      << standard.size() << "), boxes " << boxes << (FileExists(path + ".faststart") ? ", copy beside" : "");
    }
    std::printf("[ faststart ] %s (%zu bytes): %d kills during the close: %d readable, %d before the index, %d broken\n",
                c.ext, standard.size(), kills, readable, beforeIndex, broken);
    EXPECT_TRUE(closedUntouched);
    EXPECT_EQ(broken, 0);
    EXPECT_GT(readable, 0);
    // The finished file is the fast-start one, every frame decoding.
    std::vector<std::string> boxes = TopLevelBoxes(Slurp(path));
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
    EXPECT_FALSE(FileExists(path + ".faststart"));
}

INSTANTIATE_TEST_SUITE_P(QuickTime, FastStartKill, ::testing::Values(kMp4, kMov), ContainerName);

// ---------------------------------------------------------------------------------------------
// A relative path that begins "file:" names a file of that name; every pass writes that file.

class FilePrefixPath : public ::testing::TestWithParam<Container> {};

TEST_P(FilePrefixPath, EveryPassWorksOnTheNamedFile) {
    const Container& c = GetParam();
    TempDir dir;
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    struct Back {
        char* to;
        ~Back() {
            if (chdir(to) != 0) {
            }
            free(to);
        }
    } back{previous};
    const std::string decoy = std::string("rel.") + c.ext;
    const std::string named = "file:" + decoy;
    for (const char* mode : {"faststart", "standard"}) {
        SCOPED_TRACE(mode);
        {
            FILE* f = std::fopen(decoy.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs("not a media file", f);
            std::fclose(f);
        }
        // A small cue reserve makes Matroska's faststart move its data behind the cues.
        ModeEnvironment env(mode, std::string(c.ext) == "mkv" && std::string(mode) == "faststart"
                                      ? "reserve_index_space=16"
                                      : nullptr);
        std::vector<HostStream> streams = {H264Stream(0, 24), AacStream(1, 48, true)};
        HostMuxer host;
        Feed(host, streams, c.fourcc, named, 0);
        const std::string written = dir.File(named);
        EXPECT_EQ(Slurp(dir.File(decoy)), "not a media file");
        ExpectFile(written, c.fourcc, streams);
        EXPECT_EQ(FfmpegDecodeErrors(written), "");
        if (std::string(c.ext) != "mkv" && std::string(mode) == "faststart") {
            std::vector<std::string> boxes = TopLevelBoxes(Slurp(written));
            ASSERT_GE(boxes.size(), 2u);
            EXPECT_EQ(boxes[1], "moov");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, FilePrefixPath, ::testing::ValuesIn(kContainers), ContainerName);

// ---------------------------------------------------------------------------------------------
// FIFOs: the stream a reader gets is a readable file; a reader that leaves, or none at all, ends
// the output with a line and never ends the host.

// Reads the FIFO to a file until the writer closes it; in a thread of the test.
class FifoReader {
public:
    FifoReader(std::string fifo, std::string out) : m_thread([fifo, out, this] {
        int in = open(fifo.c_str(), O_RDONLY);
        FILE* f = std::fopen(out.c_str(), "wb");
        char buffer[65536];
        ssize_t n = 0;
        while (in >= 0 && f && (n = read(in, buffer, sizeof(buffer))) > 0) {
            std::fwrite(buffer, 1, std::size_t(n), f);
            m_bytes += n;
        }
        if (f) std::fclose(f);
        if (in >= 0) close(in);
    }) {}
    ~FifoReader() { Join(); }
    long long Join() {
        if (m_thread.joinable()) m_thread.join();
        return m_bytes;
    }

private:
    long long m_bytes = 0;
    std::thread m_thread;
};

class FifoOutput : public ::testing::TestWithParam<Container> {};

TEST_P(FifoOutput, CrashSafeStreamReadsBackWhole) {
    const Container& c = GetParam();
    TempDir dir;
    const std::string fifo = dir.File("out.fifo"), captured = dir.File(std::string("captured.") + c.ext);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo, captured);
    std::vector<HostStream> streams = {H264Stream(0, 24), AacStream(1, 48, true)};
    {
        ModeEnvironment env("crash-safe");
        HostMuxer host;
        Feed(host, streams, c.fourcc, fifo, 0);
    }
    const long long bytes = reader.Join();
    std::printf("[ fifo ] crash-safe %s: %lld bytes reached the reader\n", c.ext, bytes);
    for (const HostStream& s : streams)
        for (int r : s.results) EXPECT_GT(r, 0);
    ExpectFile(captured, c.fourcc, streams);
    EXPECT_EQ(FfmpegDecodeErrors(captured), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, FifoOutput, ::testing::ValuesIn(kContainers), ContainerName);

// What a child host reports about itself after writing into a FIFO whose reader left.
struct ChildReport {
    int framesTaken = 0, framesRefused = 0;
    int brokenPipeLines = 0;  // the failing write's line and the close's summary
    int otherLines = 0;       // any other line that names EPIPE
    int sigpipeHandlerKept = 0, sigpipeUnblocked = 0, sigpipeNotPending = 0;
};

TEST(FifoOutput, AReaderThatLeavesEndsTheOutputNotTheHost) {
    TempDir dir;
    const std::string fifo = dir.File("leaving.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<HostStream> streams = WebStreams();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        ChildReport r;
        {
            LogCapture log;
            ModeEnvironment env("crash-safe");
            HostMuxer host;
            if (!RegisterAndOpen(host, streams, kMkv, fifo)) _exit(3);
            GiveExtraData(host, streams);
            for (const Event& e : Interleaved(streams)) (WriteEvent(host, streams, e) > 0 ? r.framesTaken : r.framesRefused)++;
            host.Close();
            for (const std::wstring& line : log.Lines())
                if (line.find(L"Broken pipe") != std::wstring::npos) {
                    // The write that failed, and the close's summary of the output's error.
                    const bool expected =
                        line == L"MultiStreamFFMuxer::WriteVideoPacket av_write_frame failed =-32 ,outStreamIndex =0 ,error =Broken pipe \n" ||
                        line == L"MultiStreamFFMuxer::WriteAudioPacket av_write_frame failed =-32 ,outStreamIndex =1 ,error =Broken pipe \n" ||
                        line == L"MultiStreamFFMuxer::CloseMediaFile output error =-32 (Broken pipe) \n";
                    (expected ? r.brokenPipeLines : r.otherLines)++;
                    if (!expected) std::fprintf(stderr, "unexpected: %ls", line.c_str());
                }
        }
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        r.sigpipeHandlerKept = now.sa_handler == SIG_DFL;
        sigset_t mask, pending;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        r.sigpipeUnblocked = !sigismember(&mask, SIGPIPE);
        sigpending(&pending);
        r.sigpipeNotPending = !sigismember(&pending, SIGPIPE);
        if (write(report[1], &r, sizeof(r)) != sizeof(r)) _exit(4);
        _exit(0);
    }
    close(report[1]);
    // The reader takes the first 64 KiB and leaves.
    int in = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    char buffer[65536];
    std::size_t got = 0;
    while (got < sizeof(buffer)) {
        ssize_t n = read(in, buffer + got, sizeof(buffer) - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(in);
    ChildReport r;
    const bool reported = read(report[0], &r, sizeof(r)) == sizeof(r);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("[ fifo ] reader left after %zu bytes: host %s %d, %d frames taken, %d refused, %d EPIPE lines\n", got,
                WIFSIGNALED(status) ? "killed by signal" : "exited", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
                r.framesTaken, r.framesRefused, r.brokenPipeLines + r.otherLines);
    ASSERT_TRUE(WIFEXITED(status)) << "the host died of signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(reported);
    EXPECT_GT(r.framesTaken, 0);
    EXPECT_GT(r.framesRefused, 0);
    EXPECT_EQ(r.brokenPipeLines, 2);
    EXPECT_EQ(r.otherLines, 0);
    EXPECT_TRUE(r.sigpipeHandlerKept);
    EXPECT_TRUE(r.sigpipeUnblocked);
    EXPECT_TRUE(r.sigpipeNotPending);
}

TEST(FifoOutput, AFifoWithoutReaderFailsTheOpenWithALine) {
    TempDir dir;
    const std::string fifo = dir.File("lonely.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        LogCapture log;
        std::vector<HostStream> streams = {H264Stream(0, 2)};
        HostMuxer host;
        const int opened = RegisterAndOpen(host, streams, kMkv, fifo) ? 1 : 0;
        int lines = 0;
        for (const std::wstring& line : log.Lines())
            lines += line.find(L"has no reader") != std::wstring::npos;
        int result[2] = {opened, lines};
        if (write(report[1], result, sizeof(result)) != sizeof(result)) _exit(4);
        _exit(0);
    }
    close(report[1]);
    pollfd wait{report[0], POLLIN, 0};
    const bool answered = poll(&wait, 1, 15000) == 1;
    int result[2] = {-1, -1};
    const bool read_ = answered && read(report[0], result, sizeof(result)) == sizeof(result);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(report[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::printf("[ fifo ] no reader: %s after %.2f s\n", answered ? "the open returned" : "the open still blocked", seconds);
    ASSERT_TRUE(read_) << "InitMediaFile still blocked after 15 s";
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], 1);
    EXPECT_LT(seconds, 10.0);
}

// ---------------------------------------------------------------------------------------------
// A file opened and closed without a frame.

class NoFrames : public ::testing::TestWithParam<Container> {};

TEST_P(NoFrames, TheFileHoldsTheStreamsAndALineSaysSo) {
    const Container& c = GetParam();
    TempDir dir;
    LogCapture log;
    const std::string path = dir.File(std::string("empty.") + c.ext);
    std::vector<HostStream> streams = {H264Stream(0, 24), AacStream(1, 48, true)};
    {
        HostMuxer host;
        ASSERT_TRUE(RegisterAndOpen(host, streams, c, path));
        GiveExtraData(host, streams);
        host.Close();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::printf("[ empty ] %s: %lld bytes\n", c.ext, (long long)st.st_size);
    EXPECT_GT(st.st_size, 0);
    int status = -1;
    if (std::string(c.ext) == "mkv") {
        // The tracks and no cluster. FFmpeg 5.1's own Matroska reader refuses any file without a
        // cluster (also the one its muxer writes for no frames), so the Matroska tools judge it.
        std::string json = RunCommand("mkvmerge -J '" + path + "'", &status);
        EXPECT_EQ(status, 0) << json;
        EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec\": \"AVC/H.264/MPEG-4p10\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec\": \"AAC\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
        std::string info = RunCommand("mkvinfo '" + path + "'", &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("Codec ID: V_MPEG4/ISO/AVC"), std::string::npos) << info;
        EXPECT_NE(info.find("Codec ID: A_AAC"), std::string::npos) << info;
        EXPECT_TRUE(log.Contains(
            L"MultiStreamFFMuxer::CloseMediaFile no frame was written ,the file holds its streams and no samples \n"));
    } else {
        // libavformat writes no trak for a track without samples: a valid file with no track.
        std::string probed = RunCommand("ffprobe -v error -show_entries format=format_name,nb_streams -of csv=p=0 '" + path + "'", &status);
        EXPECT_EQ(status, 0) << probed;
        EXPECT_EQ(probed, "0,\"mov,mp4,m4a,3gp,3g2,mj2\"\n");
        std::vector<std::string> boxes = TopLevelBoxes(Slurp(path));
        EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", c.ext == std::string("mov") ? "wide" : "free", "mdat", "moov"}));
        EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::CloseMediaFile no frame was written ,the file holds no track (MP4 and MOV keep no track without samples) \n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, NoFrames, ::testing::ValuesIn(kContainers), ContainerName);

// ---------------------------------------------------------------------------------------------
// A full disk: once space is free again, writing goes on; the close finishes the file.

class SmallDisk {
public:
    SmallDisk(const TempDir& dir, long long bytes) : m_at(dir.File("disk")) {
        if (mkdir(m_at.c_str(), 0700) != 0) return;
        const std::string size = "size=" + std::to_string(bytes / 1024) + "k";
        m_mounted = mount("tmpfs", m_at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
        m_error = errno;
    }
    ~SmallDisk() {
        if (m_mounted) umount2(m_at.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    int Error() const { return m_error; }
    std::string File(const std::string& name) const { return m_at + "/" + name; }
    // Fills the disk but for `leave` bytes.
    bool Fill(long long leave) {
        int fd = open(File("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        std::vector<char> block(65536, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        struct stat st {};
        if (stat(File("filler").c_str(), &st) != 0) return false;
        return truncate(File("filler").c_str(), std::max<long long>(0, (long long)st.st_size - leave)) == 0;
    }
    void Free() { unlink(File("filler").c_str()); }

private:
    std::string m_at;
    bool m_mounted = false;
    int m_error = 0;
};

long long PayloadBytes(const std::vector<HostStream>& streams) {
    long long bytes = 0;
    for (const HostStream& s : streams)
        for (const HostFrame& f : s.frames) bytes += (long long)f.payload.size();
    return bytes;
}

// The frames the results counted as taken, each read back with its bytes (Matroska rewrites a
// payload in the host's buffer, so the expected packets, not the payloads, are compared).
void ExpectTakenFramesInFile(const std::string& path, const std::vector<HostStream>& streams) {
    ReadFile file = ReadBack(path);
    ASSERT_TRUE(file.ok);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        std::vector<ExpectedPacket> taken;
        for (std::size_t k = 0; k < streams[i].results.size(); ++k)
            if (streams[i].results[k] > 0) {
                const HostFrame& f = streams[i].frames[k];
                taken.insert(taken.end(), f.expected.begin(), f.expected.end());
            }
        std::vector<ReadPacket> read = file.PacketsOf(int(i));
        ASSERT_EQ(read.size(), taken.size());
        for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_TRUE(read[k].data == taken[k].data) << "packet " << k;
    }
}

struct DiskCase {
    Container container;
    bool freeWhileWriting;  // else only before the close
};

std::string DiskCaseName(const ::testing::TestParamInfo<DiskCase>& info) {
    return std::string(info.param.container.ext) + (info.param.freeWhileWriting ? "_FreedWhileWriting" : "_FreedBeforeClose");
}
void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.container.ext << (c.freeWhileWriting ? " freed while writing" : " freed before close"); }

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, FreedSpaceLetsTheFileGoOn) {
    const DiskCase& dc = GetParam();
    TempDir dir;
    std::vector<HostStream> streams = WebStreams();
    const long long total = PayloadBytes(streams);
    SmallDisk disk(dir, total * 2 + (1 << 20));
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.Error()) << "): needs root and mount rights";
    ASSERT_TRUE(disk.Fill(total / 2));  // the disk fills about half way through the recording
    const std::string path = disk.File(std::string("full.") + dc.container.ext);
    LogCapture log;
    int refusedWhileFull = 0, takenAfterFree = 0, refusedAfterFree = 0;
    {
        HostMuxer host;
        ASSERT_TRUE(RegisterAndOpen(host, streams, dc.container, path));
        GiveExtraData(host, streams);
        std::vector<Event> events = Interleaved(streams);
        bool full = false, freed = false;
        for (const Event& e : events) {
            const int result = WriteEvent(host, streams, e);
            if (freed) {
                (result > 0 ? takenAfterFree : refusedAfterFree)++;
                continue;
            }
            if (result == 0) full = true;
            if (full) ++refusedWhileFull;
            if (full && refusedWhileFull >= 10) {
                if (!dc.freeWhileWriting) break;  // the host stops; space comes back before it closes
                disk.Free();
                freed = true;
            }
        }
        ASSERT_TRUE(full) << "the disk never filled";
        if (!dc.freeWhileWriting) disk.Free();
        host.Close();
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::vector<int> counts = ProbedPackets(path, 2);
    std::printf("[ full disk ] %s %s: %lld bytes on disk, ffprobe packets %d/%d, %d refused while full, %d taken and %d refused after\n",
                dc.container.ext, dc.freeWhileWriting ? "freed while writing" : "freed before close", (long long)st.st_size,
                counts[0], counts.size() > 1 ? counts[1] : -1, refusedWhileFull, takenAfterFree, refusedAfterFree);
    if (dc.freeWhileWriting) {
        EXPECT_GT(takenAfterFree, 0);
        EXPECT_EQ(refusedAfterFree, 0);
    }
    EXPECT_TRUE(DemuxesCleanly(path));
    ExpectTakenFramesInFile(path, streams);
}

INSTANTIATE_TEST_SUITE_P(Containers, FullDisk,
                         ::testing::Values(DiskCase{kMp4, true}, DiskCase{kMov, true}, DiskCase{kMkv, true},
                                           DiskCase{kMp4, false}, DiskCase{kMov, false}, DiskCase{kMkv, false}),
                         DiskCaseName);

// The disk stays full to the close: the file ends where the disk did, and a line says how much
// was lost. An MKV plays what reached the disk; an MP4 or MOV has no index then.
TEST(FullDisk, StillFullAtTheCloseSaysWhatWasLost) {
    for (const Container& c : {kMp4, kMkv}) {
        SCOPED_TRACE(c.ext);
        TempDir dir;
        std::vector<HostStream> streams = WebStreams();
        SmallDisk disk(dir, PayloadBytes(streams) * 2 + (1 << 20));
        if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.Error()) << ")";
        ASSERT_TRUE(disk.Fill(PayloadBytes(streams) / 2));
        const std::string path = disk.File(std::string("full.") + c.ext);
        LogCapture log;
        int refused = 0;
        {
            HostMuxer host;
            ASSERT_TRUE(RegisterAndOpen(host, streams, c, path));
            GiveExtraData(host, streams);
            for (const Event& e : Interleaved(streams)) refused += WriteEvent(host, streams, e) == 0;
            host.Close();
        }
        EXPECT_GT(refused, 0);
        EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::WriteEncodePacket the disk is full =-28 (No space left on device) ,"));
        EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::CloseMediaFile the disk is still full =-28 (No space left on device) ,"));
        std::vector<int> counts = ProbedPackets(path, 2);
        std::printf("[ full disk ] %s never freed: ffprobe packets %d\n", c.ext, counts[0]);
        if (std::string(c.ext) == "mkv") {
            EXPECT_GT(counts[0], 0);  // the clusters that reached the disk
        }
    }
}

// The faststart copy finds the disk full: the copy goes, the finished standard file stays, and
// a line says so.
TEST(FastStartCopy, AFullDiskKeepsTheFinishedFile) {
    TempDir dir;
    std::vector<HostStream> streams = WebStreams();
    const std::string reference = dir.File("reference.mp4");
    {
        std::vector<HostStream> copy = streams;
        HostMuxer host;
        ASSERT_TRUE(RegisterAndOpen(host, copy, kMp4, reference));
        GiveExtraData(host, copy);
        for (const Event& e : Interleaved(copy)) WriteEvent(host, copy, e);
    }
    const long long size = (long long)Slurp(reference).size();
    SmallDisk disk(dir, size + size / 2 + 64 * 1024);  // room for the file, not for a second copy
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(disk.Error()) << ")";
    const std::string path = disk.File("fast.mp4");
    LogCapture log;
    {
        ModeEnvironment env("faststart");
        HostMuxer host;
        ASSERT_TRUE(RegisterAndOpen(host, streams, kMp4, path));
        GiveExtraData(host, streams);
        for (const Event& e : Interleaved(streams)) EXPECT_GT(WriteEvent(host, streams, e), 0);
    }
    EXPECT_TRUE(log.Contains(
        L"MultiStreamFFMuxer::CloseMediaFile faststart copy failed =-28 (No space left on device) ,the file keeps its index at the end \n"));
    EXPECT_EQ(Slurp(path), Slurp(reference));  // the standard file, byte for byte
    EXPECT_FALSE(FileExists(path + ".faststart"));
    EXPECT_TRUE(DemuxesCleanly(path));
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
}

// ---------------------------------------------------------------------------------------------
// The path limit the README gives: 2,047 bytes of UTF-8 are taken, 2,048 refused with its line.

TEST(PathLimit, TwoThousandFortySevenBytesAreTheLimit) {
    TempDir dir;
    std::string folder = dir.Path();
    // Folders of 200 bytes until the next would pass the limit (a name may take at most 255).
    while (folder.size() + 1 + 200 + 1 + 16 < 2047) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder.size();
    }
    LogCapture log;
    for (std::size_t length : {std::size_t(2047), std::size_t(2048)}) {
        SCOPED_TRACE(length);
        std::string path = folder + "/";
        path += std::string(length - path.size() - 4, 'f') + ".srt";
        ASSERT_EQ(path.size(), length);
        HostMuxer host;
        auto p = testing_support::SubtitleParams(FourCC("SRT "));
        host.Add(STREAM_TYPE_SUBPIC_INTERNAL, 0, *p);
        const int opened = host.Open("SRT ", path);
        host.Close();
        EXPECT_EQ(opened, length == 2047 ? 1 : 0);
        EXPECT_EQ(FileExists(path), length == 2047);
    }
    EXPECT_EQ(log.Count(L"MultiStreamFFMuxer::InitMediaFile path longer than 2047 bytes \n"), 1);
}

}  // namespace
