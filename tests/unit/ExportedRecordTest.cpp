// The first H.264 stream's parameter sets and avcC as the muxer's exported members show them
// after the header: the record the file carries, made once by the stream's description (the
// stored extradata is not parsed a second time into other sets).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "muxer/MultiStreamFFMuxer.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Seven leading bytes padded to 25. The filler is 0x80 with the position in it, from 0x87 to 0x98,
// so it adds no zero bytes that could be taken for part of a start code. The length of 25 comes
// back in the log line checked below.
const Bytes kSps = [] {
    Bytes sps = {0x67, 0x42, 0xC0, 0x0D, 0x95, 0xA0, 0x50};
    while (sps.size() < 25) sps.push_back(0x80 | uint8_t(sps.size()));
    return sps;
}();
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// Units behind 32-bit little-endian lengths, the host's layout.
Bytes Stored(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        const uint32_t n = uint32_t(u.size());
        // Lowest byte first: a unit of 25 bytes is preceded by 19 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes Stored(const AVC_EXTRA_DATA& entry) {
    return Bytes(entry.pData.get(), entry.pData.get() + entry.nSize);
}

// The codec record of the file's first stream as libavformat reads it back, or empty when the file
// does not open. The bytes are copied before the close, which frees the stream they belong to.
Bytes FileRecord(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return {};
    const AVCodecParameters* par = ctx->streams[0]->codecpar;
    Bytes record(par->extradata, par->extradata + par->extradata_size);
    avformat_close_input(&ctx);
    return record;
}

TEST(ExportedRecord, IsTheRecordTheFileCarries) {
    struct Case {
        const char* name;
        Bytes stored;
    };
    const Case cases[] = {
        {"SPS and PPS stored", Stored({kSps, kPps})},
        {"SPS only stored, the PPS from the key frame", Stored({kSps})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        const std::string path = dir.File("record.mkv");
        MultiStreamFFMuxer m;
        auto p = VideoParams(MakeFourCC("H264"), 320, 240, 25, 1000000);
        m.AddEncodeStreamInfo(STREAM_TYPE_VIDEO, 0, 0, 0, *p);
        ASSERT_TRUE(m.InitMediaFile(Widen(path).c_str(), MakeFourCC("MSKV"), 1));
        // The muxer takes a pointer to writable bytes, so it gets a copy and the table stays
        // constant.
        Bytes stored = c.stored;
        m.WritExtraData(0, stored.data(), int(stored.size()));
        // A key frame with start codes: the SPS, the PPS and then one slice. In the second case
        // this is the only place the PPS can come from.
        Bytes key = {0, 0, 0, 1};
        key.insert(key.end(), kSps.begin(), kSps.end());
        key.insert(key.end(), {0, 0, 0, 1});
        key.insert(key.end(), kPps.begin(), kPps.end());
        key.insert(key.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
        MEDIA_FRAME frame{};
        frame.pData = key.data();
        frame.nDataSize = int(key.size());
        frame.bKeyFrame = 1;
        EXPECT_GT(m.WriteEncodePacket(0, &frame, nullptr), 0);
        EXPECT_TRUE(log.Contains(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata   Paser nlen =25  \n"));
        EXPECT_TRUE(log.Contains(L" MultiStreamFFMuxer::WriteEncodePacket Set H264 Encoder Extradata \n"));
        // The SPS arrives twice, in the stored data and in the key frame, and must still be listed
        // once. The same holds for the PPS in the first case.
        ASSERT_EQ(m.m_vecSPS.size(), 1u);
        ASSERT_EQ(m.m_vecPPS.size(), 1u);
        // The exported sets carry a four-byte start code in front, not the length they were stored
        // with.
        Bytes sps = {0, 0, 0, 1}, pps = {0, 0, 0, 1};
        sps.insert(sps.end(), kSps.begin(), kSps.end());
        pps.insert(pps.end(), kPps.begin(), kPps.end());
        EXPECT_EQ(Stored(m.m_vecSPS[0]), sps);
        EXPECT_EQ(Stored(m.m_vecPPS[0]), pps);
        ASSERT_GT(m.m_nAvcCLen, 0);
        // Copied before the close, so the comparison does not depend on what the close does to the
        // members. The file is read only after the close has finished it.
        const Bytes exported(m.m_pAvcC.get(), m.m_pAvcC.get() + m.m_nAvcCLen);
        m.CloseMediaFile();
        EXPECT_EQ(exported, FileRecord(path)) << "the exported avcC is the file's";
    }
}

}  // namespace
