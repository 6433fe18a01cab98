// The stream set on its own: registration order, the open's sort, and the two lookups.
#include <gtest/gtest.h>

#include <vector>

#include "muxer/StreamSet.h"

namespace {

MUXER_STREAM Record(int outIndex, int inIndex) {
    MUXER_STREAM record;
    record.nOutStreamIndex = outIndex;
    record.nInStreamIndex = inIndex;
    return record;
}

std::vector<int> InIndexes(const StreamSet& set) {
    std::vector<int> out;
    for (const MUXER_STREAM& s : set.All()) out.push_back(s.nInStreamIndex);
    return out;
}

StreamSet SetOf(const std::vector<int>& outIndexes) {
    StreamSet set;
    for (std::size_t i = 0; i < outIndexes.size(); ++i) set.Add(Record(outIndexes[i], int(i)));
    return set;
}

TEST(StreamSet, KeepsRegistrationOrderUntilSorted) {
    StreamSet set = SetOf({3, 1, 2});
    EXPECT_EQ(InIndexes(set), (std::vector<int>{0, 1, 2}));
    set.SortByOutputIndex();
    EXPECT_EQ(InIndexes(set), (std::vector<int>{1, 2, 0}));
}

// The exchange sort hosts have always seen: records with equal indexes are never exchanged with
// each other, yet their order can change through a third.
TEST(StreamSet, SortIsTheExchangeSortHostsHaveSeen) {
    struct Case {
        std::vector<int> outIndexes;
        std::vector<int> sorted;  // input positions, in the sorted order
    };
    const Case cases[] = {
        {{2, 2, 1}, {2, 1, 0}},          // P(2), Q(2), R(1) ends R, Q, P
        {{1, 1, 1}, {0, 1, 2}},
        {{5, 4, 3, 2, 1}, {4, 3, 2, 1, 0}},
        {{0}, {0}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        StreamSet set = SetOf(c.outIndexes);
        set.SortByOutputIndex();
        EXPECT_EQ(InIndexes(set), c.sorted);
    }
}

TEST(StreamSet, FindByOutputIndexTakesTheFirstInRegistryOrder) {
    StreamSet set = SetOf({7, 4, 7});
    ASSERT_NE(set.Find(7), nullptr);
    EXPECT_EQ(set.Find(7)->nInStreamIndex, 0);
    EXPECT_EQ(set.Find(4)->nInStreamIndex, 1);
    EXPECT_EQ(set.Find(5), nullptr);
    set.SortByOutputIndex();  // 4, 7 (in 0), 7 (in 2): the lookup follows the current order
    EXPECT_EQ(set.Find(7), &set.All()[1]);
    EXPECT_EQ(set.Find(7)->nInStreamIndex, 0);
    EXPECT_EQ(StreamSet().Find(0), nullptr);
}

TEST(StreamSet, FindByFFmpegStreamNeverMatchesNull) {
    StreamSet set = SetOf({0, 1, 2});
    AVStream a{}, b{};
    set.All()[1].pStream = &a;
    set.All()[2].pStream = &b;
    EXPECT_EQ(set.FindOf(&a), &set.All()[1]);
    EXPECT_EQ(set.FindOf(&b), &set.All()[2]);
    EXPECT_EQ(set.FindOf(nullptr), nullptr);  // set[0] has no stream: not found by null
    AVStream other{};
    EXPECT_EQ(set.FindOf(&other), nullptr);
}

TEST(StreamSet, ClearReleasesHeldFramesOfEveryRecord) {
    StreamSet set = SetOf({0, 1});
    uint8_t* bytes = set.All()[0].heldBytes.Allocate(100);
    ASSERT_NE(bytes, nullptr);
    HeldFrame held;
    held.data = bytes;
    held.size = 100;
    set.All()[0].vecFrames.push_back(held);
    set.Clear();
    EXPECT_TRUE(set.All().empty());
    EXPECT_EQ(set.Find(0), nullptr);
}

}  // namespace
