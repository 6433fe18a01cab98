// Where a video stream's presentation begins: settled by the frames in decode order once a decode
// time reaches the earliest presentation time seen, and after at most the reorder limit whatever
// the host's decode times say.
#include <gtest/gtest.h>

#include <vector>

#include "muxer/StreamStart.h"

namespace {

using hosttime::PresentationStart;

struct Frame {
    int64_t pts, dts;
};

TEST(PresentationStart, SettledByTheFramesInDecodeOrder) {
    constexpr int64_t f = 400000;  // one frame at 25 fps, in 100 ns
    struct Case {
        const char* name;
        std::vector<Frame> frames;  // in decode order
        std::size_t settledAfter;   // frames noted when it is first known
        int64_t earliest;
    };
    const Case cases[] = {
        {"no reordering", {{0, 0}, {f, f}}, 1, 0},
        {"B-frames after a key frame that is shown first", {{2 * f, 0}, {5 * f, f}, {3 * f, 2 * f}, {4 * f, 3 * f}}, 3, 2 * f},
        {"leading pictures of an open GOP", {{5 * f, 0}, {3 * f, f}, {2 * f, 2 * f}, {4 * f, 3 * f}, {8 * f, 4 * f}}, 3, 2 * f},
        {"times below zero", {{-5 * f, -8 * f}, {-7 * f, -7 * f}, {-6 * f, -6 * f}}, 2, -7 * f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentationStart start;
        int64_t earliest = 0;
        EXPECT_FALSE(start.Known());
        EXPECT_FALSE(start.Earliest(&earliest)) << "nothing noted";
        std::size_t settled = 0;
        for (std::size_t k = 0; k < c.frames.size(); ++k) {
            EXPECT_EQ(start.KnownWith(c.frames[k].pts, c.frames[k].dts), k + 1 >= c.settledAfter) << k;
            start.Note(c.frames[k].pts, c.frames[k].dts);
            if (!settled && start.Known()) settled = k + 1;
        }
        EXPECT_EQ(settled, c.settledAfter);
        ASSERT_TRUE(start.Earliest(&earliest));
        EXPECT_EQ(earliest, c.earliest);
        start.Reset();
        EXPECT_FALSE(start.Earliest(&earliest));
    }
}

// A host whose decode times never reach its presentation times (all 0, pts from 5 s) holds the
// stream back only for the frames a decoder may reorder.
TEST(PresentationStart, DecodeTimesThatNeverReachTheStartWaitOnlyForTheReorderLimit) {
    PresentationStart start;
    for (int k = 0; k < hosttime::kReorderLimit + 1; ++k) {
        EXPECT_FALSE(start.Known()) << k;
        start.Note(50000000 + k * 400000, 0);
    }
    EXPECT_TRUE(start.Known());
    for (int k = 0; k < 1000; ++k) start.Note(10, 0);  // the count stays bounded
    int64_t earliest = 0;
    ASSERT_TRUE(start.Earliest(&earliest));
    EXPECT_EQ(earliest, 10);
}

}  // namespace
