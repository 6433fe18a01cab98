// The logging stand-in's rendering and the FFmpeg log relay.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/LogRelay.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

// Captures what is written to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_saved = dup(1);
        m_file = std::tmpfile();
        dup2(fileno(m_file), 1);
    }
    std::string Finish() {
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        std::string text;
        std::rewind(m_file);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), m_file)) > 0) text.append(buf, n);
        std::fclose(m_file);
        return text;
    }

private:
    int m_saved = -1;
    FILE* m_file = nullptr;
};

void Relay(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_log_user1_callback(nullptr, level, fmt, args);
    va_end(args);
}

}  // namespace

TEST(KelvoLogStandIn, RendersTheConversionsThePlugInUses) {
    LogCapture log;
    KelvoLogEx(L"n=%d s=%ls f=%0.6f S=%S c=%c%c\n", -42, L"wide", 29.97002997, "narrow \xC3\xA9", 'H', '2');
    KelvoLogEx(L"no conversion \n");
    KelvoLog(L"plain %d stays \n");
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Lines()[0], L"n=-42 s=wide f=29.970030 S=narrow \u00e9 c=H2\n");
    EXPECT_EQ(log.Lines()[1], L"no conversion \n");
    EXPECT_EQ(log.Lines()[2], L"plain %d stays \n");
}

TEST(KelvoLogStandIn, WritesToTheFileItIsGiven) {
    TempDir dir;
    std::string path = dir.File("log.txt");
    KelvoLogSetFile(path.c_str());
    KelvoLogEx(L"to the file %ls\n", L"\u20ac");
    KelvoLogSetFile(nullptr);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "to the file \xE2\x82\xAC\n");
}

TEST(LogRelay, ThresholdConsoleLineAndHostLine) {
    LogCapture log;
    ASSERT_EQ(av_log_level, AV_LOG_INFO);

    StdoutCapture out;
    Relay(AV_LOG_VERBOSE, "dropped %d\n", 1);
    Relay(AV_LOG_ERROR, "error %d\n", 16);
    std::string console = out.Finish();
    EXPECT_EQ(console, "tovan_msffcodec : info = error 16\n \n");
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"lossless info = error 16\n \n"}));

    log.Clear();
    av_log_level = -1;
    StdoutCapture silent;
    Relay(AV_LOG_PANIC, "panic\n");
    EXPECT_EQ(silent.Finish(), "");
    av_log_level = AV_LOG_DEBUG;
    StdoutCapture debug;
    Relay(AV_LOG_DEBUG, "debug\n");
    EXPECT_NE(debug.Finish().find("debug"), std::string::npos);
    av_log_level = AV_LOG_INFO;
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(LogRelay, LongLinesAreCutTo1023Characters) {
    LogCapture log;
    std::string longText(3000, 'x');
    StdoutCapture out;
    Relay(AV_LOG_WARNING, "%s", longText.c_str());
    std::string console = out.Finish();
    EXPECT_EQ(console, "tovan_msffcodec : info = " + std::string(1023, 'x') + " \n");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], L"lossless info = " + std::wstring(1023, L'x') + L" \n");
}
