/*
 * Collects the plug-in's log lines that report lost output. The constructor registers Sink with
 * the object as its context, Sink trims and filters each line, and Failures hands out a copy of
 * what was kept. A mutex guards the list, because lines may arrive on another thread than the
 * reader's.
 */
#include "PluginLines.h"

#include <cwchar>

#include "Utf32.h"

namespace msmux {
namespace {

std::string Utf8(const wchar_t* text) {
    std::string out;
    hostkit::AppendUtf32AsUtf8(out, text, std::wcslen(text));
    return out;
}

std::string Trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::size_t start = line.find_first_not_of(' ');
    return start == std::string::npos ? "" : line.substr(start);
}

}  // namespace

bool IsWriteFailure(const std::string& line) {
    // Tested before the marks, so that a line holding both "ignored" and "write failed" does not
    // count as a failure.
    if (line.find("ignored") != std::string::npos) return false;  // an option left out, not a write
    for (const char* mark : {"av_write_frame failed", "av_write_trailer failed", "avio_closep failed", "output error",
                             "write_header failed", "can't create the file", "held frames not written",
                             "write failed", "cannot write"})
        if (line.find(mark) != std::string::npos) return true;
    return false;
}

PluginLines::PluginLines(const hostkit::PluginLibrary& plugin) {
    m_setSink = reinterpret_cast<SetSink>(plugin.Symbol("KelvoLogSetSink"));
    if (m_setSink) m_setSink(&PluginLines::Sink, this);
}

PluginLines::~PluginLines() {
    // Unregistered before the members are destroyed, as the sink holds a raw pointer to this
    // object.
    if (m_setSink) m_setSink(nullptr, nullptr);
}

std::vector<std::string> PluginLines::Failures() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failures;
}

void PluginLines::Sink(const wchar_t* line, void* self) {
    if (!line || !self) return;
    std::string text = Trimmed(Utf8(line));
    // Filtered before the lock is taken, so ordinary log lines do not contend for it.
    if (!IsWriteFailure(text)) return;
    auto* lines = static_cast<PluginLines*>(self);
    std::lock_guard<std::mutex> guard(lines->m_lock);
    lines->m_failures.push_back(text);
}

}  // namespace msmux
