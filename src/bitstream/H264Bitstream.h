// H.264 bitstream helpers: start-code scanning, the Annex B to 4-byte-length rewrite, parameter
// set collection and the avcC record. Byte spans in, byte spans out; no FFmpeg, no muxer state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One stored parameter set: 00 00 00 01 followed by the whole NAL unit, header byte first.
struct AVC_EXTRA_DATA {
    std::unique_ptr<uint8_t[]> pData;
    int nSize = 0;  // bytes at pData, the four start-code bytes included
};

namespace h264 {

// A buffer that is reused across calls and only grows; its contents are not kept or cleared.
class ByteScratch {
public:
    uint8_t* Reserve(std::size_t size) {
        if (size > m_capacity) {
            std::size_t grown = size + size / 2;
            m_data.reset(new uint8_t[grown]);
            m_capacity = grown;
        }
        return m_data.get();
    }

private:
    std::unique_ptr<uint8_t[]> m_data;
    std::size_t m_capacity = 0;
};

// First four-byte start code 00 00 00 01 in [data, data + n), or null.
const uint8_t* FindFourByteStartCode(const uint8_t* data, long n);

// The first NAL unit behind a three- or four-byte start code in [begin, end): returns the byte
// after the code and sets length to the bytes up to the next code (or to the end), or returns
// null with length 0. Positions are examined while s < end - 4.
const uint8_t* FindNextUnit(const uint8_t* begin, const uint8_t* end, unsigned long& length);

// A start code found by FindAnyStartCode: offset of its first byte and its length (3 or 4);
// length 0 when there is none.
struct StartCode {
    std::size_t offset;
    std::size_t length;
};
// First 00 00 01 or 00 00 00 01 at or after offset from. A code is four bytes long when a zero
// byte at or after from precedes 00 00 01; zeros before that stay with the preceding unit.
// The search runs on the best vector path the CPU has (see bitstream/StartCodeScan.h).
StartCode FindAnyStartCode(const uint8_t* data, std::size_t size, std::size_t from);

// Whether Annex B data holds a unit behind a start code whose first byte (the NAL header, or
// an MPEG-4 start code's value) satisfies wanted. One search over the bytes; nothing is copied.
template <typename Wanted>
bool AnyUnit(const uint8_t* data, std::size_t size, Wanted wanted) {
    for (std::size_t from = 0; from < size;) {
        const StartCode code = FindAnyStartCode(data, size, from);
        if (code.length == 0) return false;
        const std::size_t unit = code.offset + code.length;
        if (unit < size && wanted(data[unit])) return true;
        from = unit;
    }
    return false;
}

// FindAnyStartCode that also copies data[from, code) to dst, in the same pass over the bytes. It
// may copy up to kCopyOverrun bytes past the code (never past size); the code's own bytes and
// those after it are the caller's to overwrite. streaming: for a copy read again only much later,
// whose stores need not pass through the cache (the AVX2 path then streams them).
constexpr std::size_t kCopyOverrun = 128;
StartCode CopyUntilStartCode(const uint8_t* data, std::size_t size, std::size_t from, uint8_t* dst,
                             bool streaming = false);

// Whether a payload is already in the container's form, NAL units behind 4-byte big-endian
// lengths (as RewriteToLengthPrefixed leaves a buffer it rewrote in place). It is when all hold:
//   - it does not begin with the four-byte start code 00 00 00 01 (that is always Annex B, so a
//     first unit of exactly one byte is never taken as a length);
//   - from offset 0 it reads as a chain of lengths that covers it exactly: each length > 0, each
//     unit inside the payload, the last one ending at its last byte;
//   - the first byte of every unit has its forbidden_zero_bit (0x80) clear, as a NAL header
//     must (H.264 and HEVC alike).
// A first length of 256 to 511 begins 00 00 01, like a three-byte start code. Such a payload is
// length-prefixed when the whole chain holds: the common case it serves is a buffer with
// four-byte codes that one muxer rewrote in place and the host hands to a second muxer, with or
// without an access-unit delimiter first (the first unit is then often a slice or an SEI of a
// few hundred bytes). Annex B data with three-byte codes is never rewritten in place, so a
// second muxer sees it as the first did; it chains only by coincidence: its first "length"
// 0x100 plus the NAL header byte would have to end exactly at a later length field or at the
// payload's end, and the byte after that header (which the chain reads as a NAL header) must
// have bit 7 clear. An H.264 slice that starts its picture (first_mb_in_slice 0) sets that
// bit, so the one-unit case of a frame exactly 260 + header bytes long is still read as
// Annex B; a lone SPS, SEI or HEVC unit of that exact size would not be.
bool IsLengthPrefixed(const uint8_t* data, std::size_t size);

// Whether a payload reads from offset 0 as a chain of 4-byte big-endian lengths that covers it
// exactly (each length > 0, each unit inside, the first byte of each unit with its forbidden
// bit clear). Unlike IsLengthPrefixed it says nothing about a leading 00 00 00 01: it checks a
// payload whose form is already known, it does not guess the form.
bool IsLengthChain(const uint8_t* data, std::size_t size);

// Rewrites an Annex B payload into NAL units behind 4-byte big-endian lengths. A payload that
// is already in that form (IsLengthPrefixed) is left as it is: the result is its size and *out
// is data, so the same buffer can be handed to a second muxer. Otherwise bytes before the first
// start code are dropped. With four-byte codes only, the rewrite happens in place and *out is
// data; a three-byte code makes the result longer, so it is built in scratch (the payload is
// left untouched) and *out points there. A payload without start codes that is not a chain of
// lengths is one unit whose first four bytes are replaced by the length. Payloads of 1 to 3
// bytes yield 0. codes is working space kept by the caller so the scan allocates nothing once
// it has grown.
std::size_t RewriteToLengthPrefixed(uint8_t* data, std::size_t size, ByteScratch& scratch,
                                    std::vector<StartCode>& codes, uint8_t** out);

// RewriteToLengthPrefixed for a payload known to be Annex B: nothing is taken for a length.
std::size_t AnnexBToLengthPrefixed(uint8_t* data, std::size_t size, ByteScratch& scratch,
                                   std::vector<StartCode>& codes, uint8_t** out);

// RewriteToLengthPrefixed's result, built in target instead of in place: the payload is read
// once and left as it is. target must hold CopyTargetSize(size) bytes. Returns the result's size
// (0 for payloads of 1 to 3 bytes, as there). streaming as for CopyUntilStartCode.
constexpr std::size_t CopyTargetSize(std::size_t size) { return size + size / 3 + kCopyOverrun + 4; }
std::size_t CopyToLengthPrefixed(const uint8_t* data, std::size_t size, uint8_t* target, bool streaming = false);
// CopyToLengthPrefixed for a payload known to be Annex B.
std::size_t CopyAnnexBToLengthPrefixed(const uint8_t* data, std::size_t size, uint8_t* target,
                                       bool streaming = false);
// A payload behind 4-byte lengths copied to target (size bytes) with every length replaced by
// the start code 00 00 00 01. Returns size, or 0 when the payload is not a chain of lengths
// (IsLengthChain).
std::size_t CopyLengthPrefixedToAnnexB(const uint8_t* data, std::size_t size, uint8_t* target);

// Collects SPS (type 7) and PPS (type 8) from Annex B data or an AVCDecoderConfigurationRecord,
// appending to the lists. Never reads past size. True when both lists are non-empty.
bool CollectParameterSets(const uint8_t* data, int size, std::vector<AVC_EXTRA_DATA>& sps,
                          std::vector<AVC_EXTRA_DATA>& pps);

// The avcC record's size for these lists, or 0 when there is no usable first SPS (none, or one
// with fewer than 4 NAL bytes). The record carries the first 31 SPS and the first 255 PPS that
// fit a 16-bit length, and for every profile but Baseline, Main and Extended the chroma-format and
// bit-depth trailer read from the first SPS (left out when that SPS cannot be read).
std::size_t AvcCRecordSize(const std::vector<AVC_EXTRA_DATA>& sps, const std::vector<AVC_EXTRA_DATA>& pps);
// Writes the record (AvcCRecordSize bytes) to out.
void WriteAvcCRecord(const std::vector<AVC_EXTRA_DATA>& sps, const std::vector<AVC_EXTRA_DATA>& pps,
                     uint8_t* out);

// Rewrites stored extradata (units behind 32-bit little-endian lengths) in place into Annex B:
// each length becomes 00 00 00 01. Stops at the first length of 0 or less, or when a length
// field would not lie wholly inside size bytes. Calls onUnit(length) for every unit rewritten.
template <typename OnUnit>
void LengthPrefixedToAnnexB(uint8_t* data, std::size_t size, OnUnit onUnit) {
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        int32_t length = int32_t(uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 |
                                 uint32_t(data[pos + 2]) << 16 | uint32_t(data[pos + 3]) << 24);
        if (length <= 0) return;
        onUnit(length);
        data[pos] = data[pos + 1] = data[pos + 2] = 0;
        data[pos + 3] = 1;
        pos += std::size_t(length) + 4;
    }
}

}  // namespace h264
