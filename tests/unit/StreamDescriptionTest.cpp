// The facts a stream description decides once: the payload form from the first frame and the
// stored extradata's layout, what is kept of the host's parameters, and the byte helpers the
// forms need (the length chain, lengths to start codes, an hvcC record's units).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "bitstream/H264Bitstream.h"
#include "bitstream/StoredExtraData.h"
#include "muxer/MultiStreamFFMuxer.h"
#include "muxer/StreamDescription.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes WithLength(Bytes unit) {
    const std::size_t n = unit.size();
    unit.insert(unit.begin(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    return unit;
}
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 00 00 01 06 read as a length is 262: a frame of 266 bytes that begins with a three-byte start
// code and an SEI reads completely as one length-prefixed unit.
Bytes AmbiguousAnnexB() {
    // Made at its full size first: GCC 16 takes growing a five-byte vector for a write past it
    // (-Warray-bounds).
    Bytes frame(266, 0x41);
    const uint8_t head[] = {0, 0, 1, 0x06, 0x05};
    std::copy(std::begin(head), std::end(head), frame.begin());
    return frame;
}

TEST(PayloadFormRule, DecidedFromTheFirstFrameAndTheStoredLayout) {
    struct Row {
        const char* name;
        Bytes frame;
        bool storedIsRecord;
        PayloadForm form;
    };
    const Bytes slice{0x65, 0x88, 0x84, 0x21};
    const std::vector<Row> rows = {
        {"four-byte start code", Join({{0, 0, 0, 1}, slice}), false, PayloadForm::AnnexB},
        {"three-byte start code", Join({{0, 0, 1}, slice}), false, PayloadForm::AnnexB},
        {"lengths", Join({WithLength({0x09, 0x10}), WithLength(slice)}), false, PayloadForm::LengthPrefixed},
        {"lengths, record stored", Join({WithLength({0x09, 0x10}), WithLength(slice)}), true, PayloadForm::LengthPrefixed},
        {"one-byte first unit: 00 00 00 01 is a start code", Join({WithLength({0x0C}), WithLength(slice)}), false,
         PayloadForm::AnnexB},
        {"one-byte first unit, record stored: a length", Join({WithLength({0x0C}), WithLength(slice)}), true,
         PayloadForm::LengthPrefixed},
        {"Annex B that also reads as lengths", AmbiguousAnnexB(), false, PayloadForm::AnnexB},
        {"the same with a record stored", AmbiguousAnnexB(), true, PayloadForm::LengthPrefixed},
        {"neither: one unit without a code", {0x65, 0x88, 0x84, 0x21, 0x10}, false, PayloadForm::AnnexB},
        {"a length past the end", Join({{0, 0, 0, 9}, slice}), false, PayloadForm::AnnexB},
        {"forbidden bit set in a unit", Join({WithLength({0x89, 0x10})}), false, PayloadForm::AnnexB},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DecidePayloadForm(row.frame.data(), row.frame.size(), row.storedIsRecord), row.form) << row.name;
    }
    EXPECT_EQ(DecidePayloadForm(nullptr, 0, false), PayloadForm::Unknown);
}

TEST(PayloadFormRule, StoredRecordLayouts) {
    const Bytes avcc{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    Bytes skipped{0, 0, 0, 0};
    skipped.insert(skipped.end(), avcc.begin(), avcc.end());
    const Bytes hostLayout{4, 0, 0, 0, 0x67, 0x42, 0xC0, 0x1E, 2, 0, 0, 0, 0x68, 0xCE};
    const Bytes annexB{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    EXPECT_TRUE(StoredIsRecord(avcc.data(), avcc.size()));
    EXPECT_TRUE(StoredIsRecord(skipped.data(), skipped.size()));
    EXPECT_FALSE(StoredIsRecord(hostLayout.data(), hostLayout.size()));
    EXPECT_FALSE(StoredIsRecord(annexB.data(), annexB.size()));
    EXPECT_FALSE(StoredIsRecord(nullptr, 0));
}

TEST(PayloadFormBytes, LengthChainAndStartCodes) {
    const Bytes chain = Join({WithLength({0x0C}), WithLength({0x65, 0x88})});
    EXPECT_TRUE(h264::IsLengthChain(chain.data(), chain.size()));
    EXPECT_FALSE(h264::IsLengthPrefixed(chain.data(), chain.size())) << "the guess takes 00 00 00 01 for a code";
    Bytes annexB(chain.size());
    ASSERT_EQ(h264::CopyLengthPrefixedToAnnexB(chain.data(), chain.size(), annexB.data()), chain.size());
    EXPECT_EQ(annexB, (Bytes{0, 0, 0, 1, 0x0C, 0, 0, 0, 1, 0x65, 0x88}));
    const Bytes broken{0, 0, 0, 7, 0x65};
    EXPECT_FALSE(h264::IsLengthChain(broken.data(), broken.size()));
    EXPECT_EQ(h264::CopyLengthPrefixedToAnnexB(broken.data(), broken.size(), annexB.data()), 0u);
    // Annex B known as such is rewritten, whatever its bytes look like.
    const Bytes ambiguous = AmbiguousAnnexB();
    Bytes out(h264::CopyTargetSize(ambiguous.size()));
    const std::size_t n = h264::CopyAnnexBToLengthPrefixed(ambiguous.data(), ambiguous.size(), out.data());
    ASSERT_EQ(n, ambiguous.size() + 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0, 0, 1, 0x07, 0x06}));
    EXPECT_EQ(h264::CopyToLengthPrefixed(ambiguous.data(), ambiguous.size(), out.data()), ambiguous.size())
        << "the per-frame guess takes it for lengths";
}

TEST(PayloadFormBytes, HvcCRecordBecomesAnnexB) {
    // 22 fixed bytes, two arrays: one VPS (type 32) and two SPS (type 33).
    Bytes record(22, 0);
    record[0] = 1;
    record.push_back(2);
    record.insert(record.end(), {0x20, 0, 1, 0, 3, 0x40, 0x01, 0x0C});
    record.insert(record.end(), {0x21, 0, 2, 0, 2, 0x42, 0x01, 0, 1, 0x42});
    EXPECT_EQ(stored::HevcRecordToAnnexB(record.data(), record.size()),
              (Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x42}));
    record.back() = 0x42;
    record.push_back(0x99);  // a byte past the last unit is ignored
    EXPECT_EQ(stored::HevcRecordToAnnexB(record.data(), record.size()).size(), 18u);
    Bytes cut(record.begin(), record.begin() + 36);  // the second array's first unit cut short
    EXPECT_EQ(stored::HevcRecordToAnnexB(cut.data(), cut.size()).size(), 7u);
    const Bytes annexB{0, 0, 0, 1, 0x40, 0x01};
    EXPECT_TRUE(stored::HevcRecordToAnnexB(annexB.data(), annexB.size()).empty());
}

TEST(StreamParamsKept, TheNamedFieldsOfEachSection) {
    auto param = testing_support::NewParam();
    param->Video.dwFourCC = MakeFourCC("H264");
    param->Video.nWidth = 1920;
    param->Video.nHeight = 1080;
    param->Video.dFrameRate = 29.97;
    param->Video.nBitrate = 8000000;
    param->Audio.dwFourCC = MakeFourCC("AAC ");
    param->Audio.nSampleRate = 48000;
    param->Audio.nChannels = 6;
    param->Audio.nBitrate = 384000;
    param->Audio.bVariableBitrate = 1;
    std::wcscpy(param->Audio.szLanguage, L"zho");
    param->Subpic.dwFourCC = MakeFourCC("SRT ");
    // A language without its terminator is kept up to the end of its array, no further.
    std::wmemset(param->Subpic.szLanguage, L'x', sizeof(param->Subpic.szLanguage) / sizeof(wchar_t));
    param->abHostData[0] = 0xAB;  // host data behind the sections: never read
    StreamParams kept;
    kept.Keep(*param);
    EXPECT_EQ(kept.Audio.szLanguage, L"zho");
    EXPECT_EQ(kept.Subpic.szLanguage.size(), sizeof(param->Subpic.szLanguage) / sizeof(wchar_t));
    auto video = std::make_unique<VideoParam>();
    kept.ToVideoParam(*video);
    EXPECT_EQ(std::memcmp(video.get(), &param->Video, sizeof(VideoParam)), 0);
    auto audio = std::make_unique<AudioParam>();
    kept.ToAudioParam(*audio);
    EXPECT_EQ(std::memcmp(audio.get(), &param->Audio, sizeof(AudioParam)), 0);
    EXPECT_LT(sizeof(MUXER_STREAM), std::size_t(1024)) << "a registered stream is not a copy of the host's record";
}

// The session's own interface: a frame refused with 0 is not held, held frames carry their form,
// and the holding cap counts what the held frames take.
TEST(HoldQueue, FramesCarryTheirFormAndTheCapCountsTheirCost) {
    testing_support::TempDir dir;
    MultiStreamFFMuxer m;
    auto v = testing_support::VideoParams(MakeFourCC("H264"), 320, 240, 25, 1000000);
    auto a = testing_support::AudioParams(MakeFourCC("AC3 "), 48000, 2, 192000);
    ASSERT_EQ(m.AddEncodeStreamInfo(STREAM_TYPE_VIDEO, 0, 0, 0, *v), 1);
    ASSERT_EQ(m.AddEncodeStreamInfo(STREAM_TYPE_AUDIO, 0, 1, 1, *a), 1);
    ASSERT_TRUE(m.InitMediaFile(testing_support::Widen(dir.File("held.mkv")).c_str(), MakeFourCC("MSKV"), 1));
    EXPECT_EQ(m.AddEncodeStreamInfo(STREAM_TYPE_AUDIO, 0, 2, 2, *a), 0) << "the file's streams are fixed";
    EXPECT_EQ(m.m_vecStreams.size(), 2u);
    Bytes frame = Join({{0, 0, 0, 1, 0x0C}, {0, 0, 0, 1, 0x65, 0x88, 0x84}});
    MEDIA_FRAME f;
    std::memset(&f, 0, sizeof(f));
    f.pData = frame.data();
    f.nDataSize = int(frame.size());
    f.bKeyFrame = 1;
    EXPECT_EQ(m.WriteEncodePacket(0, &f, nullptr), int(frame.size()));
    ASSERT_EQ(m.m_vecStreams[0].vecFrames.size(), 1u);
    EXPECT_EQ(m.m_vecStreams[0].form, PayloadForm::AnnexB);
    const HeldFrame& held = m.m_vecStreams[0].vecFrames[0];
    EXPECT_EQ(held.form, PayloadForm::LengthPrefixed);
    EXPECT_EQ(Bytes(held.data, held.data + held.size), Join({WithLength({0x0C}), WithLength({0x65, 0x88, 0x84})}));
    // Audio: an empty payload, and a size list whose packets take nothing, are refused and not held.
    Bytes eight(8, 0x0B);
    MEDIA_FRAME au;
    std::memset(&au, 0, sizeof(au));
    au.pAudioData = eight.data();
    au.nDuration = 1;
    EXPECT_EQ(m.WriteEncodePacket(1, &au, nullptr), 0);
    au.nAudioSize = 8;
    int nothing[] = {2, 0, -4};
    EXPECT_EQ(m.WriteEncodePacket(1, &au, nothing), 0);
    int half[] = {2, 4, 100};
    EXPECT_EQ(m.WriteEncodePacket(1, &au, half), 4) << "what its drain will write";
    EXPECT_EQ(m.m_vecStreams[1].vecFrames.size(), 1u);
    // Tiny frames until the cap: each costs its payload copy, size list and queue entry.
    int held8 = 1;
    for (int i = 0; i < 1000000 && m.State() == MuxerState::Holding; ++i) {
        au.llPts = au.llDts = i;
        if (m.WriteEncodePacket(1, &au, nullptr) == 8) ++held8;
    }
    EXPECT_EQ(m.State(), MuxerState::Writing) << "the cap was reached";
    const int64_t perFrame = kHoldCapBytes / held8;
    std::printf("held 8-byte frames at the cap: %d (%lld bytes each)\n", held8, (long long)perFrame);
    EXPECT_GT(perFrame, 100);
    EXPECT_LT(perFrame, 400);
    m.CloseMediaFile();
}

}  // namespace
