/*
 * Creates, commits or removes the output file and turns stop signals into state that the rest of
 * the program polls. Create makes an empty file and registers its temporary name, Commit renames
 * it, and the destructor removes it when no commit succeeded. The registered name lives in globals
 * because a signal handler cannot reach the object, so it has to be set and cleared in step with
 * the file on disk.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace msmux {
namespace {

volatile sig_atomic_t g_signals = 0;
volatile sig_atomic_t g_fileSizeLimit = 0;
// The unfinished temporary file, for the second signal (unlink is async-signal-safe).
char g_pendingTemp[PATH_MAX] = {};
volatile sig_atomic_t g_havePendingTemp = 0;

// What the signals say; written by the main thread with the signals blocked.
char g_firstMessage[1024] = {};
char g_secondMessage[1024] = "msmux: stopped at once; nothing written\n";

void Say(const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = write(2, text, length);
        if (n <= 0) return;
        text += n;
        length -= std::size_t(n);
    }
}

void OnStop(int) {
    if (++g_signals < 2) {
        Say(g_firstMessage);
        return;
    }
    if (g_havePendingTemp) unlink(g_pendingTemp);
    Say(g_secondMessage);
    _exit(130);
}

void Keep(char (&buffer)[1024], const std::string& text) {
    std::size_t n = std::min(text.size(), sizeof(buffer) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

void OnFileSizeLimit(int) {
    g_fileSizeLimit = 1;
}

void SetPending(const std::string& path) {
    // The flag goes down before the buffer changes and up once the copy is complete, so a second
    // signal in between cannot unlink a half-written path. An empty or overlong path leaves
    // nothing registered.
    g_havePendingTemp = 0;
    if (path.empty() || path.size() >= sizeof(g_pendingTemp)) return;
    std::memcpy(g_pendingTemp, path.c_str(), path.size() + 1);
    g_havePendingTemp = 1;
}

std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    // A file that does not exist yet: resolve its folder.
    std::size_t slash = path.rfind('/');
    // realpath needs an existing path, so just the folder is resolved and the name put back:
    // "new.mkv" is looked up in ".", "/new.mkv" in "/".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (realpath(dir.empty() ? "/" : dir.c_str(), buffer)) return std::string(buffer) + "/" + name;
    return path;
}

std::string TempPathBeside(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // In the same folder, so that the rename in Commit stays on one file system: out/a.mkv in
    // process 42 becomes out/.a.mkv.msmux-42.part.
    return dir + "." + name + ".msmux-" + std::to_string(getpid()) + ".part";
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    return Resolved(a) == Resolved(b);
}

OutputFile::~OutputFile() {
    if (m_created && !m_committed && !m_direct) {
        unlink(m_temp.c_str());
        SetPending("");
    }
}

bool OutputFile::Create(std::string& error) {
    m_temp = m_direct ? "" : TempPathBeside(m_path);
    const std::string& path = WritePath();
    // O_EXCL makes an existing file of the temporary name an error; m_created then stays false and
    // the destructor leaves that file alone.
    int flags = O_WRONLY | O_CREAT | (m_direct ? O_TRUNC : O_EXCL);
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    close(fd);
    m_created = true;
    if (!m_direct) SetPending(m_temp);
    return true;
}

bool OutputFile::Commit(std::string& error) {
    if (m_direct) return m_committed = true;
    if (rename(m_temp.c_str(), m_path.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Cleared after the rename: a second signal in between tries to unlink a name that is already
    // gone, which does no harm.
    SetPending("");
    return m_committed = true;
}

void InstallSignalHandlers() {
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;  // no SA_RESTART: a blocking read of a live input returns at once
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction limit {};
    limit.sa_handler = OnFileSizeLimit;
    sigemptyset(&limit.sa_mask);
    limit.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &limit, nullptr);
}

void SetStopMessages(const std::string& first, const std::string& second) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    // Both signals stay blocked while the buffers are rewritten, so that OnStop cannot print a mix
    // of old and new text; the caller's own mask comes back afterwards.
    sigprocmask(SIG_BLOCK, &block, &old);
    Keep(g_firstMessage, first);
    Keep(g_secondMessage, second);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool StopRequested() {
    return g_signals > 0;
}

bool FileSizeLimitHit() {
    return g_fileSizeLimit != 0;
}

int InterruptCallback(void*) {
    return g_signals > 0;
}

}  // namespace msmux
