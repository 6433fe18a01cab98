/*
 * Opens the plug-in's shared library, takes its format table and answers lookups in it. Load has
 * to succeed before FindFormat can match, since the table pointer is null until then. Formats and
 * codec lists are plain arrays ended by an entry whose FourCC is zero, and the small text helpers
 * convert between those codes, wide strings and ordinary strings.
 */
#include "PluginApi.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace msmux {

// The first character lands in the lowest byte: "AAC " gives 0x20434141. The uint8_t casts keep a
// character above 0x7F from spreading its sign bit over the other bytes. The code must have four
// readable characters, so short names are padded with spaces.
uint32_t FourCC(const char* code) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

std::string FourCCText(uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) text.push_back(char(fourcc >> (8 * i) & 0xFF));
    return text;
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 0x80 ? char(*text) : '?');
    return out;
}

namespace {

std::string ExecutableDir() {
    char path[PATH_MAX];
    // readlink adds no terminator, hence the byte held back for it. Where the link cannot be read,
    // the search falls back to the current folder.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string full(path);
    std::size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

#if defined(__APPLE__)
constexpr const char* kPluginFile = "libtovan_msffcodec.dylib";
#else
constexpr const char* kPluginFile = "libtovan_msffcodec.so";
#endif

}  // namespace

bool PluginLibrary::Load(const std::string& path, std::string& error) {
    std::vector<std::string> candidates;
    if (!path.empty()) {
        candidates.push_back(path);
    } else {
        std::string dir = ExecutableDir();
        candidates.push_back(dir + "/" + kPluginFile);                          // build tree
        candidates.push_back(dir + "/../lib/tovan_msffcodec/" + kPluginFile);   // installed layout
    }
    for (const std::string& candidate : candidates) {
        // A candidate that cannot be read is passed over, but one that is readable and fails to
        // load ends the search, so that its dlerror text is what the user sees.
        if (access(candidate.c_str(), R_OK) != 0) continue;
        m_lib = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_lib) {
            error = dlerror();
            return false;
        }
        m_path = candidate;
        break;
    }
    if (!m_lib) {
        error = "plug-in not found (looked for " + candidates[0] + ")";
        return false;
    }
    using GetFormats = const FILE_FORMAT_INFO* (*)();
    auto get = reinterpret_cast<GetFormats>(dlsym(m_lib, "GetFileMultiStreamFormats"));
    if (!get || !(m_formats = get())) {
        error = "the plug-in has no GetFileMultiStreamFormats";
        return false;
    }
    return true;
}

PluginLibrary::~PluginLibrary() {
    if (m_lib) dlclose(m_lib);
}

const FILE_FORMAT_INFO* PluginLibrary::FindFormat(const std::string& name) const {
    // Both sides are lowered and the dot is supplied, so "MKV" and ".mkv" both look for ".mkv";
    // the first match in table order wins.
    std::string wanted = Lower(name);
    if (!wanted.empty() && wanted[0] != '.') wanted = "." + wanted;
    for (const FILE_FORMAT_INFO* f = m_formats; f && f->dwFourCC; ++f)
        if (Lower(Narrow(f->szExtension)) == wanted) return f;
    return nullptr;
}

bool Accepts(const ENCODER_ENTRY* list, uint32_t fourcc) {
    for (; list && list->dwFourCC; ++list)
        if (list->dwFourCC == fourcc) return true;
    return false;
}

}  // namespace msmux
