// Configuration records from the host's data: the SPS fields of the avcC trailer, the stored
// extradata layouts, and the fallback encoder for a stream nothing else describes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <vector>

#include "bitstream/H264Bitstream.h"
#include "bitstream/H264Sps.h"
#include "bitstream/StoredExtraData.h"
#include "muxer/MultiStreamFFMuxer.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an entry in the form CollectParameterSets stores: start code, then unit, with nSize
// covering both.
AVC_EXTRA_DATA Entry(const Bytes& nal) {
    AVC_EXTRA_DATA e;
    e.pData.reset(new uint8_t[nal.size() + 4]);
    // The explicit count of 4 is needed because the literal begins with zero bytes, which a string
    // copy would take for its end.
    std::memcpy(e.pData.get(), "\0\0\0\1", 4);
    std::memcpy(e.pData.get() + 4, nal.data(), nal.size());
    e.nSize = int(nal.size() + 4);
    return e;
}

Bytes Record(const Bytes& sps, const Bytes& pps) {
    std::vector<AVC_EXTRA_DATA> spsList, ppsList;
    spsList.push_back(Entry(sps));
    ppsList.push_back(Entry(pps));
    // The size must be asked for first with the same lists, as the writer is given only a pointer
    // and no capacity.
    Bytes out(h264::AvcCRecordSize(spsList, ppsList));
    h264::WriteAvcCRecord(spsList, ppsList, out.data());
    return out;
}

// Linux lists one directory entry per thread here. The loop counts "." and ".." too, so the result
// is two too high and only differences between calls mean anything.
int ThreadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dir && readdir(dir)) ++count;
    if (dir) closedir(dir);
    return count;
}

}  // namespace

// Of the profiles tested, the High ones add four bytes: 0xFC plus the chroma format, 0xF8 plus
// each bit depth above 8, and a count of 0. For 0xAC, bits 1 010 1 1 read as id 0, chroma 1 and
// depths 0 and 0, giving FD F8 F8 00. With 10-bit 4:2:2 the values are 2, 2 and 2, giving FE FA FA
// 00.
TEST(AvcCTrailer, FromTheSpsOfEachProfile) {
    struct Case {
        const char* name;
        Bytes sps;
        Bytes trailer;  // empty: the record ends after its PPS
    };
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    const Case cases[] = {
        {"Baseline: no trailer", {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50}, {}},
        {"Main: no trailer", {0x67, 0x4D, 0x40, 0x1E, 0xAC}, {}},
        {"High 4:2:0 8-bit", {0x67, 0x64, 0x00, 0x1F, 0xAC}, {0xFD, 0xF8, 0xF8, 0x00}},
        {"High 4:2:2 10-bit", {0x67, 0x7A, 0x00, 0x1F, 0xB6, 0xC0}, {0xFE, 0xFA, 0xFA, 0x00}},
        {"High 4:4:4 with separate planes", {0x67, 0xF4, 0x00, 0x1F, 0x91, 0x80}, {0xFF, 0xF8, 0xF8, 0x00}},
        {"an emulation-prevention byte is removed", {0x67, 0x64, 0x00, 0x00, 0x03, 0xAC}, {0xFD, 0xF8, 0xF8, 0x00}},
        {"an SPS that ends early keeps the plain record", {0x67, 0x64, 0x00, 0x1F}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = Record(c.sps, pps);
        // Seven fixed bytes plus a two-byte length before each set; whatever lies beyond this is
        // the trailer.
        std::size_t plain = 7 + 2 + c.sps.size() + 2 + pps.size();
        ASSERT_EQ(record.size(), plain + c.trailer.size());
        EXPECT_EQ(Bytes(record.begin() + long(plain), record.end()), c.trailer);
        EXPECT_EQ(record[1], c.sps[1]) << "profile";
    }
}

// Both layouts hold the same three units, and the little-endian lengths are as wide as start
// codes, so one expected result serves all inputs. Bytes before the first start code are dropped.
TEST(StoredExtraData, LayoutsBecomeParameterSets) {
    const Bytes annexB = {0, 0, 0, 1, 0x40, 0x01, 0xAA, 0, 0, 0, 1, 0x42, 0x01, 0xBB, 0, 0, 0, 1, 0x44, 0x01};
    const Bytes lengths = {3, 0, 0, 0, 0x40, 0x01, 0xAA, 3, 0, 0, 0, 0x42, 0x01, 0xBB, 2, 0, 0, 0, 0x44, 0x01};
    Bytes skipped = {9, 9, 9, 9};
    skipped.insert(skipped.end(), annexB.begin(), annexB.end());
    EXPECT_TRUE(stored::IsLengthPrefixedUnits(lengths.data(), lengths.size()));
    EXPECT_FALSE(stored::IsLengthPrefixedUnits(annexB.data(), annexB.size()));
    EXPECT_EQ(stored::ParameterSetsFromStored(lengths.data(), lengths.size()), annexB);
    EXPECT_EQ(stored::ParameterSetsFromStored(annexB.data(), annexB.size()), annexB);
    EXPECT_EQ(stored::ParameterSetsFromStored(skipped.data(), skipped.size()), annexB);
    EXPECT_TRUE(stored::HevcSetsComplete(annexB.data(), annexB.size()));
    // The first two units take 7 bytes each, so a length of 14 cuts the data just before the
    // third.
    EXPECT_FALSE(stored::HevcSetsComplete(annexB.data(), 14)) << "no PPS";

    struct Config {
        Bytes bytes;
        bool valid, sbr;
    };
    // The top five bits are the object type: 0x11 gives 2, 0x2B gives 5, which signals SBR, and
    // 0x00 gives 0, which is refused. A single byte is too short to hold a configuration.
    for (const Config& c : {Config{{0x11, 0x90}, true, false}, Config{{0x2B, 0x11, 0x88, 0x00}, true, true},
                            Config{{0x00, 0x00}, false, false}, Config{{0x16}, false, false},
                            Config{{0x16, 0x80}, false, false} /* frequency index 13 */}) {
        EXPECT_EQ(stored::IsAudioSpecificConfig(c.bytes.data(), c.bytes.size()), c.valid) << int(c.bytes[0]);
        EXPECT_EQ(stored::SignalsSbr(c.bytes.data(), c.bytes.size()), c.sbr) << int(c.bytes[0]);
    }
}

// HEVC whose stored extradata holds no parameter sets, and no key frame that carries them: the
// stand-in encoder's header is the fallback, logged, and x265 leaves no thread behind.
TEST(HeaderRecords, FallbackEncoderOnlyWhenNothingDescribesTheStream) {
    TempDir dir;
    LogCapture log;
    // Taken before the muxer exists, as the baseline for both later counts.
    const int threadsBefore = ThreadCount();
    {
        // The inner scope destroys this muxer before the final thread count, which would otherwise
        // include whatever it still held.
        MultiStreamFFMuxer m;
        auto p = VideoParams(MakeFourCC("HEVC"), 320, 240, 25, 1000000);
        m.AddEncodeStreamInfo(STREAM_TYPE_VIDEO, 0, 0, 0, *p);
        ASSERT_TRUE(m.InitMediaFile(Widen(dir.File("fallback.mp4")).c_str(), MakeFourCC("MSP4"), 1));
        EXPECT_FALSE(avcodec_is_open(m.m_vecStreams[0].pCodecCtx.get())) << "nothing opened at the open";
        Bytes garbage(12, 0x11);
        // Twelve bytes of 0x11 contain no start code, and read as a length they announce far more
        // than is there, so neither layout fits.
        m.WritExtraData(0, garbage.data(), int(garbage.size()));
        Bytes payload = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x11};
        MEDIA_FRAME frame{};
        frame.pData = payload.data();
        frame.nDataSize = int(payload.size());
        frame.bKeyFrame = 1;  // a key frame without parameter sets: nothing will describe the stream
        m.WriteEncodePacket(0, &frame, nullptr);
        EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::WriteEncodePacket no parameter sets from the host ,outStreamIndex =0 : "
                                 L"the encoder's header stands in \n"));
        // The encoder opens on the packet, not with the file: the same check was false right after
        // InitMediaFile.
        EXPECT_TRUE(avcodec_is_open(m.m_vecStreams[0].pCodecCtx.get()));
        EXPECT_GT(m.m_vecStreams[0].pCodecCtx->extradata_size, 0);
        EXPECT_LE(ThreadCount(), threadsBefore + 1) << "x265 runs without its thread pool";
        m.CloseMediaFile();
    }
    EXPECT_EQ(ThreadCount(), threadsBefore) << "no encoder thread left running";

    // With the host's parameter sets no encoder opens at all.
    MultiStreamFFMuxer m;
    auto p = VideoParams(MakeFourCC("HEVC"), 320, 240, 25, 1000000);
    m.AddEncodeStreamInfo(STREAM_TYPE_VIDEO, 0, 0, 0, *p);
    ASSERT_TRUE(m.InitMediaFile(Widen(dir.File("described.mkv")).c_str(), MakeFourCC("MSKV"), 1));
    Bytes sets = {3, 0, 0, 0, 0x40, 0x01, 0xAA, 3, 0, 0, 0, 0x42, 0x01, 0xBB, 2, 0, 0, 0, 0x44, 0x01};
    m.WritExtraData(0, sets.data(), int(sets.size()));
    Bytes payload = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x11};
    MEDIA_FRAME frame{};
    frame.pData = payload.data();
    frame.nDataSize = int(payload.size());
    frame.bKeyFrame = 1;
    m.WriteEncodePacket(0, &frame, nullptr);
    EXPECT_FALSE(avcodec_is_open(m.m_vecStreams[0].pCodecCtx.get()));
    // Three four-byte lengths turn into three four-byte start codes, so the 20 bytes given remain
    // 20 and the first unit's header is at index 4.
    ASSERT_EQ(m.m_vecStreams[0].pStream->codecpar->extradata_size, 20);
    EXPECT_EQ(m.m_vecStreams[0].pStream->codecpar->extradata[4], 0x40) << "the host's VPS first";
    m.CloseMediaFile();
}
