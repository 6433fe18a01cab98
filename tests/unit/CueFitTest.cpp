// A subtitle cue on the file's timeline: kept, clipped to zero, or refused as never shown.
#include <gtest/gtest.h>

#include <climits>

#include "muxer/CueFit.h"

namespace {

using hosttime::CueFit;

TEST(CueFit, ClippedToTheFilesZeroOrRefused) {
    struct Case {
        int64_t start;  // 100 ns
        int durationMs;
        CueFit fit;
        int clippedMs;
    };
    const Case cases[] = {
        {0, 250, CueFit::AsGiven, 0},
        {5000000, 250, CueFit::AsGiven, 0},
        {-1000000, 250, CueFit::Clipped, 150},       // -0.1 s for 250 ms: 150 ms from zero
        {-2495000, 250, CueFit::BeforeStart, 0},     // ends 0.5 ms after zero: no whole millisecond left
        {-10000000, 250, CueFit::BeforeStart, 0},    // ends at -0.75 s
        {-2500000, 250, CueFit::BeforeStart, 0},     // ends at zero exactly
        {-1, 0, CueFit::BeforeStart, 0},             // no duration
        {-1, -5, CueFit::BeforeStart, 0},            // a negative duration counts as none
        {INT64_MIN + 1, INT_MAX, CueFit::BeforeStart, 0},
        {-1, INT_MAX, CueFit::Clipped, INT_MAX - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        int clipped = -1;
        const CueFit fit = hosttime::FitCue(c.start, c.durationMs, &clipped);
        EXPECT_EQ(int(fit), int(c.fit));
        if (c.fit == CueFit::Clipped) {
            EXPECT_EQ(clipped, c.clippedMs);
        }
    }
}

}  // namespace
