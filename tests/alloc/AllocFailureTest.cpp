// Every step is whole: the k-th allocation of the open, the header step, a frame, the drain and
// the close fails, for every k the step makes, in a session driven through the entry points of
// the built plug-in (dlopen) with real encoder output. None may crash, leak, or leave a file that
// is reported as good (no line said anything failed) but does not hold every frame that was
// reported as taken.
//
// The allocation functions of the C library are replaced in this executable, so every
// allocation of the process (plug-in, FFmpeg, the C++ library) passes through them; the
// sanitizer builds, whose runtime replaces them itself, leave this test out. Each k runs in a
// child process, so that a crash is seen as one and one case cannot disturb the next.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <vector>

#include "Encoders.h"
#include "FormatTable.h"
#include "FourCC.h"
#include "HostRecords.h"
#include "PluginLoader.h"
#include "Validate.h"

// --- The allocator: counts, fails the k-th call once, and tracks what is live ------------------

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Armed: allocations are counted, and the one numbered g_failAt fails.
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_failAt{0};
// Tracking: allocations are entered in a table until they are freed.
std::atomic<bool> g_tracking{false};
thread_local int t_untracked = 0;

constexpr std::size_t kSlots = std::size_t(1) << 20;
uintptr_t g_live[kSlots];
std::atomic<long> g_liveCount{0};

std::size_t Slot(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 44; }

void Track(void* p) {
    if (!p || !g_tracking.load(std::memory_order_relaxed) || t_untracked) return;
    auto key = reinterpret_cast<uintptr_t>(p);
    for (std::size_t i = Slot(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        if (g_live[i] == 0 || g_live[i] == 1) {  // empty or deleted
            g_live[i] = key;
            g_liveCount++;
            return;
        }
    }
}

void Untrack(void* p) {
    if (!p || g_liveCount.load(std::memory_order_relaxed) == 0) return;
    auto key = reinterpret_cast<uintptr_t>(p);
    for (std::size_t i = Slot(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
        if (g_live[i] == key) {
            g_live[i] = 1;
            g_liveCount--;
            return;
        }
        if (g_live[i] == 0) return;
    }
}

// MSFF_ALLOC_TEST_TRACE set: the stack of each failed allocation goes to standard error.
bool g_trace = false;
// The stack of the allocation that failed (backtrace is loaded before any allocation is armed).
void* g_failFrames[48];
int g_failDepth = 0;

bool ShouldFail() {
    if (!g_armed.load(std::memory_order_relaxed) || t_untracked) return false;
    if (++g_count != g_failAt.load(std::memory_order_relaxed)) return false;
    ++t_untracked;
    g_failDepth = backtrace(g_failFrames, 48);
    if (g_trace) backtrace_symbols_fd(g_failFrames, g_failDepth, 2);
    --t_untracked;
    return true;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    if (ShouldFail()) return nullptr;
    void* p = __libc_malloc(size);
    Track(p);
    return p;
}
__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
    if (ShouldFail()) return nullptr;
    void* p = __libc_calloc(count, size);
    Track(p);
    return p;
}
__attribute__((visibility("default"))) void* realloc(void* old, std::size_t size) {
    if (ShouldFail()) return nullptr;
    void* p = __libc_realloc(old, size);
    if (p || size == 0) Untrack(old);
    Track(p);
    return p;
}
__attribute__((visibility("default"))) void free(void* p) {
    Untrack(p);
    __libc_free(p);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (ShouldFail()) return 12;  // ENOMEM
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;
    Track(p);
    *out = p;
    return 0;
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (ShouldFail()) return nullptr;
    void* p = __libc_memalign(alignment, size);
    Track(p);
    return p;
}
__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
    if (ShouldFail()) return nullptr;
    void* p = __libc_memalign(alignment, size);
    Track(p);
    return p;
}
}

// --- The session ------------------------------------------------------------------------------

namespace {

using Bytes = std::vector<uint8_t>;

// The step whose allocations fail.
enum class Step { Open, Header, Frame, Drain, Close };
const char* Name(Step step) {
    switch (step) {
    case Step::Open: return "open";
    case Step::Header: return "header step";
    case Step::Frame: return "frame";
    case Step::Drain: return "drain";
    case Step::Close: return "close";
    }
    return "";
}

struct Input {
    std::vector<Bytes> video;
    std::vector<bool> key;
    std::vector<int64_t> pts, dts;
    std::vector<Bytes> audio;
    Bytes videoExtra, audioExtra;
};

const Input& TheInput() {
    static const Input input = [] {
        Input in;
        e2e::EncodedStream v = e2e::EncodeVideo("libx264", 160, 120, 25, 12, 0);
        for (const e2e::EncodedPacket& p : v.packets) {
            in.video.push_back(p.data);
            in.key.push_back(p.key);
            in.pts.push_back(p.pts * 400000);
            in.dts.push_back(p.dts * 400000);
        }
        in.videoExtra = e2e::HostExtraData(v.extradata);
        e2e::EncodedStream a = e2e::EncodeAac(12);
        for (const e2e::EncodedPacket& p : a.packets) in.audio.push_back(p.data);
        in.audioExtra = {0, 0, 0, 0};
        in.audioExtra.insert(in.audioExtra.end(), a.extradata.begin(), a.extradata.end());
        return in;
    }();
    return input;
}

const MULTISTREAM_FUNCS& Funcs() {
    static hostkit::PluginLibrary library;
    static bool loaded = [] {
        std::string error;
        const char* path = std::getenv("MSFF_ALLOC_TEST_PLUGIN");  // to measure another build
        bool ok = library.Load(path && *path ? path : MSFF_PLUGIN_PATH, error);
        library.StayLoaded();
        return ok;
    }();
    (void)loaded;
    return library.Formats()[0].Funcs;
}

// Lines that say something was not written: a file after any of them is not reported as good.
bool SaysFailure(const wchar_t* line) {
    for (const wchar_t* word : {L"out of memory", L"failed", L"Failed", L"refused", L"dropped", L"error", L"not open",
                                L"can't", L"Could not", L"not usable"})
        if (std::wcsstr(line, word)) return true;
    return false;
}
bool g_failureSaid = false;
int g_stepFailures = 0;  // lines saying the header step failed

}  // namespace

// The host's logging library, as this host provides it: the plug-in's lines are read for what
// they say failed, and nothing is allocated (so an injected failure never lands in the logger,
// which is the host's, not the plug-in's). These definitions take the place of the stand-in's.
#define MSFF_TEST_EXPORT __attribute__((visibility("default")))
extern "C" MSFF_TEST_EXPORT void KelvoLog(const wchar_t* text) {
    if (text && SaysFailure(text)) g_failureSaid = true;
}
extern "C" MSFF_TEST_EXPORT void KelvoLogEx(const wchar_t* format, ...) {
    if (format && SaysFailure(format)) g_failureSaid = true;
    if (format && std::wcsstr(format, L"out of memory in the header step")) ++g_stepFailures;
}

namespace {

struct Outcome {
    int videoTaken = 0, audioTaken = 0;
    int takenAfterFailedStep = 0;  // frames taken after the header step said it failed
};

void Arm(Step step, Step now, long failAt) {
    if (step != now) return;
    g_failAt = failAt;
    g_armed = true;
}
void Disarm() { g_armed = false; }

// One session: video (H.264) and audio (AAC) in container, every call made whatever the earlier
// ones returned. The step's allocations are counted (failAt 0: none fails).
Outcome Session(const char* container, const std::string& path, Step step, long failAt) {
    const Input& in = TheInput();
    const MULTISTREAM_FUNCS& f = Funcs();
    Outcome out;
    g_count = 0;  // the step's allocations, over every call it is armed for
    void* h = f.pfnCreate();
    std::vector<uint8_t> paramBytes(sizeof(EncodeParam), 0);
    auto* param = reinterpret_cast<EncodeParam*>(paramBytes.data());
    param->Video.dwFourCC = hostkit::FourCC("H264");
    param->Video.nWidth = 160;
    param->Video.nHeight = 120;
    param->Video.dFrameRate = 25;
    param->Video.nBitrate = 500000;
    f.pfnAddStreamInfo(h, STREAM_TYPE_VIDEO, 0, 0, 0, *param);
    std::memset(paramBytes.data(), 0, paramBytes.size());
    param->Audio.dwFourCC = hostkit::FourCC("AAC ");
    param->Audio.nSampleRate = 48000;
    param->Audio.nChannels = 2;
    param->Audio.nBitrate = 128000;
    f.pfnAddStreamInfo(h, STREAM_TYPE_AUDIO, 0, 1, 1, *param);
    std::wstring wide(path.begin(), path.end());
    Arm(step, Step::Open, failAt);
    f.pfnInit(h, hostkit::FourCC(container), wide.c_str());
    Disarm();
    Bytes audioExtra = in.audioExtra;
    f.pfnWriteExtraData(h, 1, audioExtra.data(), int(audioExtra.size()));
    // Header step: the extradata is there before the first frame, nothing is held. Drain: it
    // comes after four frames of each stream were held.
    const std::size_t late = step == Step::Drain ? 4 : 0;
    auto giveVideoExtra = [&] {
        Bytes extra = in.videoExtra;
        f.pfnWriteExtraData(h, 0, extra.data(), int(extra.size()));
    };
    if (late == 0) giveVideoExtra();
    for (std::size_t i = 0; i < in.video.size(); ++i) {
        if (late && i == late) giveVideoExtra();
        // The call that writes the header: the first after which every stream has given a
        // frame and has its record, the audio frame of the first round when nothing is held
        // for the record, else the video frame that follows the late extradata (and drains).
        const bool trigger = late && i == late;
        Bytes video = in.video[i];
        MEDIA_FRAME m;
        std::memset(&m, 0, sizeof(m));
        m.pData = video.data();
        m.nDataSize = int(video.size());
        m.bKeyFrame = in.key[i];
        m.llPts = in.pts[i];
        m.llDts = in.dts[i];
        if (trigger) Arm(step, Step::Drain, failAt);
        if (i == 8) Arm(step, Step::Frame, failAt);
        const bool failedBefore = g_stepFailures > 0;
        const bool videoTaken = f.pfnWriteEncodeFrame(h, 0, &m, nullptr) > 0;
        out.videoTaken += videoTaken;
        out.takenAfterFailedStep += failedBefore && videoTaken;
        Disarm();
        if (i < in.audio.size()) {
            Bytes audio = in.audio[i];
            MEDIA_FRAME a;
            std::memset(&a, 0, sizeof(a));
            a.pAudioData = audio.data();
            a.nAudioSize = int(audio.size());
            a.llPts = a.llDts = int64_t(i) * 213333;
            a.nDuration = 213333;
            if (i == 9) Arm(step, Step::Frame, failAt);
            if (!late && i == 0) Arm(step, Step::Header, failAt);
            const bool failedBefore = g_stepFailures > 0;
            const bool audioTaken = f.pfnWriteEncodeFrame(h, 1, &a, nullptr) > 0;
            out.audioTaken += audioTaken;
            out.takenAfterFailedStep += failedBefore && audioTaken;
            Disarm();
        }
    }
    Arm(step, Step::Close, failAt);
    f.pfnClose(h);
    Disarm();
    return out;
}

// Allocations the step makes when none fails.
long CountAllocations(const char* container, const std::string& path, Step step) {
    g_failAt = -1;
    Session(container, path, step, -1);
    std::remove(path.c_str());
    return g_count.load();
}

// Child: the session with allocation failAt failing. Exit code 0 when whole, 1 on a leak, 2 on
// a file reported as good that does not hold what was taken.
int RunChild(const char* container, const std::string& path, Step step, long failAt) {
    g_failureSaid = false;
    g_stepFailures = 0;
    g_liveCount = 0;
    std::memset(g_live, 0, sizeof(g_live));
    g_tracking = true;
    Outcome out = Session(container, path, step, failAt);
    g_tracking = false;
    const long leaked = g_liveCount.load();
    if (leaked > 0) {
        std::fprintf(stderr, "%s, %s, allocation %ld: %ld allocations not released\n", container, Name(step), failAt,
                     leaked);
        return 1;
    }
    // A header step that failed is one line, and nothing is taken after it.
    if (g_stepFailures > 1 || out.takenAfterFailedStep > 0) {
        std::fprintf(stderr, "%s, %s, allocation %ld: %d lines for the failed step, %d frames taken after it\n",
                     container, Name(step), failAt, g_stepFailures, out.takenAfterFailedStep);
        return 3;
    }
    if (!g_failureSaid) {
        e2e::ReadFile file = e2e::ReadBack(path);
        const bool whole = file.ok && file.streams.size() == 2 &&
                           int(file.PacketsOf(0).size()) == out.videoTaken &&
                           int(file.PacketsOf(1).size()) == out.audioTaken;
        if (!whole) {
            std::fprintf(stderr, "%s, %s, allocation %ld: file reported as good holds %zu/%zu of %d/%d frames\n",
                         container, Name(step), failAt, file.PacketsOf(0).size(), file.PacketsOf(1).size(),
                         out.videoTaken, out.audioTaken);
            return 2;
        }
    }
    return 0;
}

// --- The one crash inside FFmpeg that is allowed --------------------------------------------
//
// FFmpeg 9's MP4 muxer sets a track's sample-entry count to 1 in its init before it allocates
// the track's table of sample-entry records; when that allocation fails, the init returns
// ENOMEM and avformat_init_output calls the muxer's deinit, which frees "each" of the count's
// records through the table it never got: av_freep(&NULL[0]), a read of address 0 (movenc.c,
// mov_init and mov_free). Nothing outside libavformat takes part, and nothing a caller does can
// avoid it. A crash is taken for that one only when all of it is so: the read is of the first
// page, in av_freep, called by a libavformat function without an exported name, called by
// avformat_init_output; and the allocation that failed was libavutil's, for a libavformat
// function without an exported name, called by avformat_init_output.
constexpr int kFfmpegMovInitCrash = 4;  // the child's exit code for it
bool g_mp4 = false;                      // the child's session writes MP4

struct Frame {
    const char* library = "";
    const char* name = "";  // "" for a function the library does not export
};
Frame Describe(void* address) {
    Frame f;
    Dl_info info;
    // A return address is one past its call: look up the call itself.
    if (dladdr(static_cast<char*>(address) - 1, &info) == 0) return f;
    f.library = info.dli_fname ? info.dli_fname : "";
    f.name = info.dli_sname ? info.dli_sname : "";
    return f;
}
bool In(const Frame& f, const char* library, const char* name) {
    return std::strstr(f.library, library) != nullptr && std::strcmp(f.name, name) == 0;
}

// frames holds `first` (from libavutil), directly followed by an unexported libavformat
// function, directly followed by avformat_init_output.
bool CalledFromMuxerInit(void* const* frames, int depth, std::initializer_list<const char*> first) {
    for (int i = 0; i + 2 < depth; ++i) {
        bool named = false;
        for (const char* name : first) named = named || In(Describe(frames[i]), "libavutil", name);
        if (named && In(Describe(frames[i + 1]), "libavformat", "") &&
            In(Describe(frames[i + 2]), "libavformat", "avformat_init_output"))
            return true;
    }
    return false;
}

void OnCrash(int sig, siginfo_t* info, void*) {
    void* frames[48];
    const int depth = backtrace(frames, 48);
    if (g_mp4 && sig == SIGSEGV && reinterpret_cast<uintptr_t>(info->si_addr) < 4096 &&
        CalledFromMuxerInit(frames, depth, {"av_freep"}) &&
        CalledFromMuxerInit(g_failFrames, g_failDepth, {"av_malloc", "av_mallocz", "av_calloc"}))
        _exit(kFfmpegMovInitCrash);
    signal(sig, SIG_DFL);  // any other crash stays a crash: it happens again, unhandled
}

void CatchTheMuxerInitCrash() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
}

struct Tally {
    int points = 0, crashes = 0, leaks = 0, badFiles = 0, notWhole = 0;
    int ffmpegMovInitCrashes = 0;  // the crash inside FFmpeg described above
};

Tally RunStep(const char* container, const std::string& folder, Step step) {
    Tally tally;
    const std::string path = folder + "/alloc." + (container[2] == 'K' ? "mkv" : "mp4");
    const long count = CountAllocations(container, path, step);
    for (long k = 1; k <= count + 1; ++k) {
        ++tally.points;
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            g_mp4 = container[2] == 'P';
            CatchTheMuxerInitCrash();
            _exit(RunChild(container, path, step, k));
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) {
            ++tally.crashes;
            std::fprintf(stderr, "%s, %s, allocation %ld: signal %d\n", container, Name(step), k, WTERMSIG(status));
        } else if (WEXITSTATUS(status) == 1) {
            ++tally.leaks;
        } else if (WEXITSTATUS(status) == 2) {
            ++tally.badFiles;
        } else if (WEXITSTATUS(status) == 3) {
            ++tally.notWhole;
        } else if (WEXITSTATUS(status) == kFfmpegMovInitCrash) {
            ++tally.ffmpegMovInitCrashes;
            std::fprintf(stderr, "%s, %s, allocation %ld: FFmpeg's MP4 muxer crashed cleaning up its failed init\n",
                         container, Name(step), k);
        } else if (WEXITSTATUS(status) != 0) {
            ++tally.crashes;  // the child did not finish its session
        }
        std::remove(path.c_str());
    }
    return tally;
}

}  // namespace

TEST(AllocationFailure, EveryStepFinishesOrFailsWhole) {
    g_trace = std::getenv("MSFF_ALLOC_TEST_TRACE") != nullptr;
    void* frames[4];
    backtrace(frames, 4);  // loads what backtrace needs before any allocation fails
    ASSERT_FALSE(TheInput().video.empty());
    ASSERT_NE(Funcs().pfnCreate, nullptr);
    char pattern[] = "/tmp/msff-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // One session first: what FFmpeg and the plug-in set up once per process is in place before
    // the children count what a session leaves behind.
    CountAllocations("MSP4", folder + "/warm.mp4", Step::Open);
    CountAllocations("MSKV", folder + "/warm.mkv", Step::Open);
    // MSFF_ALLOC_TEST_POINT="MSP4 header 215" runs that one session in this process, for a
    // debugger: a crash is then the debugger's to show.
    if (const char* point = std::getenv("MSFF_ALLOC_TEST_POINT")) {
        char container[8] = {}, step[16] = {};
        long k = 0;
        ASSERT_EQ(std::sscanf(point, "%7s %15s %ld", container, step, &k), 3) << "MSFF_ALLOC_TEST_POINT: " << point;
        const Step steps[] = {Step::Open, Step::Header, Step::Frame, Step::Drain, Step::Close};
        for (Step s : steps)
            if (std::strncmp(Name(s), step, std::strlen(step)) == 0) {
                const std::string path = folder + "/alloc." + (container[2] == 'K' ? "mkv" : "mp4");
                EXPECT_EQ(RunChild(container, path, s, k), 0);
            }
        return;
    }
    for (const char* container : {"MSP4", "MSKV"}) {
        for (Step step : {Step::Open, Step::Header, Step::Frame, Step::Drain, Step::Close}) {
            SCOPED_TRACE(std::string(container) + " " + Name(step));
            Tally t = RunStep(container, folder, step);
            std::printf("figure: %s, %s: %d injection points, %d crashes, %d leaks, %d files reported as good but short, "
                        "%d failed steps not whole, %d crashes of FFmpeg's MP4 muxer cleaning up its failed init\n",
                        container, Name(step), t.points, t.crashes, t.leaks, t.badFiles, t.notWhole,
                        t.ffmpegMovInitCrashes);
            EXPECT_EQ(t.notWhole, 0);
            EXPECT_GE(t.points, 1);  // k = 1 to the step's count, and one past it
            EXPECT_EQ(t.crashes, 0);
            EXPECT_EQ(t.leaks, 0);
            // That crash is one allocation per MP4 track the step's muxer init makes (two tracks).
            EXPECT_LE(t.ffmpegMovInitCrashes, 2);
            // FFmpeg 5.1's MP4 muxer ignores the failure of some of its sample-table writers in
            // the trailer (av_write_trailer then returns 0 over a moov without a stream's
            // tables); nothing outside FFmpeg can tell. Counted above, not held against the
            // plug-in.
            if (!(step == Step::Close && std::string(container) == "MSP4")) {
                EXPECT_EQ(t.badFiles, 0);
            }
        }
    }
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) {
    }
}
