// Start codes, the length-prefix rewrite, parameter sets and the avcC record, as byte strings:
// the bitstream layer called directly, and the muxer's members that wrap it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream/H264Bitstream.h"
#include "muxer/FFmpegHolders.h"
#include "muxer/MultiStreamFFMuxer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The frame only borrows the vector's storage, so the vector must outlive it and must not be
// resized while the frame is in use. Zeroing first leaves the fields not set here at 0 rather than
// at stack garbage.
MEDIA_FRAME FrameOf(Bytes& bytes) {
    MEDIA_FRAME frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.pData = bytes.data();
    frame.nDataSize = int(bytes.size());
    return frame;
}

// Copies the whole entry. nSize counts the four-byte start code as well as the unit, which is why
// results are compared with WithCode(...) and not with the bare unit.
Bytes Stored(const AVC_EXTRA_DATA& entry) { return Bytes(entry.pData.get(), entry.pData.get() + entry.nSize); }

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// The worked record: six leading bytes, of which 42 C0 1E repeat bytes 1 to 3 of the SPS and E1 is
// 0xE0 with an SPS count of 1. Then come length 00 07 and the SPS, the PPS count 01, length 00 04
// and the PPS: 6 + 2 + 7 + 1 + 2 + 4 = 22 bytes.
const Bytes kRecord = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x07, 0x67, 0x42, 0xC0,
                       0x1E, 0x95, 0xA0, 0x50, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};

// Sized up front: GCC 12 at -O3 misreads an insert behind a four-byte initializer list as an
// out-of-bounds copy (-Warray-bounds).
Bytes WithCode(const Bytes& unit) {
    Bytes out(4 + unit.size(), 0);
    // The vector starts zero-filled, so this one byte completes the code 00 00 00 01.
    out[3] = 1;
    std::memcpy(out.data() + 4, unit.data(), unit.size());
    return out;
}

// The rewrite with working space of its own, as one muxer keeps it.
struct Rewriter {
    h264::ByteScratch scratch;
    std::vector<h264::StartCode> codes;
    // After an in-place rewrite this points into the payload itself, so the payload must stay
    // alive and unresized for as long as the result is read.
    uint8_t* out = nullptr;
    // The payload is taken by non-const reference because the rewrite may overwrite it; a caller
    // that needs the original bytes afterwards has to keep a copy.
    std::size_t Run(Bytes& payload) {
        return h264::RewriteToLengthPrefixed(payload.data(), payload.size(), scratch, codes, &out);
    }
};

struct Lists {
    std::vector<AVC_EXTRA_DATA> sps, pps;
    // Passes the same two lists on every call, so repeated calls on one Lists object accumulate
    // their entries.
    bool Collect(const Bytes& data) { return h264::CollectParameterSets(data.data(), int(data.size()), sps, pps); }
};

}  // namespace

// Only the four-byte form counts here: 00 00 01 alone is no match. With five bytes 00 00 00 00 01
// the match is at offset 1, where the last three zeros and the 1 line up, not at the first zero.
TEST(FindFourByteStartCode, Cases) {
    struct Case {
        Bytes in;
        int offset;  // -1: null
    };
    const Case cases[] = {
        {{}, -1},
        {{0, 0, 1}, -1},
        {{0, 0, 0, 1}, 0},
        {{0, 0, 1, 0x65}, -1},
        {{0x09, 0, 0, 0, 1, 0x67}, 1},
        {{0, 0, 0, 0, 1}, 1},
        {{0x11, 0x22, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        // For the empty case the pointer may be null and the length is 0, so the finder has to
        // decide on the length before it reads.
        const uint8_t* found = h264::FindFourByteStartCode(c.in.data(), long(c.in.size()));
        EXPECT_EQ(found ? int(found - c.in.data()) : -1, c.offset);
    }
}

// Both code lengths are accepted, and a unit runs to the next code or to the end of the data. In
// the first case the unit starts at 4 and stops at the three-byte code at 6, giving length 2. A
// code with nothing behind it yields null.
TEST(FindNextUnit, Cases) {
    struct Case {
        Bytes in;
        int unitOffset;  // -1: null
        unsigned long length;
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0xCC}, 4, 2},
        {{0, 0, 0, 1, 0x67, 0xAA, 0xBB}, 4, 3},
        {{0, 0, 1, 0x65, 0x88}, 3, 2},
        {{0, 0, 0, 1}, -1, 0},
        {{0x11, 0, 0, 0, 1}, -1, 0},
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -1, 0},
        {{0, 0, 0, 0, 1, 0x67, 0xAA}, 5, 2},
    };
    for (const Case& c : cases) {
        // A value no case expects, so the null cases also prove that the length is set to 0 and
        // not merely left alone.
        unsigned long length = 99;
        const uint8_t* unit = h264::FindNextUnit(c.in.data(), c.in.data() + c.in.size(), length);
        EXPECT_EQ(unit ? int(unit - c.in.data()) : -1, c.unitOffset);
        EXPECT_EQ(length, c.length);
    }
}

// A four-byte start code is exchanged for a four-byte big-endian length, so the size holds and the
// work can stay in the payload's buffer. Each three-byte code needs one byte more: 16 bytes with
// two such codes become 18, which no longer fit in place. Payloads of fewer than four bytes give
// 0. Without any code, the first four bytes are overwritten by the length of the rest, unless the
// payload already consists of length-prefixed units.
TEST(RewriteToLengthPrefixed, Cases) {
    struct Case {
        const char* name;
        Bytes in;
        std::size_t result;
        Bytes out;        // the first result bytes of the output
        bool inPlace;     // written into the payload's own buffer
    };
    // In the extra-zero case input and output differ in one byte only. The spare zero stays with
    // the first unit, making it 65 00 with length 2, and the second unit has length 1, whose field
    // 00 00 00 01 looks just like the start code it replaced.
    const Case cases[] = {
        {"two units", {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC}, 13,
         {0, 0, 0, 3, 0x67, 0xAA, 0xBB, 0, 0, 0, 2, 0x68, 0xCC}, true},
        {"leading bytes dropped", {0x09, 0xF0, 0, 0, 0, 1, 0x67, 0xAA, 0xBB}, 7, {0, 0, 0, 3, 0x67, 0xAA, 0xBB}, true},
        {"no start code", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 6, {0, 0, 0, 2, 0x55, 0x66}, true},
        {"lone code at the end", {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1}, 10, {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 0}, true},
        {"trailing zeros stay", {0, 0, 0, 1, 0x65, 0x88, 0, 0}, 8, {0, 0, 0, 4, 0x65, 0x88, 0, 0}, true},
        {"extra zero before a code", {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}, 11,
         {0, 0, 0, 2, 0x65, 0, 0, 0, 0, 1, 0x41}, true},
        {"three-byte code first", {0, 0, 1, 0x65, 0x88, 0x84}, 7, {0, 0, 0, 3, 0x65, 0x88, 0x84}, false},
        {"three-byte code after the first",
         {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9A}, 18,
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 2, 0x41, 0x9A}, false},
        // A zero pair in the last two bytes of a 16-byte block, at the very end of the payload.
        {"zero pair at the end", {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0}, 21,
         {0, 0, 0, 17, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0}, true},
        {"already length-prefixed", {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x65, 0x88, 0x84}, 13,
         {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x65, 0x88, 0x84}, true},
        {"one byte", {0x65}, 0, {}, true},
        {"three bytes", {0, 0, 1}, 0, {}, true},
        {"empty", {}, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rewriter r;
        // An in-place rewrite destroys its input, so each case works on a copy and c.in stays
        // intact for the comparison below.
        Bytes buffer = c.in;
        std::size_t result = r.Run(buffer);
        // This has to stop the case on failure, since the next line reads result bytes through
        // r.out and a wrong count could run past the buffer.
        ASSERT_EQ(result, c.result);
        EXPECT_EQ(Bytes(r.out, r.out + result), c.out);
        // Also holds for results of 0: out is then the payload's own pointer, not one left unset.
        EXPECT_EQ(r.out == buffer.data(), c.inPlace);
        if (!c.inPlace) {
            EXPECT_EQ(buffer, c.in) << "the host's bytes are left as they were";
        }
    }
}

// One Rewriter serves both calls, so working space sized for a 6-byte result must grow to 100,001
// bytes. The leading three-byte code forces the output out of the payload in both.
TEST(RewriteToLengthPrefixed, ScratchIsReusedAndGrows) {
    Rewriter r;
    Bytes small = {0, 0, 1, 0x65, 0x01};
    ASSERT_EQ(r.Run(small), 6u);
    Bytes large(100000, 0x5A);
    // The fill byte 0x5A contains no zeros, so this stays the only start code and the body is one
    // unit of 100,000 - 3 bytes.
    large[0] = 0, large[1] = 0, large[2] = 1;
    ASSERT_EQ(r.Run(large), 100001u);
    EXPECT_EQ(Bytes(r.out, r.out + 4), (Bytes{0x00, 0x01, 0x86, 0x9D}));  // 99,997 bytes of body
    EXPECT_EQ(r.out[4], 0x5A);
}

// The unit type is the low five bits of the header byte: 0x67 gives 7 for an SPS, 0x68 gives 8 for
// a PPS. Entries are stored behind a four-byte code whatever the input used, be it three-byte
// codes or record lengths. The result is true only in the cases that deliver both kinds; a lone
// SPS or PPS is still stored, but the call returns false.
TEST(CollectParameterSets, AnnexBAndRecords) {
    struct Case {
        const char* name;
        Bytes in;
        int sps, pps;
        bool result;
    };
    Bytes annexB = WithCode(kSps);
    Bytes ppsAnnexB = WithCode(kPps);
    annexB.insert(annexB.end(), ppsAnnexB.begin(), ppsAnnexB.end());
    Bytes threeByte = {0, 0, 1};
    threeByte.insert(threeByte.end(), kSps.begin(), kSps.end());
    threeByte.insert(threeByte.end(), {0, 0, 1});
    threeByte.insert(threeByte.end(), kPps.begin(), kPps.end());
    Bytes spsOnly = WithCode(kSps);
    Bytes ppsOnly = WithCode(kPps);
    Bytes skipped = WithCode({0x65, 0x88});
    // Types 6, 23 and 24. Under a mask of four bits instead of five, 0x17 and 0x18 would read as 7
    // and 8 and be stored as parameter sets.
    for (uint8_t type : {0x06, 0x17, 0x18}) {
        Bytes unit = WithCode({type, 0x11});
        skipped.insert(skipped.end(), unit.begin(), unit.end());
    }
    skipped.insert(skipped.end(), annexB.begin(), annexB.end());
    Bytes extraZero = {0};
    extraZero.insert(extraZero.end(), annexB.begin(), annexB.end());

    const Case cases[] = {
        {"annex b", annexB, 1, 1, true},
        {"three-byte codes", threeByte, 1, 1, true},
        {"record", kRecord, 1, 1, true},
        {"sps only", spsOnly, 1, 0, false},
        {"pps only", ppsOnly, 0, 1, false},
        {"other types skipped", skipped, 1, 1, true},
        // 00 00 00 00 01 is read as a record: SPS count 0x67 & 0x1F, whose first length (0x42C0)
        // runs past the data, so nothing is stored.
        {"extra leading zero", extraZero, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists l;
        EXPECT_EQ(l.Collect(c.in), c.result);
        // The counts must hold before the first entries are indexed below.
        ASSERT_EQ(int(l.sps.size()), c.sps);
        ASSERT_EQ(int(l.pps.size()), c.pps);
        if (c.sps) {
            EXPECT_EQ(Stored(l.sps[0]), WithCode(kSps));
        }
        if (c.pps) {
            EXPECT_EQ(Stored(l.pps[0]), WithCode(kPps));
        }
    }
}

// The two counts are masked differently. The SPS count is the low five bits, so 0xE2 gives 2,
// while the PPS count is the whole byte. A five-bit mask on 0x21 would leave 1 PPS instead of 33.
TEST(CollectParameterSets, CountBytesOfRecords) {
    // 0xE2: two SPS; 0x21: 33 PPS.
    Bytes record = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE2};
    for (int i = 0; i < 2; ++i) {
        record.insert(record.end(), {0x00, 0x07});
        record.insert(record.end(), kSps.begin(), kSps.end());
    }
    record.push_back(0x21);
    for (int i = 0; i < 33; ++i) {
        record.insert(record.end(), {0x00, 0x04});
        record.insert(record.end(), kPps.begin(), kPps.end());
    }
    Lists l;
    EXPECT_TRUE(l.Collect(record));
    EXPECT_EQ(l.sps.size(), 2u);
    EXPECT_EQ(l.pps.size(), 33u);
}

TEST(CollectParameterSets, TruncatedRecordsStopInsideTheData) {
    // Every prefix of the worked record, each in a buffer of exactly that size.
    for (std::size_t n = 0; n <= kRecord.size(); ++n) {
        SCOPED_TRACE(n);
        Lists l;
        // Allocating exactly n bytes lets a memory checker catch a read of even one byte beyond
        // the prefix, which a slice of kRecord would hide. One byte is allocated for n = 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
        std::memcpy(exact.get(), kRecord.data(), n);
        bool result = h264::CollectParameterSets(exact.get(), int(n), l.sps, l.pps);
        // The SPS ends at 6 + 2 + 7 = 15 bytes and the PPS at 15 + 1 + 2 + 4 = 22. A set is stored
        // only once it is complete, and an SPS found before the cut is kept although the call
        // returns false.
        EXPECT_EQ(l.sps.size(), n >= 15 ? 1u : 0u);
        EXPECT_EQ(l.pps.size(), n >= 22 ? 1u : 0u);
        EXPECT_EQ(result, n == 22);
    }
    // Counts and lengths that announce more than is there.
    Bytes lying = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF};
    Lists l;
    // 0xFF & 0x1F announces 31 SPS, and the first length field reads 0xFFFF with no bytes behind
    // it.
    EXPECT_FALSE(l.Collect(lying));
    EXPECT_TRUE(l.sps.empty());
}

// Lists are neither cleared nor checked for duplicates: the same record twice leaves two identical
// entries of each kind.
TEST(CollectParameterSets, CallsAppend) {
    Lists l;
    l.Collect(kRecord);
    l.Collect(kRecord);
    EXPECT_EQ(l.sps.size(), 2u);
    EXPECT_EQ(l.pps.size(), 2u);
}

// The muxer's members are thin wrappers: the same answers, through the muxer's own working space.
TEST(MuxerBitstreamMembers, FindersPassThrough) {
    MultiStreamFFMuxer m;
    Bytes codes = {0x09, 0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0xCC};
    EXPECT_EQ(m.FindStartCode(codes.data(), int(codes.size())), codes.data() + 1);
    // Three bytes cannot hold a four-byte code, although a code does follow in the buffer; the
    // given length has to be the limit.
    EXPECT_EQ(m.FindStartCode(codes.data(), 3), nullptr);
    unsigned long length = 99;
    EXPECT_EQ(m.FindNextStartCodeEx(codes.data(), codes.data() + codes.size(), length), codes.data() + 5);
    EXPECT_EQ(length, 2u);
}

// Run supplies the reference, and both packet writers must agree with it in size, in bytes and in
// whether the output lies in the caller's buffer. H.264 and HEVC share one rewrite because it
// depends on start codes and not on unit headers.
TEST(MuxerBitstreamMembers, PacketWritersMatchTheRewrite) {
    const Bytes inputs[] = {
        {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC},          // in place
        {0x09, 0xF0, 0, 0, 0, 1, 0x67, 0xAA, 0xBB},                       // leading bytes dropped
        {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9A},  // into the muxer's buffer
        {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x65, 0x88, 0x84},           // already length-prefixed
        {0x65},
    };
    for (const Bytes& in : inputs) {
        // The reference run may overwrite its input, so it gets its own copy and the muxer
        // another. Sharing one would hand the muxer data that is already rewritten.
        Bytes reference = in;
        Rewriter r;
        std::size_t expected = r.Run(reference);
        Bytes expectedBytes(r.out, r.out + expected);
        for (bool hevc : {false, true}) {
            SCOPED_TRACE(hevc ? "hevc" : "h264");
            // A fresh muxer for each run keeps working space from the previous codec or input from
            // influencing the result.
            MultiStreamFFMuxer m;
            Bytes buffer = in;
            MEDIA_FRAME frame = FrameOf(buffer);
            int result = hevc ? m.WriteHEVCPacketEx(&frame) : m.WriteH264PacketEx(&frame);
            ASSERT_EQ(result, int(expected));
            const uint8_t* out = m.RewrittenData();
            EXPECT_EQ(Bytes(out, out + result), expectedBytes);
            // The two pointers belong to different buffers, so what is compared is the choice, in
            // place or not, rather than the addresses.
            EXPECT_EQ(out == buffer.data(), r.out == reference.data());
        }
    }
}

TEST(MuxerBitstreamMembers, EmptyFramesYieldZero) {
    MultiStreamFFMuxer m;
    Bytes buffer = {0, 0, 0, 1, 0x65, 0x88};
    MEDIA_FRAME frame = FrameOf(buffer);
    frame.nDataSize = 0;
    EXPECT_EQ(m.WriteH264PacketEx(&frame), 0);
    // A negative size must be turned away before it becomes unsigned, where -5 would be an
    // enormous length.
    frame.nDataSize = -5;
    EXPECT_EQ(m.WriteHEVCPacketEx(&frame), 0);
    EXPECT_EQ(m.WriteH264PacketEx(nullptr), 0);
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 1, 0x65, 0x88})) << "left untouched";
}

TEST(MuxerBitstreamMembers, ParsePPSSPSFillsTheMuxersLists) {
    MultiStreamFFMuxer m;
    Bytes annexB = WithCode(kSps);
    Bytes pps = WithCode(kPps);
    annexB.insert(annexB.end(), pps.begin(), pps.end());
    EXPECT_TRUE(m.ParsePPSSPS(annexB.data(), int(annexB.size())));
    ASSERT_EQ(m.m_vecSPS.size(), 1u);
    ASSERT_EQ(m.m_vecPPS.size(), 1u);
    EXPECT_EQ(Stored(m.m_vecSPS[0]), WithCode(kSps));
    EXPECT_EQ(Stored(m.m_vecPPS[0]), WithCode(kPps));
    Bytes spsOnly = WithCode(kSps);
    // A second muxer is needed because m already holds a PPS, and its lists carry over between
    // calls.
    MultiStreamFFMuxer n;
    EXPECT_FALSE(n.ParsePPSSPS(spsOnly.data(), int(spsOnly.size())));
}

TEST(ParsePPSSPS, CallsAppend) {
    MultiStreamFFMuxer m;
    Bytes record = kRecord;
    m.ParsePPSSPS(record.data(), int(record.size()));
    m.ParsePPSSPS(record.data(), int(record.size()));
    EXPECT_EQ(m.m_vecSPS.size(), 2u);
    EXPECT_EQ(m.m_vecPPS.size(), 2u);
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    ASSERT_TRUE(m.ReadyForH264ExtraMp4(ctx.get()));
    EXPECT_EQ(ctx->extradata[5], 0xE2);
    // Seven fixed bytes (six at the front and the PPS count), then each set behind a two-byte
    // length: 7 + 18 + 12 = 37.
    EXPECT_EQ(ctx->extradata_size, 7 + 2 * 9 + 2 * 6);
}

TEST(ReadyForH264ExtraMp4, RebuildsTheWorkedExample) {
    MultiStreamFFMuxer m;
    Bytes record = kRecord;
    ASSERT_TRUE(m.ParsePPSSPS(record.data(), int(record.size())));
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    // Extradata has to come from FFmpeg's allocator, with its padding, because FFmpeg's own
    // functions free it. The eight bytes placed here must be replaced by the rebuilt record, not
    // kept or appended to.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(8 + AV_INPUT_BUFFER_PADDING_SIZE));
    ctx->extradata_size = 8;
    ASSERT_TRUE(m.ReadyForH264ExtraMp4(ctx.get()));
    EXPECT_EQ(Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size), kRecord);
    // The muxer keeps the record in m_pAvcC as well, with the same 22 bytes as the context's
    // extradata.
    EXPECT_EQ(m.m_nAvcCLen, 22);
    EXPECT_EQ(Bytes(m.m_pAvcC.get(), m.m_pAvcC.get() + 22), kRecord);
}

TEST(ReadyForH264ExtraMp4, LargeRecordsGrowTheBuffer) {
    MultiStreamFFMuxer m;
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    Bytes first = WithCode(kSps);
    first.insert(first.end(), {0, 0, 0, 1, 0x68, 0x01});
    m.ParsePPSSPS(first.data(), int(first.size()));
    ASSERT_TRUE(m.ReadyForH264ExtraMp4(ctx.get()));  // sizes the buffer for a small record
    // Then several large sets: 3 SPS of 120 bytes and 2 PPS of 80 bytes.
    Bytes more;
    for (int i = 0; i < 3; ++i) {
        Bytes sps(120, 0x5A);
        sps[0] = 0x67, sps[1] = 0x64, sps[2] = 0x00, sps[3] = 0x28;
        Bytes coded = WithCode(sps);
        more.insert(more.end(), coded.begin(), coded.end());
    }
    for (int i = 0; i < 2; ++i) {
        Bytes pps(80, 0x3C);
        pps[0] = 0x68;
        Bytes coded = WithCode(pps);
        more.insert(more.end(), coded.begin(), coded.end());
    }
    ASSERT_TRUE(m.ParsePPSSPS(more.data(), int(more.size())));
    ASSERT_TRUE(m.ReadyForH264ExtraMp4(ctx.get()));
    // The sets of both parse calls count: 7 + 9 + 366 + 4 + 164 = 550 bytes. The last SPS count is
    // 1 + 3, hence 0xE4 in byte 5.
    const int expected = 7 + (7 + 2) + 3 * (120 + 2) + (2 + 2) + 2 * (80 + 2);
    ASSERT_EQ(ctx->extradata_size, expected);
    EXPECT_GT(expected, 200);
    EXPECT_EQ(ctx->extradata[5], 0xE4);
    // The later SPS carry 0x64 here, so this would fail if the profile came from the newest set.
    EXPECT_EQ(ctx->extradata[1], 0x42) << "profile from the first SPS";
}

TEST(ReadyForH264ExtraMp4, NullContextAndMissingSps) {
    MultiStreamFFMuxer m;
    EXPECT_FALSE(m.ReadyForH264ExtraMp4(nullptr));
    EXPECT_EQ(m.m_pAvcC, nullptr);
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    EXPECT_FALSE(m.ReadyForH264ExtraMp4(ctx.get()));
    EXPECT_EQ(ctx->extradata, nullptr);
    // A first SPS of fewer than 4 NAL bytes has no profile to give.
    Bytes shortSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0x01, 0x02};
    m.ParsePPSSPS(shortSps.data(), int(shortSps.size()));
    // Confirms that the short SPS was stored, so the refusal below comes from building the record
    // and not from an empty list. A PPS is present too, which leaves the SPS as the only reason.
    ASSERT_EQ(m.m_vecSPS.size(), 1u);
    EXPECT_FALSE(m.ReadyForH264ExtraMp4(ctx.get()));
    EXPECT_EQ(ctx->extradata, nullptr);
}

// The record's fields set the limits: five bits for the SPS count (31 of 33 written), eight for
// the PPS count (255) and sixteen for a length (65,535 at most). Sets beyond them are dropped and
// the call still succeeds.
TEST(ReadyForH264ExtraMp4, FieldLimits) {
    MultiStreamFFMuxer m;
    Bytes data;
    for (int i = 0; i < 33; ++i) {
        Bytes coded = WithCode(kSps);
        data.insert(data.end(), coded.begin(), coded.end());
    }
    // This PPS comes first in its list. The final size still has room for 255 small ones, so a
    // skipped set does not use up a place in the count.
    Bytes huge(70000, 0x11);
    huge[0] = 0x68;
    Bytes hugeCoded = WithCode(huge);
    data.insert(data.end(), hugeCoded.begin(), hugeCoded.end());
    for (int i = 0; i < 260; ++i) {
        Bytes coded = WithCode(kPps);
        data.insert(data.end(), coded.begin(), coded.end());
    }
    ASSERT_TRUE(m.ParsePPSSPS(data.data(), int(data.size())));
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    ASSERT_TRUE(m.ReadyForH264ExtraMp4(ctx.get()));
    EXPECT_EQ(ctx->extradata[5], 0xE0 | 31);
    // The PPS count follows the six leading bytes and 31 SPS of 2 + 7 bytes each, at offset 285.
    const int ppsCountAt = 6 + 31 * 9;
    EXPECT_EQ(ctx->extradata[ppsCountAt], 255);
    EXPECT_EQ(ctx->extradata_size, 7 + 31 * 9 + 255 * 6) << "the 70,000-byte PPS is left out";
}

TEST(ExtraDataWalk, LittleEndianLengthsBecomeStartCodes) {
    // Two units of 25 and 4 bytes behind 32-bit little-endian lengths, then the zero padding.
    Bytes stored = {25, 0, 0, 0};
    for (int i = 0; i < 25; ++i) stored.push_back(uint8_t(0x40 + i));
    stored.insert(stored.end(), {4, 0, 0, 0, 0x68, 0x01, 0x02, 0x03});
    ASSERT_EQ(stored.size(), 37u);
    Bytes scratch = stored;
    // The walk receives the padding as part of the buffer. The zeros behind the second unit read
    // as a length of 0 and must end it, so the callback sees 25 and 4 and nothing more.
    scratch.resize(stored.size() + 1024, 0);
    std::vector<int32_t> lengths;
    h264::LengthPrefixedToAnnexB(scratch.data(), scratch.size(), [&](int32_t n) { lengths.push_back(n); });
    EXPECT_EQ(lengths, (std::vector<int32_t>{25, 4}));
    Bytes expected = stored;
    expected[0] = 0, expected[1] = 0, expected[2] = 0, expected[3] = 1;
    // The second length field sits at 4 + 25 = 29. Both fields are four bytes wide, as is a start
    // code, so the conversion moves no data.
    expected[29] = 0, expected[30] = 0, expected[31] = 0, expected[32] = 1;
    EXPECT_EQ(Bytes(scratch.begin(), scratch.begin() + 37), expected);

    // A length that runs past the buffer stops the walk before its field would be read.
    Bytes lying = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2};
    lengths.clear();
    h264::LengthPrefixedToAnnexB(lying.data(), lying.size(), [&](int32_t n) { lengths.push_back(n); });
    // The callback did receive the oversized length, 0x7FFFFFFF, before the walk stopped, so a
    // callback must not take its argument as a number of bytes present.
    EXPECT_EQ(lengths.size(), 1u);
}

// AnyUnit looks at the first byte behind every start code (3 or 4 bytes), and at nothing else:
// the test a key frame passes before FFmpeg's filter is asked for its parameter sets.
TEST(H264Bitstream, AnyUnitSeesTheHeaderBehindEveryStartCode) {
    // Masks off the upper three bits, so an SPS is recognised whatever its reference bits are.
    auto isSps = [](uint8_t header) { return (header & 0x1F) == 7; };
    struct Case {
        const char* name;
        Bytes data;
        bool found;
    };
    const Case cases[] = {
        {"SPS first", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, true},
        {"SPS behind an AUD and a three-byte code", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42, 0x00}, true},
        {"slices only", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x41, 0x9A}, false},
        {"SPS byte inside a slice, no code before it", {0, 0, 0, 1, 0x65, 0x67, 0x67, 0x67}, false},
        {"code at the very end", {0, 0, 0, 1, 0x65, 0x88, 0, 0, 1}, false},
        {"no code at all", {0x67, 0x42, 0x00, 0x1E}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(h264::AnyUnit(c.data.data(), c.data.size(), isSps), c.found) << c.name;
    // Far into a long frame, past many vector steps.
    Bytes frame = {0, 0, 0, 1, 0x65};
    // The filler has no zeros, and 0x5A & 0x1F is 26, so neither a stray code nor a stray header
    // can produce the match expected at offset 20,000.
    frame.resize(20000, 0x5A);
    frame.insert(frame.end(), {0, 0, 1, 0x67, 0x42});
    EXPECT_TRUE(h264::AnyUnit(frame.data(), frame.size(), isSps));
}
