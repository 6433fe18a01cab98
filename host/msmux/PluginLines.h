// The plug-in's own lines, caught through the logging library's sink while a file is written.
// A write that fails after its frame was taken (the output batches its writes, the close writes
// the index) shows only here: together with the finished file's index this tells msmux that
// the file is whole without reading it back.
#pragma once

#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "PluginLoader.h"

namespace msmux {

// Whether a plug-in line says that bytes did not reach the file (a failed write, trailer or
// close, a file that cannot be created, held frames left out).
bool IsWriteFailure(const std::string& line);

class PluginLines {
public:
    // Installs the sink of the logging library the plug-in imports (found through the plug-in:
    // its own dependency); without one, Failures() stays empty.
    explicit PluginLines(const hostkit::PluginLibrary& plugin);
    ~PluginLines();
    PluginLines(const PluginLines&) = delete;
    PluginLines& operator=(const PluginLines&) = delete;

    bool Watching() const { return m_setSink != nullptr; }
    // The write failures seen so far, in UTF-8 without the line end.
    std::vector<std::string> Failures() const;

private:
    static void Sink(const wchar_t* line, void* self);
    using SetSink = void (*)(void (*)(const wchar_t*, void*), void*);
    SetSink m_setSink = nullptr;
    mutable std::mutex m_lock;
    std::vector<std::string> m_failures;
};

}  // namespace msmux
