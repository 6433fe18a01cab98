// A minimal host: loads the plug-in with dlopen, lists its formats, and writes a short Matroska
// file holding three SubRip cues.
//
//   minimal_host [OUTPUT.mkv] [PLUGIN]
//
// PLUGIN defaults to the path the build was given (with the CMakeLists.txt beside this file:
// the plug-in of the tovan_msffcodec package it was configured against). It needs only the
// installed headers and libdl: the plug-in is loaded, never linked.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include <tovan_msffcodec/FormatTable.h>
#include <tovan_msffcodec/HostRecords.h>
#include <tovan_msffcodec/KelvoLog.h>
#include <tovan_msffcodec/MsffVersion.h>

namespace {

std::string FourCCText(uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) text.push_back(char(fourcc >> (8 * i) & 0xFF));
    return text;
}

// The plug-in writes its diagnostics through the log library it imports (KelvoLog,
// KelvoLogEx). The stand-in installed beside it hands every rendered line to a sink.
void PrintLogLine(const wchar_t* line, void*) {
    std::fprintf(stderr, "log: %ls", line);
}

struct Cue {
    const char* text;
    int64_t startMs;
    int durationMs;
};

// One muxer per output file: create, add the streams, open, hand over the frames, close.
bool WriteCues(const FILE_FORMAT_INFO& format, const std::string& path) {
    const MULTISTREAM_FUNCS& funcs = format.Funcs;
    void* muxer = funcs.pfnCreate();

    auto param = std::make_unique<EncodeParam>();  // 72 KB: kept off the stack
    std::memset(param.get(), 0, sizeof(EncodeParam));
    param->Subpic.dwFourCC = MakeFourCC("SRT ");
    std::wcscpy(param->Subpic.szLanguage, L"eng");
    funcs.pfnAddStreamInfo(muxer, STREAM_TYPE_SUBPIC_INTERNAL, 0, 0, 0, *param);

    std::wstring widePath(path.begin(), path.end());  // the plug-in takes UTF-32 paths
    if (!funcs.pfnInit(muxer, format.dwFourCC, widePath.c_str())) {
        std::fprintf(stderr, "minimal_host: cannot open %s\n", path.c_str());
        funcs.pfnClose(muxer);
        return false;
    }

    const Cue cues[] = {{"Hello", 100, 900}, {"from a minimal host", 1100, 900}, {"Goodbye", 2100, 900}};
    bool allTaken = true;
    for (const Cue& cue : cues) {
        std::string text = cue.text;  // payloads must be writable
        MEDIA_FRAME frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.pData = reinterpret_cast<uint8_t*>(&text[0]);
        frame.nDataSize = int(text.size());
        frame.bKeyFrame = 1;
        frame.llPts = frame.llDts = cue.startMs * 10000;  // 100-ns units
        frame.nDurationMs = cue.durationMs;
        int taken = funcs.pfnWriteEncodeFrame(muxer, 0, &frame, nullptr);
        if (taken != frame.nDataSize) {
            std::fprintf(stderr, "minimal_host: cue \"%s\": %d of %d bytes taken\n", cue.text, taken, frame.nDataSize);
            allTaken = false;
        }
    }
    funcs.pfnClose(muxer);  // writes the trailer and destroys the muxer
    return allTaken;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string output = argc > 1 ? argv[1] : "minimal_host.mkv";
    const char* pluginPath = argc > 2 ? argv[2] : MSFF_PLUGIN_PATH;
    std::printf("minimal_host built against tovan_msffcodec %s\n", TOVAN_MSFF_VERSION);
    std::printf("plug-in %s\n", pluginPath);

    void* plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "minimal_host: %s\n", dlerror());
        return 1;
    }
    // Found in the log library the plug-in loaded; a host's own log library has no sink to set.
    auto setSink = reinterpret_cast<decltype(&KelvoLogSetSink)>(dlsym(plugin, "KelvoLogSetSink"));
    if (setSink) setSink(PrintLogLine, nullptr);

    auto getFormats = reinterpret_cast<decltype(&GetFileMultiStreamFormats)>(dlsym(plugin, "GetFileMultiStreamFormats"));
    if (!getFormats) {
        std::fprintf(stderr, "minimal_host: %s exports no GetFileMultiStreamFormats\n", pluginPath);
        return 1;
    }
    const FILE_FORMAT_INFO* matroska = nullptr;
    for (const FILE_FORMAT_INFO* format = getFormats(); format->dwFourCC; ++format) {
        std::printf("format [%s] %ls  %ls (%ls)\n", FourCCText(format->dwFourCC).c_str(), format->szExtension,
                    format->szShortName, format->szDescription);
        if (std::wcscmp(format->szExtension, L".mkv") == 0) matroska = format;
    }
    if (!matroska) {
        std::fprintf(stderr, "minimal_host: no .mkv format\n");
        return 1;
    }
    bool written = WriteCues(*matroska, output);
    if (written) std::printf("wrote %s\n", output.c_str());

    // The plug-in stays loaded until the process ends, as a host keeps its plug-ins: unloading
    // it would also unload the FFmpeg libraries it brought in, with their global state.
    return written ? 0 : 1;
}
