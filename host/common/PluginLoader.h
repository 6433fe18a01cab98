// The plug-in as a host reaches it: dlopen, GetFileMultiStreamFormats, a format's function table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FormatTable.h"

namespace hostkit {

// The plug-in's file name on this platform.
const char* PluginFileName();
// The folder of the running executable ("." when it cannot be found).
std::string ExecutableDir();

class PluginLibrary {
public:
    PluginLibrary() = default;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;
    ~PluginLibrary();

    // Loads the first candidate that exists and loads; otherwise error names every candidate
    // and why it failed. With quietStdout the plug-in's start-up and unload lines go to standard
    // error instead of standard output.
    bool Load(const std::vector<std::string>& candidates, std::string& error, bool quietStdout = false);
    bool Load(const std::string& path, std::string& error) { return Load(std::vector<std::string>{path}, error); }

    bool Loaded() const { return m_lib && m_formats; }
    // Keeps the library loaded after this object is gone (a process-wide instance whose
    // destructor runs at exit, when leak checkers still need the plug-in's symbols).
    void StayLoaded() { m_stay = true; }
    const FILE_FORMAT_INFO* Formats() const { return m_formats; }
    // The format whose extension (".mkv") or short name without the dot ("mkv") matches,
    // case-insensitively.
    const FILE_FORMAT_INFO* FindFormat(const std::string& name) const;
    // The exported container table (FourCC -> FFmpeg muxer name and MIME type), or null.
    const FF_FORMAT_ENTRY* ContainerTable() const;
    // The row of the container table for a container FourCC, or null.
    const FF_FORMAT_ENTRY* ContainerRow(uint32_t fourcc) const;
    void* Symbol(const char* name) const;
    const std::string& Path() const { return m_path; }

private:
    void* m_lib = nullptr;
    const FILE_FORMAT_INFO* m_formats = nullptr;
    std::string m_path;
    bool m_quietStdout = false;
    bool m_stay = false;
};

// Whether an accepted-codec list holds a FourCC.
bool Accepts(const ENCODER_ENTRY* list, uint32_t fourcc);

}  // namespace hostkit
