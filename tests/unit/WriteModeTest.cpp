// The write mode's choice from the environment and the filter on the integrator's options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "muxer/WriteMode.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

TEST(WriteModeParse, ValuesAndUnknowns) {
    struct Case {
        const char* value;
        WriteMode mode;
        bool known;
    };
    // Unset and empty both count as known and mean standard. Other values must match exactly, case
    // and spaces included; a mismatch falls back to standard with known set to false.
    const Case cases[] = {
        {nullptr, WriteMode::Standard, true},      {"", WriteMode::Standard, true},
        {"standard", WriteMode::Standard, true},   {"crash-safe", WriteMode::CrashSafe, true},
        {"faststart", WriteMode::FastStart, true}, {"Faststart", WriteMode::Standard, false},
        {"crash_safe", WriteMode::Standard, false}, {" standard", WriteMode::Standard, false},
        {"hybrid", WriteMode::Hybrid, true},       {"Hybrid", WriteMode::Standard, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Starts as the opposite of what is expected, so the check passes only if ParseWriteMode
        // sets it.
        bool known = !c.known;
        EXPECT_EQ(ParseWriteMode(c.value, &known), c.mode);
        EXPECT_EQ(known, c.known);
    }
    EXPECT_STREQ(WriteModeName(WriteMode::Standard), "standard");
    EXPECT_STREQ(WriteModeName(WriteMode::CrashSafe), "crash-safe");
    EXPECT_STREQ(WriteModeName(WriteMode::FastStart), "faststart");
    EXPECT_STREQ(WriteModeName(WriteMode::Hybrid), "hybrid");
}

// Each key is checked against the Matroska muxer's own options, each value by the muxer.
TEST(WriteModeOptions, OnlyTheFormatsOwnOptionsAreTaken) {
    AVFormatContext* ctx = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&ctx, nullptr, "matroska", nullptr), 0);
    setenv("TOVAN_MSFF_MODE", "faststart", 1);
    // One option for each outcome: cluster_time_limit is taken, rw_timeout is unknown to the
    // muxer, avoid_negative_ts belongs to the general format context, and write_crc32 is the
    // muxer's own key with a value that is not a boolean.
    setenv("TOVAN_MSFF_FORMAT_OPTIONS", "cluster_time_limit=250:rw_timeout=5:avoid_negative_ts=1:write_crc32=maybe", 1);
    LogCapture log;
    WriteModeSettings settings;
    settings.Choose(ctx);
    // Cleared before any check, so later tests in this process do not inherit the mode or the
    // options.
    unsetenv("TOVAN_MSFF_MODE");
    unsetenv("TOVAN_MSFF_FORMAT_OPTIONS");
    avformat_free_context(ctx);
    EXPECT_EQ(settings.Mode(), WriteMode::FastStart);
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile write mode =faststart ,format =matroska \n"));
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile option cluster_time_limit=250 \n"));
    EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::InitMediaFile option rw_timeout unknown to the matroska muxer ,ignored \n"));
    EXPECT_TRUE(
        log.Contains(L"MultiStreamFFMuxer::InitMediaFile option avoid_negative_ts is not the matroska muxer's own ,ignored \n"));
    // Only the prefix is compared, because the text after the equals sign is the reason for the
    // refusal and is not fixed here.
    EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::InitMediaFile option write_crc32=maybe refused by the matroska muxer ="));
}

}  // namespace
