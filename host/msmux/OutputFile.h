// The output's safety: never the input, never an existing file unless asked, and written under a
// temporary name beside it so that a failed or interrupted run leaves nothing under its name.
// Also the signals that stop a run: the first one asks the pump to finish the file, the second
// ends the process at once.
#pragma once

#include <csignal>
#include <string>

namespace msmux {

enum class Overwrite { Refuse, Always, Never };  // default, -y, -n

// Whether a and b name the same file (same device and inode, or the same resolved path).
bool SameFile(const std::string& a, const std::string& b);

class OutputFile {
public:
    // direct: write under the final name (crash-safe recording keeps what a crash leaves).
    OutputFile(std::string path, bool direct) : m_path(std::move(path)), m_direct(direct) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the file the plug-in will write; false with the reason (strerror) in error.
    bool Create(std::string& error);
    // Where the plug-in writes.
    const std::string& WritePath() const { return m_direct ? m_path : m_temp; }
    // Moves the finished file under its name; false with the reason in error.
    bool Commit(std::string& error);
    // Whether a partial file is kept where the plug-in wrote it.
    bool KeepsPartial() const { return m_direct; }

private:
    std::string m_path;
    std::string m_temp;
    bool m_direct;
    bool m_created = false;
    bool m_committed = false;
};

// The first SIGINT or SIGTERM sets the stop flag and prints the first stop message; a second
// removes an unfinished temporary file, prints the second message (what is left) and exits with
// 130 at once. SIGXFSZ (file size limit) is noted instead of killing the process,
// so that the failed write shows as an error.
void InstallSignalHandlers();
// The lines the signals print from now on (each a whole line with its end; "" prints nothing).
void SetStopMessages(const std::string& first, const std::string& second);
bool StopRequested();
bool FileSizeLimitHit();
// For FFmpeg's interrupt callback: non-zero once a stop was asked.
int InterruptCallback(void*);

}  // namespace msmux
