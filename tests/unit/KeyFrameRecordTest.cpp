// Parameter sets taken from a key frame: each unit as the stream carries it, without the zero
// byte that belongs to the next unit's four-byte start code, whatever mix of three- and
// four-byte start codes the frame uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "muxer/KeyFrameRecord.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The units of an Annex B buffer, each without its start code.
std::vector<Bytes> Units(const Bytes& annexB) {
    std::vector<Bytes> units;
    std::size_t i = 0, start = std::string::npos;
    while (i + 3 <= annexB.size()) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                if (end > start && annexB[end - 1] == 0) --end;  // a four-byte code's first zero
                units.emplace_back(annexB.begin() + long(start), annexB.begin() + long(end));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string::npos) units.emplace_back(annexB.begin() + long(start), annexB.end());
    return units;
}

Bytes Join(const std::vector<std::pair<Bytes, int>>& units) {
    Bytes out;
    for (const auto& [unit, codeSize] : units) {
        if (codeSize == 4) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// x264's SPS and PPS of a 192x108 High-profile stream, and the start of an IDR slice.
const Bytes kSps = {0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x43, 0x0f, 0xfb, 0x84, 0x00, 0x00, 0x03, 0x00,
                    0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x50, 0xa6, 0x58};
const Bytes kPps = {0x68, 0xea, 0xe3, 0xcb, 0x22, 0xc0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x3f, 0xf2, 0x7a, 0x10};
// x265's VPS, SPS and PPS of a 320x240 Main stream, and the start of an IDR slice.
const Bytes kVps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
                    0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3c, 0x95, 0x90, 0x09};
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08, 0x00, 0x00, 0x03,
                        0x00, 0x00, 0x3c, 0x90, 0x01, 0x41, 0x01, 0xe2, 0xcb, 0x2b, 0x22, 0x52, 0x61, 0x78,
                        0x0b, 0x70, 0x20, 0x20, 0x00, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x06, 0x42};
const Bytes kHevcPps = {0x44, 0x01, 0xc0, 0x73, 0x18, 0x30, 0x18, 0x90};
const Bytes kHevcIdr = {0x26, 0x01, 0xaf, 0x1d, 0x80, 0x7f, 0x12, 0x34};

TEST(KeyFrameRecord, SetsKeepNoZeroOfTheNextStartCode) {
    struct Case {
        const char* name;
        AVCodecID codec;
        std::vector<std::pair<Bytes, int>> frame;  // units and their start codes' sizes
        std::vector<Bytes> sets;
    };
    const Case cases[] = {
        {"H.264, four-byte codes", AV_CODEC_ID_H264, {{kSps, 4}, {kPps, 4}, {kIdr, 4}}, {kSps, kPps}},
        {"H.264, sets behind four-byte codes, slice behind a three-byte code", AV_CODEC_ID_H264,
         {{kSps, 4}, {kPps, 4}, {kIdr, 3}}, {kSps, kPps}},
        {"H.264, three-byte codes", AV_CODEC_ID_H264, {{kSps, 3}, {kPps, 3}, {kIdr, 3}}, {kSps, kPps}},
        {"HEVC, four-byte codes", AV_CODEC_ID_HEVC, {{kVps, 4}, {kHevcSps, 4}, {kHevcPps, 4}, {kHevcIdr, 4}},
         {kVps, kHevcSps, kHevcPps}},
        {"HEVC, sets behind four-byte codes, slice behind a three-byte code", AV_CODEC_ID_HEVC,
         {{kVps, 4}, {kHevcSps, 4}, {kHevcPps, 4}, {kHevcIdr, 3}}, {kVps, kHevcSps, kHevcPps}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = Join(c.frame);
        Bytes record = ExtractKeyFrameRecord(c.codec, frame.data(), int(frame.size()));
        EXPECT_EQ(Units(record), c.sets);
        ASSERT_FALSE(record.empty());
        EXPECT_NE(record.back(), 0) << "the record ends in a zero byte";
    }
}

}  // namespace
