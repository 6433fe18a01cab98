// The library as a host loads it: exported names, start-up and shut-down lines, the tables
// reached through dlopen.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "PluginHost.h"
#include "TestSupport.h"
#include "Validate.h"

using namespace e2e;

namespace {

// With a null buffer, __cxa_demangle allocates the result with malloc, so it is copied and then
// released with free, which also accepts null. Names that are not mangled, such as FormatArray,
// fail to demangle and come back unchanged.
std::string Demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    std::free(text);
    return out;
}

// rfind with position 0 tests for a prefix. The added "::" keeps out a longer class name that
// merely starts the same way. A free function taking a muxer argument does not match either, as
// its demangled text starts with its own name.
bool IsMuxerClassSymbol(const std::string& demangled) {
    for (const char* cls : {"MultiStreamFFMuxer", "MultiStreamFFBaseMuxer"}) {
        std::string c = cls;
        if (demangled.rfind(c + "::", 0) == 0) return true;
        for (const char* prefix : {"vtable for ", "typeinfo for ", "typeinfo name for "})
            if (demangled == prefix + c) return true;
    }
    return false;
}

struct FFmpegMessage {
    int level;
    std::string text;
};
// The messages are global because FFmpeg's log callback is a plain function with no parameter for
// user data.
std::vector<FFmpegMessage> g_ffmpegMessages;

// A host's own FFmpeg log callback: every message, whatever its level.
void CaptureFFmpegMessage(void*, int level, const char* fmt, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), fmt, args);
    g_ffmpegMessages.push_back({level, text});
}

}  // namespace

// Checks the export table in both directions. The required names are compared in mangled form,
// because that is the form a host has to look up. Class members are compared demangled, and extra
// ones are tolerated. Any other exported symbol fails the test.
TEST(Exports, ExactlyTheInterface) {
    const std::set<std::string> required = {
        "_Z26CreateMediaFileMultiStreamv",
        "_Z24AddStreamInfoMultiStreamPv14AV_STREAM_TYPEiiiR11EncodeParam",
        "_Z24InitMediaFileMultiStreamPvjPKw",
        "_Z27WriteEncodeFrameMultiStreamPviPK11MEDIA_FRAMEPi",
        "_Z25CloseMediaFileMultiStreamPv",
        "_Z25WriteExtraDataMultiStreamPviPhi",
        "GetFileMultiStreamFormats",
        "FormatArray",
        "FF_MSVideoEncoders",
        "FF_MSAudioEncoders",
        "FF_MSMOVSubpciEncoders",
        "FF_MSMKVSubpciEncoders",
        "FF_MSSubpciEncoders",
        "FFFormatList",
        "CodecArray",
        "av_log_level",
        "_Z17GetFFOutputFormatj",
        "_Z21CodecFourCC_2_CodecIDjP12EncMediaType",
        "_Z21set_video_codec_paramP14AVCodecContextPK10VideoParamPP12AVDictionary",
        "_Z21set_audio_codec_paramP14AVCodecContextPK10AudioParam",
        "_Z25kelvo_ass_subtitle_headerP14AVCodecContextPKciiiiiii",
        "_Z33kelvo_ass_subtitle_header_defaultP14AVCodecContext",
        "_Z8pcm_swapPhi",
        "_Z21av_log_user1_callbackPviPKcP13__va_list_tag",
        "_Z15ff_register_allv",
    };
    const std::set<std::string> members = {
        "MultiStreamFFMuxer::ParsePPSSPS(unsigned char*, int)",
        "MultiStreamFFMuxer::ReadyForH264ExtraMp4(AVCodecContext*)",
        "MultiStreamFFMuxer::FindStartCode(unsigned char*, int)",
        "MultiStreamFFMuxer::FindNextStartCodeEx(unsigned char*, unsigned char*, unsigned long&)",
        "MultiStreamFFMuxer::WriteH264PacketEx(MEDIA_FRAME const*)",
        "MultiStreamFFMuxer::WriteHEVCPacketEx(MEDIA_FRAME const*)",
        "MultiStreamFFMuxer::WriteVideoPacket(int, int, int, AVStream*, MEDIA_FRAME const*)",
        "MultiStreamFFMuxer::WriteAudioPacket(int, int, int, AVStream*, MEDIA_FRAME const*, int*)",
        "MultiStreamFFMuxer::WriteSubpicPacket(int, int, int, AVStream*, MEDIA_FRAME const*)",
        "MultiStreamFFMuxer::AddEncodeStreamInfo(AV_STREAM_TYPE, int, int, int, EncodeParam const&)",
        "MultiStreamFFMuxer::InitMediaFile(wchar_t const*, unsigned int, int)",
        "MultiStreamFFMuxer::CloseMediaFile()",
        "MultiStreamFFMuxer::WriteEncodePacket(int, MEDIA_FRAME const*, int*)",
        "MultiStreamFFMuxer::WritExtraData(int, unsigned char*, int)",
        "MultiStreamFFMuxer::MultiStreamFFMuxer()",
        "MultiStreamFFMuxer::~MultiStreamFFMuxer()",
        "vtable for MultiStreamFFMuxer",
    };
    int status = 0;
    // For a defined symbol nm prints address, type and name, which the loop below reads as three
    // words. Undefined symbols have no address and would shift that reading, hence --defined-only.
    std::string table = RunCommand(std::string("nm -D --defined-only '") + MSFF_PLUGIN_PATH + "'", &status);
    ASSERT_EQ(status, 0) << table;
    std::set<std::string> found, foundMembers;
    std::istringstream lines(table);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        std::string demangled = Demangle(name);
        if (required.count(name)) {
            found.insert(name);
        } else if (IsMuxerClassSymbol(demangled)) {
            // Constructors and destructors are exported under several mangled names that demangle
            // to the same text, and the set merges them.
            foundMembers.insert(demangled);
        } else {
            ADD_FAILURE() << "exported but not part of the interface: " << name << " (" << demangled << ")";
        }
    }
    EXPECT_EQ(found, required);
    for (const std::string& member : members) EXPECT_TRUE(foundMembers.count(member)) << member;
}

TEST(Startup, InitializerLineFirstFinalizerAtUnloadOrExit) {
    // Leak reports are off for the probe: after the unload, what the codec libraries allocated at
    // load time can no longer be attributed to them.
    const std::string probe = "ASAN_OPTIONS=detect_leaks=0 " + std::string(MSFF_BIN_DIR) + "/msff_load_probe '" +
                              MSFF_PLUGIN_PATH + "'";
    int status = 0;
    // The whole of stdout is compared, so stderr is discarded. In the unload run the finalizer
    // line must come before "unloaded", which shows that it runs during the unload and not at
    // process exit.
    std::string unload = RunCommand(probe + " unload 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(unload, "tovan_codecs initializer()\r\nloaded\nformats found\ntovan_codecs finalizer()\r\nunloaded\n");
    std::string atExit = RunCommand(probe + " exit 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(atExit, "tovan_codecs initializer()\r\nloaded\nformats found\ntovan_codecs finalizer()\r\n");
}

TEST(Startup, TablesThroughDlopen) {
    Plugin& plugin = Plugin::Get();
    ASSERT_TRUE(plugin.Loaded());
    const FILE_FORMAT_INFO* formats = plugin.Formats();
    // The accessor must return the exported array itself, not a copy, so the addresses are
    // compared.
    EXPECT_EQ(formats, plugin.Symbol("FormatArray"));
    const char* expected[] = {"MSOV", "MSP4", "MSKV", "ASS ", "SSA ", "SRT "};
    // The order of the table is part of the check, and all six entries must share one create
    // function and one init function.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(formats[i].dwFourCC, FourCC(expected[i]));
        EXPECT_EQ(formats[i].Funcs.pfnCreate, formats[0].Funcs.pfnCreate);
        EXPECT_EQ(reinterpret_cast<void*>(formats[i].Funcs.pfnInit),
                  plugin.Symbol("_Z24InitMediaFileMultiStreamPvjPKw"));
    }
    // The entry after the last format has FourCC 0, so a host can walk the table without knowing
    // its length. Adding a format means changing the loop bound and this index together.
    EXPECT_EQ(formats[6].dwFourCC, 0u);
}

// What FFmpeg says during an open reaches a host that installed a log callback: the output's
// description, and no warning about a header that is never written (the container check's).
TEST(FFmpegLog, AnOpenDescribesTheOutputAndWarnsOfNothing) {
    testing_support::TempDir dir;
    for (const char* container : {"MSP4", "MSOV", "MSKV"}) {
        HostMuxer host;
        auto video = testing_support::VideoParams(FourCC("H264"), 1920, 1080, 25, 8000000);
        auto audio = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
        host.Add(STREAM_TYPE_VIDEO, 0, *video);
        host.Add(STREAM_TYPE_AUDIO, 1, *audio);
        std::string path = dir.File(std::string("open.") + container);
        g_ffmpegMessages.clear();
        // The callback is global to the process, so it is installed for the open alone and the
        // default is restored before any check can fail.
        av_log_set_callback(CaptureFFmpegMessage);
        int opened = host.Open(container, path);
        av_log_set_callback(av_log_default_callback);
        EXPECT_EQ(opened, 1) << container;
        std::string said;
        for (const FFmpegMessage& m : g_ffmpegMessages) {
            // FFmpeg's levels grow as messages become less severe, so "greater than warning"
            // allows info and below and fails on warnings and errors.
            EXPECT_GT(m.level, AV_LOG_WARNING) << container << ": " << m.text;
            // FFmpeg may deliver one line in several calls, so the pieces are joined before
            // searching.
            said += m.text;
        }
        // The third character tells the containers apart: P in MSP4, O in MSOV, and otherwise
        // MSKV, which FFmpeg calls matroska.
        const char* name = container[2] == 'P' ? "mp4" : container[2] == 'O' ? "mov" : "matroska";
        EXPECT_NE(said.find(std::string("Output #0, ") + name + ", to '" + path + "':"), std::string::npos) << said;
        EXPECT_NE(said.find("Stream #0:0"), std::string::npos) << said;
        EXPECT_NE(said.find("Stream #0:1"), std::string::npos) << said;
    }
}
