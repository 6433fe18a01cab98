// A host as the plug-in sees one: the library is loaded with dlopen, the format table is read
// through GetFileMultiStreamFormats, and every call goes through a format's function table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FormatTable.h"
#include "FourCC.h"
#include "HostRecords.h"
#include "PluginLoader.h"

namespace e2e {

inline uint32_t FourCC(const char* code) {
    return hostkit::FourCC(code);
}

// The plug-in under test, loaded once from the build tree and kept loaded.
class Plugin {
public:
    static Plugin& Get() {
        static Plugin plugin;
        return plugin;
    }
    const FILE_FORMAT_INFO* Formats() const { return m_library.Formats(); }
    const MULTISTREAM_FUNCS& Funcs() const { return m_library.Formats()[0].Funcs; }
    void* Symbol(const char* name) const { return m_library.Symbol(name); }
    bool Loaded() const { return m_library.Loaded(); }

private:
    Plugin() {
        std::string error;
        m_library.Load(MSFF_PLUGIN_PATH, error);
        m_library.StayLoaded();
    }
    hostkit::PluginLibrary m_library;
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
