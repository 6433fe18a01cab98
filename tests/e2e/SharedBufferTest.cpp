// One host buffer handed to two muxers, as a host that records and streams at once does. An MKV
// muxer rewrites the buffer in place, so the muxer after it must write the 4-byte lengths as they
// are; an MP4 muxer rewrites the frame into its output as it reads it and leaves the buffer as
// the host gave it. 1080p frames from libx264, with and without access-unit delimiters, and with
// three-byte start codes (which no rewrite does in place).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Scenario.h"
#include "TestSupport.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;

const EncodedStream& Hd() {
    static const EncodedStream encoded = EncodeVideo("libx264", 1920, 1080, 25, 10, 2);
    return encoded;
}

struct SharedCase {
    const char* name;
    bool accessUnitDelimiters;
    bool threeByteCodes;
    bool mp4First;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

void Register(HostMuxer& muxer, const char* container, const std::string& path, const Bytes& hostExtra) {
    auto param = testing_support::NewParam();
    param->Video.dwFourCC = FourCC("H264");
    param->Video.nWidth = 1920;
    param->Video.nHeight = 1080;
    param->Video.dFrameRate = 25;
    param->Video.nBitrate = 8000000;
    ASSERT_EQ(muxer.Add(STREAM_TYPE_VIDEO, 0, *param), 1);
    ASSERT_EQ(muxer.Open(container, path), 1);
    muxer.ExtraData(0, hostExtra);
}

int DecodedFrames(const std::string& path) {
    return std::atoi(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                "-of csv=p=0 '" + path + "'").c_str());
}

class SharedBuffer : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedBuffer, BothFilesHoldAndDecodeEveryFrame) {
    const SharedCase& c = GetParam();
    const EncodedStream& encoded = Hd();
    ASSERT_FALSE(encoded.packets.empty());
    testing_support::TempDir dir;
    const std::string mp4 = dir.File("record.mp4"), mkv = dir.File("stream.mkv");
    HostMuxer first, second;
    const Bytes hostExtra = HostExtraData(encoded.extradata);
    Register(first, c.mp4First ? "MSP4" : "MSKV", c.mp4First ? mp4 : mkv, hostExtra);
    Register(second, c.mp4First ? "MSKV" : "MSP4", c.mp4First ? mkv : mp4, hostExtra);

    int64_t shift = 0;
    for (const EncodedPacket& p : encoded.packets) shift = std::max(shift, -p.dts);
    // An MKV muxer holds the frames before the stream's first frame on screen is known; a held
    // frame's result is the bytes it was handed.
    std::vector<int64_t> pts, dts;
    for (const EncodedPacket& p : encoded.packets) {
        pts.push_back((p.pts + shift) * 400000);
        dts.push_back((p.dts + shift) * 400000);
    }
    const std::vector<bool> held = HeldUntilTheStartIsKnown(pts, dts);
    std::vector<Bytes> expected;  // each frame as the container must hold it
    for (const EncodedPacket& p : encoded.packets) {
        const bool heldByMkv = held[expected.size()];
        std::vector<Bytes> units = SplitAnnexB(p.data);
        if (c.accessUnitDelimiters) units.insert(units.begin(), Bytes{0x09, 0xF0});
        Bytes buffer = JoinAnnexB(units, c.threeByteCodes);
        expected.push_back(JoinLengthPrefixed(units));
        MEDIA_FRAME frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.pData = buffer.data();
        frame.nDataSize = int(buffer.size());
        frame.bKeyFrame = p.key;
        frame.llPts = (p.pts + shift) * 400000;  // 1/25 s in 100 ns
        frame.llDts = (p.dts + shift) * 400000;
        // The same bytes, one muxer after the other.
        const Bytes given = buffer;
        EXPECT_EQ(first.Frame(0, frame), int(!c.mp4First && heldByMkv ? given.size() : expected.back().size()));
        if (c.mp4First) {
            EXPECT_EQ(buffer, given);
        } else if (!c.threeByteCodes) {
            EXPECT_EQ(buffer, expected.back());
        }
        EXPECT_EQ(second.Frame(0, frame), int(expected.back().size()));
    }
    first.Close();
    second.Close();

    for (const std::string& path : {mp4, mkv}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
        EXPECT_EQ(DecodedFrames(path), int(encoded.packets.size()));
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        std::vector<ReadPacket> packets = file.PacketsOf(0);
        ASSERT_EQ(packets.size(), expected.size());
        for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].data, expected[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedBuffer,
                         ::testing::Values(SharedCase{"FourByteCodes", false, false, false},
                                           SharedCase{"FourByteCodesWithDelimiters", true, false, false},
                                           SharedCase{"ThreeByteCodesWithDelimiters", true, true, false},
                                           SharedCase{"Mp4FirstLeavesTheBuffer", true, false, true}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.name); });

// The MKV muxer's first video frame held until the audio's first frame comes: the held frame
// leaves the host's buffer behind lengths as a written one does, so the MP4 muxer after it finds
// one form in every frame (before, the held frame's buffer stayed Annex B, the MP4 muxer took the
// stream for Annex B and wrote every later frame, handed over behind lengths, unreadable).
TEST(SharedBufferHeld, AHeldFrameLeavesTheBufferAsAWrittenOne) {
    static const EncodedStream encoded = EncodeVideo("libx264", 320, 240, 25, 10, 0);
    HostStream audio = AacStream(1, 4, false);
    testing_support::TempDir dir;
    const std::string mp4 = dir.File("record.mp4"), mkv = dir.File("stream.mkv");
    const Bytes hostExtra = HostExtraData(encoded.extradata);
    HostMuxer first, second;
    for (HostMuxer* m : {&first, &second}) {
        auto video = testing_support::VideoParams(FourCC("H264"), 320, 240, 25, 1000000);
        auto aac = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
        ASSERT_EQ(m->Add(STREAM_TYPE_VIDEO, 0, *video), 1);
        ASSERT_EQ(m->Add(STREAM_TYPE_AUDIO, 1, *aac), 1);
        ASSERT_EQ(m->Open(m == &first ? "MSKV" : "MSP4", m == &first ? mkv : mp4), 1);
        m->ExtraData(0, hostExtra);
    }
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < encoded.packets.size(); ++i) {
        const EncodedPacket& p = encoded.packets[i];
        std::vector<Bytes> units = SplitAnnexB(p.data);
        units.insert(units.begin(), Bytes{0x09, 0xF0});  // more than one unit a frame
        Bytes buffer = JoinAnnexB(units);
        expected.push_back(JoinLengthPrefixed(units));
        MEDIA_FRAME frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.pData = buffer.data();
        frame.nDataSize = int(buffer.size());
        frame.bKeyFrame = p.key;
        frame.llPts = frame.llDts = int64_t(i) * 400000;
        EXPECT_EQ(first.Frame(0, frame), int(buffer.size()));
        EXPECT_EQ(buffer, expected.back()) << "frame " << i << (i == 0 ? " (held)" : "");
        EXPECT_EQ(second.Frame(0, frame), int(expected.back().size()));
        if (i < audio.frames.size()) {  // the audio after the first video frame
            for (HostMuxer* m : {&first, &second}) {
                HostFrame copy = audio.frames[i];
                MEDIA_FRAME a = ToMediaFrame(copy, STREAM_TYPE_AUDIO);
                EXPECT_GT(m->Frame(1, a), 0);
            }
        }
    }
    first.Close();
    second.Close();
    for (const std::string& path : {mp4, mkv}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
        EXPECT_EQ(DecodedFrames(path), int(encoded.packets.size()));
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        std::vector<ReadPacket> packets = file.PacketsOf(0);
        ASSERT_EQ(packets.size(), expected.size());
        for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].data, expected[i]) << "frame " << i;
    }
}

}  // namespace
}  // namespace e2e
