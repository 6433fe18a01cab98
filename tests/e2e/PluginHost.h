// A host as the plug-in sees one: the library is loaded with dlopen, the format table is read
// through GetFileMultiStreamFormats, and every call goes through a format's function table.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FormatTable.h"
#include "HostRecords.h"

namespace e2e {

inline uint32_t FourCC(const char* code) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

class Plugin {
public:
    static Plugin& Get() {
        static Plugin plugin;
        return plugin;
    }
    const FILE_FORMAT_INFO* Formats() const { return m_formats; }
    const MULTISTREAM_FUNCS& Funcs() const { return m_formats[0].Funcs; }
    void* Symbol(const char* name) const { return dlsym(m_lib, name); }
    bool Loaded() const { return m_lib && m_formats; }

private:
    Plugin() {
        m_lib = dlopen(MSFF_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!m_lib) return;
        using GetFormats = const FILE_FORMAT_INFO* (*)();
        auto get = reinterpret_cast<GetFormats>(dlsym(m_lib, "GetFileMultiStreamFormats"));
        if (get) m_formats = get();
    }
    void* m_lib = nullptr;
    const FILE_FORMAT_INFO* m_formats = nullptr;
};

// One muxer driven through the function table; closes itself if the test did not.
class HostMuxer {
public:
    HostMuxer() : m_funcs(Plugin::Get().Funcs()), m_handle(m_funcs.pfnCreate()) {}
    ~HostMuxer() { Close(); }
    HostMuxer(const HostMuxer&) = delete;
    HostMuxer& operator=(const HostMuxer&) = delete;

    int Add(AV_STREAM_TYPE kind, int outIndex, EncodeParam& param, int inIndex = 0) {
        return m_funcs.pfnAddStreamInfo(m_handle, kind, 0, inIndex, outIndex, param);
    }
    int Open(const char* fourcc, const std::string& path) {
        std::wstring wide(path.begin(), path.end());
        return m_funcs.pfnInit(m_handle, FourCC(fourcc), wide.c_str());
    }
    int OpenWide(uint32_t fourcc, const wchar_t* path) { return m_funcs.pfnInit(m_handle, fourcc, path); }
    void ExtraData(int outIndex, std::vector<uint8_t> bytes) {
        m_funcs.pfnWriteExtraData(m_handle, outIndex, bytes.empty() ? nullptr : bytes.data(), int(bytes.size()));
    }
    int Frame(int outIndex, const MEDIA_FRAME& frame, int* sizes = nullptr) {
        return m_funcs.pfnWriteEncodeFrame(m_handle, outIndex, &frame, sizes);
    }
    void Close() {
        if (m_handle) m_funcs.pfnClose(m_handle);
        m_handle = nullptr;
    }
    void* Handle() const { return m_handle; }

private:
    MULTISTREAM_FUNCS m_funcs;
    void* m_handle;
};

}  // namespace e2e
