// The ProRes frame header as the bitstream layer reads it: size, interlacing and the aspect
// ratio code, which becomes a sample aspect ratio for the picture's own size.
#include <gtest/gtest.h>

#include <vector>

#include "bitstream/ProResHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame's first 28 bytes: frame size, 'icpf', a 20-byte header (width, height, flags byte 20,
// aspect/frame rate byte 21, colour bytes 22 to 24).
Bytes Frame(unsigned width, unsigned height, uint8_t flags, uint8_t aspectAndRate) {
    return {0x00, 0x00, 0x10, 0x00, 'i', 'c', 'p', 'f', 0x00, 0x14, 0x00, 0x00, 'a', 'p', 'l', '0',
            uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 8), uint8_t(height), flags, aspectAndRate,
            0x01, 0x01, 0x01, 0x00, 0x00, 0x00};
}

TEST(ProResHeader, SizeInterlacingAndAspect) {
    struct Case {
        const char* name;
        unsigned width, height;
        uint8_t flags, aspect;
        unsigned interlace, sarNum, sarDen;
    };
    const Case cases[] = {
        {"1440x1080 16:9 progressive", 1440, 1080, 0x80, 0x30, 0, 4, 3},
        {"1440x1080 16:9 top field first", 1440, 1080, 0x84, 0x33, 1, 4, 3},
        {"720x486 4:3 bottom field first", 720, 486, 0x88, 0x20, 2, 9, 10},
        {"1920x1080 square pixels", 1920, 1080, 0x80, 0x10, 0, 1, 1},
        {"aspect unknown", 1920, 1080, 0x80, 0x03, 0, 0, 0},
        {"reserved aspect code", 1920, 1080, 0x80, 0x70, 0, 0, 0},
        {"no size", 0, 1080, 0x80, 0x30, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = Frame(c.width, c.height, c.flags, c.aspect);
        prores::FrameHeader header;
        ASSERT_TRUE(prores::ParseFrameHeader(frame.data(), frame.size(), header));
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(header.interlaceMode, c.interlace);
        unsigned num = 99, den = 99;
        prores::SampleAspectRatio(header, num, den);
        EXPECT_EQ(num, c.sarNum);
        EXPECT_EQ(den, c.sarDen);
    }
}

TEST(ProResHeader, RefusesWhatIsNotAWholeHeader) {
    Bytes frame = Frame(1440, 1080, 0x80, 0x30);
    prores::FrameHeader header;
    EXPECT_FALSE(prores::ParseFrameHeader(nullptr, 0, header));
    EXPECT_FALSE(prores::ParseFrameHeader(frame.data(), 21, header)) << "ends inside the header";
    Bytes notProRes = frame;
    notProRes[4] = 'x';
    EXPECT_FALSE(prores::ParseFrameHeader(notProRes.data(), notProRes.size(), header));
    Bytes longHeader = frame;
    longHeader[9] = 0x40;  // a header of 64 bytes in a 28-byte buffer
    EXPECT_FALSE(prores::ParseFrameHeader(longHeader.data(), longHeader.size(), header));
    Bytes shortHeader = frame;
    shortHeader[9] = 0x08;  // too short to hold the fields read
    EXPECT_FALSE(prores::ParseFrameHeader(shortHeader.data(), shortHeader.size(), header));
}

}  // namespace
