// Helpers shared by the unit and end-to-end tests: log capture through the logging stand-in's
// sink, temporary folders, and host parameter records.
#pragma once

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "FormatTable.h"
#include "HostRecords.h"
#include "KelvoLog.h"

namespace testing_support {

// Collects log lines in order of arrival while the object lives. The destructor sets a null sink
// and does not put back an earlier one, so captures should not be nested.
class LogCapture {
public:
    // The members are built before this body runs, so a line that arrives at once finds the mutex
    // and vector ready.
    LogCapture() { KelvoLogSetSink(&LogCapture::Sink, this); }
    ~LogCapture() { KelvoLogSetSink(nullptr, nullptr); }
    // The sink holds this object's address, and a copy's destructor would remove the sink while
    // the original is still in use.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy made under the lock, so the searches below can walk it while further lines
    // arrive.
    std::vector<std::wstring> Lines() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }
    bool Contains(const std::wstring& line) const {
        for (const std::wstring& l : Lines())
            if (l == line) return true;
        return false;
    }
    bool ContainsPrefix(const std::wstring& prefix) const {
        // compare clamps the length to the line, so a line shorter than the prefix does not match.
        // An empty prefix matches as soon as one line exists.
        for (const std::wstring& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    int Count(const std::wstring& line) const {
        int n = 0;
        for (const std::wstring& l : Lines()) n += l == line;
        return n;
    }

private:
    // Static, because the sink is a plain function pointer; the object comes back through user.
    // The text is copied into the vector, and line must not be null.
    static void Sink(const wchar_t* line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_lines.emplace_back(line);
    }
    mutable std::mutex m_lock;
    std::vector<std::wstring> m_lines;
};

// A fresh folder under /tmp, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/msff-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "/tmp";
    }
    ~TempDir() {
        if (std::getenv("MSFF_KEEP_TMP")) return;  // keep the files for a look
        std::string command = "rm -rf '" + m_path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Widens char by char without decoding, so the text should be ASCII.
inline std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Zeroes the whole record, so fields a helper below does not set read as 0.
inline std::unique_ptr<EncodeParam> NewParam() {
    auto param = std::make_unique<EncodeParam>();
    std::memset(param.get(), 0, sizeof(EncodeParam));
    return param;
}

inline std::unique_ptr<EncodeParam> VideoParams(uint32_t fourcc, int width, int height, double fps, int bitrate) {
    auto param = NewParam();
    param->Video.dwFourCC = fourcc;
    param->Video.nWidth = width;
    param->Video.nHeight = height;
    param->Video.dFrameRate = fps;
    param->Video.nBitrate = bitrate;
    return param;
}

inline std::unique_ptr<EncodeParam> AudioParams(uint32_t fourcc, int rate, int channels, int bitrate,
                                                const wchar_t* language = L"", int vbr = 0) {
    auto param = NewParam();
    param->Audio.dwFourCC = fourcc;
    param->Audio.nSampleRate = rate;
    param->Audio.nChannels = channels;
    param->Audio.nBitrate = bitrate;
    param->Audio.bVariableBitrate = vbr;
    // Copies at most 15 characters. wcsncpy adds no terminator to a longer name, so the end has to
    // come from the zeroed record.
    std::wcsncpy(param->Audio.szLanguage, language, 15);
    return param;
}

inline std::unique_ptr<EncodeParam> SubtitleParams(uint32_t fourcc, const wchar_t* language = L"") {
    auto param = NewParam();
    param->Subpic.dwFourCC = fourcc;
    std::wcsncpy(param->Subpic.szLanguage, language, 15);
    return param;
}

// Reads the lowest byte first: 0x34363248 gives 0x48, 0x32, 0x36, 0x34, which is "H264".
inline std::string FourCCString(uint32_t fourcc) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = char(fourcc >> (8 * i) & 0xFF);
    return text;
}

}  // namespace testing_support
