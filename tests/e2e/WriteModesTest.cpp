// Write modes chosen by the environment (TOVAN_MSFF_MODE, TOVAN_MSFF_FORMAT_OPTIONS): what a
// killed host or a full disk leaves behind in crash-safe, the layout of faststart, and that no
// mode changes the packets or, in standard, a single byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Browser.h"
#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

constexpr int64_t kSecond = 10000000;  // host time units

struct Container {
    const char* fourcc;
    const char* ext;
};
const Container kContainers[] = {{"MSP4", "mp4"}, {"MSOV", "mov"}, {"MSKV", "mkv"}};

std::string ContainerName(const ::testing::TestParamInfo<Container>& info) { return info.param.ext; }
void PrintTo(const Container& c, std::ostream* out) { *out << c.ext; }

// Sets the two variables for the scope; nullptr leaves one unset.
class ModeEnvironment {
public:
    explicit ModeEnvironment(const char* mode, const char* options = nullptr) {
        Set("TOVAN_MSFF_MODE", mode);
        Set("TOVAN_MSFF_FORMAT_OPTIONS", options);
    }
    ~ModeEnvironment() {
        unsetenv("TOVAN_MSFF_MODE");
        unsetenv("TOVAN_MSFF_FORMAT_OPTIONS");
    }
    ModeEnvironment(const ModeEnvironment&) = delete;
    ModeEnvironment& operator=(const ModeEnvironment&) = delete;

private:
    static void Set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// 1080p25 H.264 (key frame every 12 frames, two B-frames) and AAC, 6 s, made once per process.
std::vector<HostStream> HdStreams() {
    static const EncodedStream video = EncodeVideo("libx264", 1920, 1080, 25, 150, 2);
    static const EncodedStream audio = EncodeAac(285);
    return {H264StreamFrom(video, 0), AacStreamFrom(audio, 1, 285)};
}

// 640x360 H.264 and AAC, 5 s: long enough for a player to be seen playing.
std::vector<HostStream> WebStreams() {
    static const EncodedStream video = EncodeVideo("libx264", 640, 360, 25, 125, 2);
    static const EncodedStream audio = EncodeAac(236);
    return {H264StreamFrom(video, 0), AacStreamFrom(audio, 1, 236)};
}

// Registers the streams and opens; false when the plug-in refused. No gtest assertion: this
// also runs in a child process.
bool RegisterAndOpen(HostMuxer& host, std::vector<HostStream>& streams, const Container& c, const std::string& path) {
    for (HostStream& s : streams) {
        auto param = testing_support::NewParam();
        if (s.kind == STREAM_TYPE_VIDEO) {
            param = testing_support::VideoParams(FourCC(s.fourcc.c_str()), s.width, s.height, s.fps, s.bitrate);
        } else {
            param = testing_support::AudioParams(FourCC(s.fourcc.c_str()), 48000, 2, s.bitrate);
        }
        if (host.Add(s.kind, s.outIndex, *param) != 1) return false;
    }
    return host.Open(c.fourcc, path) == 1;
}

// The extradata, then every frame before host time `until`, interleaved by time as a recorder
// hands them over.
void WriteUntil(HostMuxer& host, std::vector<HostStream>& streams, int64_t until) {
    struct Event {
        int64_t time;
        std::size_t stream, frame;
    };
    std::vector<Event> events;
    for (std::size_t si = 0; si < streams.size(); ++si)
        for (std::size_t fi = 0; fi < streams[si].frames.size(); ++fi) {
            const HostFrame& f = streams[si].frames[fi];
            int64_t time = streams[si].kind == STREAM_TYPE_VIDEO ? f.dts : f.pts;
            if (time < until) events.push_back({time, si, fi});
        }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    for (HostStream& s : streams)
        if (!s.extradata.empty()) host.ExtraData(s.outIndex, s.extradata);
    for (const Event& e : events) {
        HostStream& s = streams[e.stream];
        HostFrame& f = s.frames[e.frame];
        MEDIA_FRAME m = ToMediaFrame(f, s.kind);
        s.results.push_back(host.Frame(s.outIndex, m, f.sizes.empty() ? nullptr : f.sizes.data()));
    }
}

// Seconds of one stream kind ("v" or "a") that ffmpeg decodes from the file (framecrc durations).
double DecodedSeconds(const std::string& path, const char* kind, int* status) {
    std::istringstream lines(RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0:" + kind +
                                        ":0 -f framecrc -", status));
    double timeBase = 0, seconds = 0;
    std::string line;
    while (std::getline(lines, line)) {
        int index = 0, num = 0, den = 0;
        long long dts = 0, pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "#tb %d: %d/%d", &index, &num, &den) == 3 && den) timeBase = double(num) / den;
        if (line.empty() || line[0] == '#') continue;
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld", &index, &dts, &pts, &duration) == 4)
            seconds += double(duration) * timeBase;
    }
    return seconds;
}

// A cut file: ffprobe reads both streams and ffmpeg decodes at least 4 s of each. In fact
// crash-safe keeps everything before the last key frame ahead of the cut (4.8 s with a key frame
// every 0.48 s): the fragment or cluster in progress is all that is lost (Matroska also holds
// back one audio packet). Standard Matroska loses its unflushed I/O buffer too and fails this.
void ExpectPlayableCut(const std::string& path) {
    SCOPED_TRACE(path);
    int status = -1;
    std::string probed = RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'", &status);
    EXPECT_EQ(status, 0) << probed;
    EXPECT_NE(probed.find("h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("aac"), std::string::npos) << probed;
    double video = DecodedSeconds(path, "v", &status);
    EXPECT_EQ(status, 0);
    double audio = DecodedSeconds(path, "a", &status);
    EXPECT_EQ(status, 0);
    std::printf("[ recovered ] %s: video %.2f s, audio %.2f s\n", path.c_str(), video, audio);
    EXPECT_GE(video, 4.0);
    EXPECT_GE(audio, 4.0);
    EXPECT_GE(video, 4.79);
    EXPECT_GE(audio, 4.7);
}

class CrashSafeCut : public ::testing::TestWithParam<Container> {};

// The host process dies (SIGKILL) once 5 s of media went through the plug-in, in the mode given.
void KillAfterFiveSeconds(const Container& container, const char* modeName) {
    TempDir dir;
    const std::string path = dir.File(std::string("cut.") + container.ext);
    std::vector<HostStream> streams = HdStreams();  // encoded before the fork, once
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        ModeEnvironment mode(modeName);
        HostMuxer host;
        if (!RegisterAndOpen(host, streams, container, path)) _exit(3);
        WriteUntil(host, streams, 5 * kSecond);
        char done = 1;
        if (write(ready[1], &done, 1) != 1) _exit(4);
        for (;;) pause();  // killed here, with the muxer open
    }
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    const bool wrote = poll(&wait, 1, 120000) == 1;
    char done = 0;
    const bool signalled = wrote && read(ready[0], &done, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(signalled) << "the writer did not get through 5 s of media (exit " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status));
    ExpectPlayableCut(path);
}

TEST_P(CrashSafeCut, KilledAfterFiveSecondsPlaysFourSeconds) { KillAfterFiveSeconds(GetParam(), "crash-safe"); }

// Hybrid records as crash-safe does: a kill keeps every whole fragment (MKV: every cluster).
TEST_P(CrashSafeCut, HybridKilledAfterFiveSecondsPlaysFourSeconds) { KillAfterFiveSeconds(GetParam(), "hybrid"); }

// The disk fills after about 5 s of media; the host goes on and closes normally.
void DiskFullAfterFiveSeconds(const Container& container, const char* modeName) {
    TempDir dir;
    const std::string disk = dir.File("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    std::vector<HostStream> streams = HdStreams();
    long long bytes = 0;  // what 5 s of media take
    for (const HostStream& s : streams)
        for (const HostFrame& f : s.frames)
            if (f.pts < 5 * kSecond) bytes += (long long)f.payload.size();
    const std::string size = "size=" + std::to_string(bytes / 1024 + 64) + "k";
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk case needs root and mount rights";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string path = disk + "/full." + container.ext;
    {
        ModeEnvironment mode(modeName);
        HostMuxer host;
        ASSERT_TRUE(RegisterAndOpen(host, streams, container, path));
        WriteUntil(host, streams, 8 * kSecond);
        host.Close();
    }
    long long refused = 0;  // the disk did fill: some frames were not taken
    for (const HostStream& s : streams) refused += std::count(s.results.begin(), s.results.end(), 0);
    EXPECT_GT(refused, 0);
    ExpectPlayableCut(path);
}

TEST_P(CrashSafeCut, DiskFullAfterFiveSecondsPlaysFourSeconds) { DiskFullAfterFiveSeconds(GetParam(), "crash-safe"); }

// A hybrid file whose disk filled is not rewritten at the close: it stays the crash-safe file.
TEST_P(CrashSafeCut, HybridDiskFullAfterFiveSecondsPlaysFourSeconds) { DiskFullAfterFiveSeconds(GetParam(), "hybrid"); }

INSTANTIATE_TEST_SUITE_P(Containers, CrashSafeCut, ::testing::ValuesIn(kContainers), ContainerName);

std::string WriteSmallFile(const TempDir& dir, const Container& c, const char* mode, const char* options,
                           const std::string& name, std::vector<HostStream>* fed = nullptr) {
    ModeEnvironment env(mode, options);
    std::vector<HostStream> streams = {H264Stream(0, 24), AacStream(1, 48, true)};
    HostMuxer host;
    const std::string path = dir.File(name + "." + c.ext);
    Feed(host, streams, c.fourcc, path, 3);
    if (fed) *fed = streams;
    return path;
}

class ModeFiles : public ::testing::TestWithParam<Container> {};

// Every mode's closed file passes every reader and holds the standard file's packets exactly.
TEST_P(ModeFiles, EveryModeHoldsTheStandardPackets) {
    TempDir dir;
    const Container& c = GetParam();
    ReadFile standard = ReadBack(WriteSmallFile(dir, c, "standard", nullptr, "standard"));
    ASSERT_TRUE(standard.ok);
    ASSERT_FALSE(standard.packets.empty());
    for (const char* mode : {"crash-safe", "faststart", "hybrid"}) {
        SCOPED_TRACE(mode);
        std::vector<HostStream> fed;
        std::string path = WriteSmallFile(dir, c, mode, nullptr, mode, &fed);
        ExpectFile(path, c.fourcc, fed);
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        for (int s = 0; s < 2; ++s) {
            std::vector<ReadPacket> want = standard.PacketsOf(s), got = file.PacketsOf(s);
            ASSERT_EQ(got.size(), want.size()) << "stream " << s;
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(got[k].pts, want[k].pts) << "stream " << s << " packet " << k;
                EXPECT_EQ(got[k].dts, want[k].dts) << "stream " << s << " packet " << k;
                EXPECT_TRUE(got[k].data == want[k].data) << "stream " << s << " packet " << k;
            }
        }
    }
}

// Standard, unset, empty and unknown values write the same bytes. Matroska draws random
// segment and track UIDs (and their CRCs) in its header: from the first cluster on, every byte
// must match, and the header may differ only in those few bytes.
TEST_P(ModeFiles, StandardUnsetEmptyAndUnknownWriteTheSameBytes) {
    TempDir dir;
    const Container& c = GetParam();
    const std::string reference = Slurp(WriteSmallFile(dir, c, nullptr, nullptr, "unset"));
    ASSERT_FALSE(reference.empty());
    LogCapture log;
    for (const char* mode : {"standard", "", "Crash-Safe"}) {
        SCOPED_TRACE(std::string("mode '") + mode + "'");
        const std::string bytes = Slurp(WriteSmallFile(dir, c, mode, nullptr, "other"));
        ASSERT_EQ(bytes.size(), reference.size());
        if (std::string(c.ext) != "mkv") {
            EXPECT_TRUE(bytes == reference);
            continue;
        }
        const std::size_t cluster = reference.find("\x1F\x43\xB6\x75");
        ASSERT_NE(cluster, std::string::npos);
        EXPECT_EQ(bytes.compare(cluster, std::string::npos, reference, cluster, std::string::npos), 0);
        int differing = 0;
        for (std::size_t i = 0; i < cluster; ++i) differing += bytes[i] != reference[i];
        EXPECT_LE(differing, 64);
    }
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile unknown TOVAN_MSFF_MODE =Crash-Safe ,writing standard \n"));
    EXPECT_EQ(log.Count(std::wstring(L"MultiStreamFFMuxer::InitMediaFile write mode =standard ,format =") +
                        testing_support::Widen(std::string(c.ext) == "mkv" ? "matroska" : c.ext) + L" \n"),
              3);
}

INSTANTIATE_TEST_SUITE_P(Containers, ModeFiles, ::testing::ValuesIn(kContainers), ContainerName);

std::vector<std::string> MainBoxes(const std::string& path) {
    std::vector<std::string> boxes = TopLevelBoxes(Slurp(path)), main;
    for (const std::string& b : boxes)
        if (b == "ftyp" || b == "moov" || b == "mdat" || b == "moof") main.push_back(b);
    return main;
}

TEST(FastStart, MovAndMp4RunFtypMoovMdat) {
    TempDir dir;
    for (const Container& c : {kContainers[0], kContainers[1]}) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(MainBoxes(WriteSmallFile(dir, c, "faststart", nullptr, "fast")),
                  (std::vector<std::string>{"ftyp", "moov", "mdat"}));
        EXPECT_EQ(MainBoxes(WriteSmallFile(dir, c, "standard", nullptr, "plain")),
                  (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    }
}

TEST(FastStart, MatroskaCuesStandBeforeTheClusters) {
    TempDir dir;
    std::string info = RunCommand("mkvinfo '" + WriteSmallFile(dir, kContainers[2], "faststart", nullptr, "fast") + "'");
    std::size_t cues = info.find("|+ Cues"), cluster = info.find("|+ Cluster");
    ASSERT_NE(cues, std::string::npos) << info;
    ASSERT_NE(cluster, std::string::npos) << info;
    EXPECT_LT(cues, cluster);
}

TEST(CrashSafe, Mp4IsFragmentedBehindAFrontMoov) {
    TempDir dir;
    std::vector<std::string> boxes = MainBoxes(WriteSmallFile(dir, kContainers[0], "crash-safe", nullptr, "frag"));
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(boxes[2], "moof");  // a fragment at each of the clip's key frames
    EXPECT_GE(std::count(boxes.begin(), boxes.end(), "moof"), 2);
}

// Without video there are no key frames to cut at: a fragment (MP4) or cluster (MKV) every second.
TEST(CrashSafe, AudioOnlyFilesAreCutEverySecond) {
    static const EncodedStream audio = EncodeAac(150);  // 3.2 s
    TempDir dir;
    LogCapture log;
    for (const Container& c : {kContainers[0], kContainers[2]}) {
        SCOPED_TRACE(c.ext);
        for (const char* mode : {"crash-safe", "standard"}) {
            ModeEnvironment env(mode);
            std::vector<HostStream> streams = {AacStreamFrom(audio, 0, 150)};
            HostMuxer host;
            const std::string path = dir.File(std::string(mode) + "." + c.ext);
            Feed(host, streams, c.fourcc, path, 0);
            ExpectFile(path, c.fourcc, streams);
            const bool safe = std::string(mode) == "crash-safe";
            if (std::string(c.ext) == "mp4") {
                std::vector<std::string> boxes = MainBoxes(path);
                EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), safe ? 4 : 0);
            } else {
                std::string info = RunCommand("mkvinfo -v '" + path + "'");  // -v: every cluster
                int clusters = 0;
                for (std::size_t at = info.find("|+ Cluster"); at != std::string::npos; at = info.find("|+ Cluster", at + 1))
                    ++clusters;
                EXPECT_EQ(clusters, safe ? 4 : 1) << info;
            }
        }
    }
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile write mode =crash-safe ,format =mp4 \n"));
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile write mode =crash-safe ,format =matroska \n"));
}

// A strict reading of an ISO/QuickTime file: every box size exact within its parent (a size of 0
// only for the last top-level box), the box types seen at the top and inside the moov, and every
// sample the moov's tables index, which must lie inside an mdat's payload.
struct BoxWalk {
    std::string error;
    std::vector<std::string> top, inMoov;
    std::vector<std::size_t> samplesPerTrack;
};

uint64_t Be(const std::string& b, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(b[at + std::size_t(i)]);
    return v;
}

struct RawBox {
    std::string type;
    std::size_t at, header, size;  // size with the header
};

// The boxes of [from, to); false with *error when one does not fit exactly.
bool Boxes(const std::string& b, std::size_t from, std::size_t to, bool top, std::vector<RawBox>* out, std::string* error) {
    std::size_t at = from;
    while (at < to) {
        if (to - at < 8) return *error = "a cut box header at " + std::to_string(at), false;
        RawBox box{b.substr(at + 4, 4), at, 8, std::size_t(Be(b, at, 4))};
        if (box.size == 1) {
            if (to - at < 16) return *error = "a cut large size at " + std::to_string(at), false;
            box.size = std::size_t(Be(b, at + 8, 8));
            box.header = 16;
        } else if (box.size == 0) {
            if (!top) return *error = "a box of size 0 inside another at " + std::to_string(at), false;
            box.size = to - at;
        }
        if (box.size < box.header || box.size > to - at)
            return *error = box.type + " at " + std::to_string(at) + " does not fit its parent", false;
        out->push_back(box);
        at += box.size;
    }
    return true;
}

BoxWalk WalkStrictly(const std::string& b) {
    BoxWalk walk;
    std::vector<RawBox> top;
    if (!Boxes(b, 0, b.size(), true, &top, &walk.error)) return walk;
    std::vector<std::pair<std::size_t, std::size_t>> mdats;
    const RawBox* moov = nullptr;
    for (const RawBox& box : top) {
        walk.top.push_back(box.type);
        if (box.type == "mdat") mdats.push_back({box.at + box.header, box.at + box.size});
        if (box.type == "moov") moov = &box;
    }
    if (!moov) return walk;
    std::vector<RawBox> traks;
    // Containers down to the sample tables; every other box is a leaf here.
    std::function<bool(const RawBox&, std::vector<RawBox>*)> open = [&](const RawBox& parent, std::vector<RawBox>* leaves) {
        std::vector<RawBox> children;
        if (!Boxes(b, parent.at + parent.header, parent.at + parent.size, false, &children, &walk.error)) return false;
        for (const RawBox& c : children) {
            walk.inMoov.push_back(c.type);
            if (c.type == "trak") traks.push_back(c);
            if (c.type == "trak" || c.type == "mdia" || c.type == "minf" || c.type == "stbl" || c.type == "edts" ||
                c.type == "dinf" || c.type == "mvex" || c.type == "moov") {
                if (!open(c, leaves)) return false;
            } else {
                leaves->push_back(c);
            }
        }
        return true;
    };
    std::vector<RawBox> ignored;
    if (!open(*moov, &ignored)) return walk;
    for (const RawBox& trak : traks) {
        std::vector<RawBox> leaves;
        std::string error;
        open(trak, &leaves);
        const RawBox *stsz = nullptr, *stsc = nullptr, *stco = nullptr;
        for (const RawBox& l : leaves) {
            if (l.type == "stsz") stsz = &l;
            if (l.type == "stsc") stsc = &l;
            if (l.type == "stco" || l.type == "co64") stco = &l;
        }
        if (!stsz || !stsc || !stco) {
            walk.error = "a trak without its sample tables";
            return walk;
        }
        const std::size_t z = stsz->at + stsz->header, c = stsc->at + stsc->header, o = stco->at + stco->header;
        const uint64_t fixed = Be(b, z + 4, 4), count = Be(b, z + 8, 4), runs = Be(b, c + 4, 4), chunks = Be(b, o + 4, 4);
        const int width = stco->type == "co64" ? 8 : 4;
        if ((!fixed && 20 + 4 * count > stsz->size) || 16 + 12 * runs > stsc->size || 16 + width * chunks > stco->size) {
            walk.error = "a sample table longer than its box";
            return walk;
        }
        std::size_t sample = 0;
        for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
            uint64_t perChunk = 0;  // from the last run that starts at or before this chunk
            for (uint64_t r = 0; r < runs && Be(b, c + 8 + 12 * r, 4) <= chunk + 1; ++r) perChunk = Be(b, c + 12 + 12 * r, 4);
            uint64_t offset = Be(b, o + 8 + std::size_t(width) * chunk, width);
            for (uint64_t k = 0; k < perChunk; ++k, ++sample) {
                if (sample >= count) {
                    walk.error = "the chunks hold more samples than stsz";
                    return walk;
                }
                const uint64_t size = fixed ? fixed : Be(b, z + 12 + 4 * sample, 4);
                bool inside = false;
                for (const auto& m : mdats) inside |= offset >= m.first && offset + size <= m.second;
                if (!inside) {
                    walk.error = "sample " + std::to_string(sample) + " lies outside every mdat";
                    return walk;
                }
                offset += size;
            }
        }
        if (sample != count) {
            walk.error = "the chunks hold fewer samples than stsz";
            return walk;
        }
        walk.samplesPerTrack.push_back(sample);
    }
    return walk;
}

bool Has(const std::vector<std::string>& types, const char* type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Frames of one stream kind ("v" or "a") that ffmpeg decodes with -xerror; *status its exit status.
int DecodedFrames(const std::string& path, const char* kind, int* status) {
    std::istringstream lines(RunCommand("ffmpeg -nostdin -xerror -v error -i '" + path + "' -map 0:" + kind +
                                        ":0 -f framecrc -", status));
    int frames = 0;
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#') ++frames;
    return frames;
}

// Every frame of both streams decodes (ffmpeg -xerror) and ffprobe names both.
void ExpectEveryFrameDecodes(const std::string& path, const std::vector<HostStream>& streams) {
    int status = -1;
    EXPECT_EQ(DecodedFrames(path, "v", &status), int(streams[0].frames.size()));
    EXPECT_EQ(status, 0);
    int packets = 0;
    for (const HostFrame& f : streams[1].frames) packets += int(f.expected.size());
    EXPECT_EQ(DecodedFrames(path, "a", &status), packets);
    EXPECT_EQ(status, 0);
}

struct HybridFile {
    std::string path;
    std::vector<HostStream> streams;
};

HybridFile WriteHybrid(const TempDir& dir, const Container& c, const std::string& name, const char* mode = "hybrid") {
    ModeEnvironment env(mode);
    HybridFile file{dir.File(name + "." + c.ext), WebStreams()};
    HostMuxer host;
    Feed(host, file.streams, c.fourcc, file.path, 0);
    return file;
}

class HybridClose : public ::testing::TestWithParam<Container> {};

// A clean close leaves a regular file: ftyp, one mdat, one moov without mvex that indexes every
// sample inside the mdat; no fragment box is visible. Outside readers read it as such, every frame
// decodes, and the decoded frames and their times are those of the standard file.
TEST_P(HybridClose, CleanCloseLeavesARegularFile) {
    TempDir dir;
    const Container& c = GetParam();
    LogCapture log;
    HybridFile file = WriteHybrid(dir, c, "hybrid");
    HybridFile standard = WriteHybrid(dir, c, "standard", "standard");
    EXPECT_TRUE(log.Contains(std::wstring(L"MultiStreamFFMuxer::InitMediaFile write mode =hybrid ,format =") +
                             testing_support::Widen(c.ext) + L" \n"));
    EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, "));

    BoxWalk walk = WalkStrictly(Slurp(file.path));
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    for (const char* hidden : {"moof", "mvex", "mfra", "sidx", "styp"}) {
        EXPECT_FALSE(Has(walk.top, hidden)) << hidden;
        EXPECT_FALSE(Has(walk.inMoov, hidden)) << hidden;
    }
    int packets = 0;
    for (const HostFrame& f : file.streams[1].frames) packets += int(f.expected.size());
    EXPECT_EQ(walk.samplesPerTrack, (std::vector<std::size_t>{file.streams[0].frames.size(), std::size_t(packets)}));

    ExpectFile(file.path, c.fourcc, file.streams);  // libavformat, ffprobe, ffmpeg, mediainfo, GStreamer
    ExpectEveryFrameDecodes(file.path, file.streams);
    // ffprobe takes the frame counts from the moov (a fragmented file's moov has none).
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=nb_frames -of csv=p=0 '" + file.path + "'"),
              std::to_string(file.streams[0].frames.size()) + "\n" + std::to_string(packets) + "\n");
    EXPECT_TRUE(GstreamerPlays(file.path, false, false));
    // mkvmerge reads every sample: its Matroska copy holds them all.
    int status = -1;
    std::string json = RunCommand("mkvmerge -J '" + file.path + "'", &status);
    EXPECT_EQ(status, 0) << json;
    EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec\": \"AVC/H.264/MPEG-4p10\""), std::string::npos) << json;
    const std::string copy = dir.File("copy.mkv");
    RunCommand("mkvmerge -q -o '" + copy + "' '" + file.path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(FfprobePacketCounts(copy, 2), (std::vector<int>{int(file.streams[0].frames.size()), packets}));
    // What a player shows: the same frames at the same times as the standard file.
    const std::string frames = RunCommand("ffmpeg -nostdin -v error -i '" + file.path + "' -f framemd5 -");
    EXPECT_EQ(frames, RunCommand("ffmpeg -nostdin -v error -i '" + standard.path + "' -f framemd5 -"));
    EXPECT_NE(frames.find("0,"), std::string::npos);
}

// The close stopped after each of its steps (as a kill there leaves it) still leaves a file
// that reads whole: the fragmented file, with the new index growing or complete behind it.
TEST_P(HybridClose, EveryStepOfTheCloseLeavesAReadableFile) {
    TempDir dir;
    const Container& c = GetParam();
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("stopped after step " + std::to_string(step));
        LogCapture log;
        setenv("TOVAN_MSFF_HYBRID_STOP", std::to_string(step).c_str(), 1);
        HybridFile file = WriteHybrid(dir, c, "step" + std::to_string(step));
        unsetenv("TOVAN_MSFF_HYBRID_STOP");
        EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::CloseMediaFile hybrid stopped after step " +
                                 std::to_wstring(step) + L" (TOVAN_MSFF_HYBRID_STOP) \n"));
        BoxWalk walk = WalkStrictly(Slurp(file.path));
        EXPECT_EQ(walk.error, "");
        EXPECT_EQ(std::count(walk.top.begin(), walk.top.end(), "moov"), 1);
        EXPECT_TRUE(Has(walk.top, "moof"));
        EXPECT_EQ(walk.top.back(), step == 1 ? "mfra" : "free");
        ExpectEveryFrameDecodes(file.path, file.streams);
        EXPECT_TRUE(GstreamerPlays(file.path, false, false));
    }
}

// Three streams, held until the extradata comes, with a language and subtitles (whose end
// sample the muxers add at their trailers): the regular file describes them as the standard one.
TEST_P(HybridClose, SubtitlesLanguagesAndHeldFramesAsInTheStandardFile) {
    TempDir dir;
    const Container& c = GetParam();
    std::string described[2];
    for (int k = 0; k < 2; ++k) {
        const char* mode = k == 0 ? "hybrid" : "standard";
        SCOPED_TRACE(mode);
        ModeEnvironment env(mode);
        LogCapture log;
        std::vector<HostStream> streams = {H264Stream(2, 24), AacStream(0, 48, true, L"eng"),
                                           SubtitleStream("mov_text", "MTEX", "mov_text", 1, {"First cue", "Second cue"})};
        streams[1].fileLanguage = "eng";
        const std::string path = dir.File(std::string(mode) + "." + c.ext);
        HostMuxer host;
        Feed(host, streams, c.fourcc, path, 10);
        host.Close();
        ExpectFile(path, c.fourcc, streams);
        described[k] = RunCommand("ffprobe -v error -show_entries stream=index,codec_name,nb_frames,start_time,duration:"
                                  "stream_tags=language -of compact '" + path + "'");
        if (k == 0) {
            EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, "));
            BoxWalk walk = WalkStrictly(Slurp(path));
            EXPECT_EQ(walk.error, "");
            EXPECT_EQ(walk.top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
            EXPECT_EQ(walk.samplesPerTrack.size(), 3u);
        }
    }
    EXPECT_EQ(described[0], described[1]);
}

// The integrator's movflags that shape the index (here metadata as mdta keys) reach the regular
// moov; those about fragments stay with the recording.
TEST_P(HybridClose, IntegratorFlagsShapeTheRegularIndex) {
    TempDir dir;
    const Container& c = GetParam();
    LogCapture log;
    const std::string path = WriteSmallFile(dir, c, "hybrid", "movflags=+use_metadata_tags+skip_trailer", "flags");
    EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, "));
    BoxWalk walk = WalkStrictly(Slurp(path));
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    const std::string bytes = Slurp(path);
    EXPECT_NE(bytes.find("mdta", bytes.rfind("moov")), std::string::npos);
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(QuickTime, HybridClose, ::testing::Values(kContainers[0], kContainers[1]), ContainerName);

// Only the muxer's own options are taken; generic and unknown ones are logged and left out.
TEST(FormatOptions, OnlyTheMuxersOwnOptionsApply) {
    TempDir dir;
    LogCapture log;
    const char* options = "movflags=+faststart:fflags=+bitexact:no_such_option=1:frag_duration=abc";
    std::string path = WriteSmallFile(dir, kContainers[0], nullptr, options, "options");
    EXPECT_EQ(MainBoxes(path), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile option movflags=+faststart \n"));
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile option fflags is not the mp4 muxer's own ,ignored \n"));
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile option no_such_option unknown to the mp4 muxer ,ignored \n"));
    EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::InitMediaFile option frag_duration=abc refused by the mp4 muxer ="));
    EXPECT_FALSE(log.ContainsPrefix(L"MultiStreamFFMuxer::WriteEncodePacket option "));  // nothing left unused
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
}

// The integrator's options come after the mode's: a flag adds to the mode's flags.
TEST(FormatOptions, FlagsAddToTheModesFlags) {
    TempDir dir;
    std::string path = WriteSmallFile(dir, kContainers[0], "crash-safe", "movflags=+skip_trailer", "both");
    std::vector<std::string> boxes = TopLevelBoxes(Slurp(path));
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "mfra"), boxes.end());  // skip_trailer took
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
}

TEST(FormatOptions, MalformedListIsIgnored) {
    TempDir dir;
    LogCapture log;
    std::string path = WriteSmallFile(dir, kContainers[0], nullptr, "movflags", "bad");
    EXPECT_TRUE(log.Contains(
        L"MultiStreamFFMuxer::InitMediaFile TOVAN_MSFF_FORMAT_OPTIONS not in key=value:key=value form ,ignored \n"));
    EXPECT_EQ(MainBoxes(path), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
}

// The page plays the clip muted and reports readyState and how far currentTime got.
const char* kPage = R"(<!doctype html><html><body><video id="v" src="/clip.mp4" muted autoplay playsinline></video>
<script>
const v = document.getElementById('v');
let start = -1;
function report(what) { fetch('/report?' + what).catch(() => {}); }
v.addEventListener('error', () => report('error=' + (v.error ? v.error.code : 0)));
v.addEventListener('playing', () => {
  start = v.currentTime;
  setTimeout(() => report('ready=' + v.readyState + '&start=' + start + '&now=' + v.currentTime), 1500);
});
v.play().catch(e => report('play=' + e.name));
</script></body></html>)";

// The faststart MP4 plays from HTTP in a browser; so do the closed crash-safe (fragmented) one
// and the hybrid one (regular).
TEST(FastStart, HeadlessChromiumPlaysTheMp4FromHttp) {
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (scripts/deps.sh installs it): browser playback not checked";
    const std::string noSandbox = NoSandboxReason(chromium);
    if (!noSandbox.empty() && geteuid() != 0)
        std::printf("note: Chromium runs without its sandbox: %s\n", noSandbox.c_str());
    TempDir dir;
    for (const char* mode : {"faststart", "crash-safe", "hybrid"}) {
        SCOPED_TRACE(mode);
        const std::string path = dir.File(std::string(mode) + ".mp4");
        {
            ModeEnvironment env(mode);
            std::vector<HostStream> streams = WebStreams();
            HostMuxer host;
            Feed(host, streams, "MSP4", path, 0);
        }
        std::vector<std::string> boxes = MainBoxes(path);
        ASSERT_GE(boxes.size(), 3u);
        if (std::string(mode) == "hybrid")
            EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
        else
            EXPECT_EQ(boxes[1], "moov");
        const std::string report = PlayInChromium(chromium, kPage, path, dir, mode, !noSandbox.empty());
        ASSERT_FALSE(report.empty()) << "the page reported nothing within " << PageWaitSeconds() << " s";
        int ready = 0;
        double start = 0, now = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "/report?ready=%d&start=%lf&now=%lf", &ready, &start, &now), 3) << report;
        EXPECT_EQ(ready, 4) << report;
        EXPECT_GT(now, start) << report;
    }
}

}  // namespace
