// The plug-in as msmux reaches it: dlopen, GetFileMultiStreamFormats, a format's function table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FormatTable.h"

namespace msmux {

uint32_t FourCC(const char* code);
std::string FourCCText(uint32_t fourcc);
std::string Narrow(const wchar_t* text);

class PluginLibrary {
public:
    // Loads the plug-in from path, or next to the executable when path is empty.
    bool Load(const std::string& path, std::string& error);
    ~PluginLibrary();

    const FILE_FORMAT_INFO* Formats() const { return m_formats; }
    // The format whose extension (".mkv") or short name ("mkv") matches, case-insensitively.
    const FILE_FORMAT_INFO* FindFormat(const std::string& name) const;
    const std::string& Path() const { return m_path; }

private:
    void* m_lib = nullptr;
    const FILE_FORMAT_INFO* m_formats = nullptr;
    std::string m_path;
};

// Whether an accepted-codec list holds a FourCC.
bool Accepts(const ENCODER_ENTRY* list, uint32_t fourcc);

}  // namespace msmux
