// The one walk of an audio size list: which packets lie in the payload, where, and what the
// writer takes of the frame (the holding path reports the same before the drain).
#include <gtest/gtest.h>

#include <vector>

#include "muxer/AudioPackets.h"

namespace {

struct Visited {
    int k;
    int64_t offset;
    int size;
    bool operator==(const Visited& o) const { return k == o.k && offset == o.offset && size == o.size; }
};

TEST(AudioPackets, OneWalkForTheWriterAndTheHold) {
    int slots[] = {3, 100, 0, 50};       // the empty packet keeps its slot
    int negative[] = {3, 60, -20, 40};   // a negative size does not move the offset
    int pastEnd[] = {2, 120, 120};       // the second packet passes the end of 150 bytes
    struct Case {
        const char* name;
        const int* sizes;
        std::vector<Visited> visited;
        int passed;
        int taken;
    };
    const Case cases[] = {
        {"no list: one packet of the whole payload", nullptr, {{0, 0, 150}}, -1, 150},
        {"slots", slots, {{0, 0, 100}, {2, 100, 50}}, -1, 150},
        {"negative size", negative, {{0, 0, 60}, {2, 60, 40}}, -1, 100},
        {"past the end", pastEnd, {{0, 0, 120}}, 1, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Visited> visited;
        const int passed = ForEachAudioPacket(c.sizes, 150, [&](int k, int64_t offset, int size) {
            visited.push_back({k, offset, size});
        });
        EXPECT_EQ(passed, c.passed);
        EXPECT_TRUE(visited == c.visited);
        EXPECT_EQ(AudioBytesInPayload(c.sizes, 150), c.taken);
    }
}

}  // namespace
