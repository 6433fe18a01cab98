#include "bitstream/H264Bitstream.h"

#include "bitstream/H264Sps.h"

#include <cstring>

namespace h264 {
namespace {

void WriteBE32(uint8_t* out, std::size_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

void WriteBE16(uint8_t* out, std::size_t value) {
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void AppendParameterSet(std::vector<AVC_EXTRA_DATA>& list, const uint8_t* nal, std::size_t size) {
    AVC_EXTRA_DATA entry;
    entry.pData.reset(new uint8_t[size + 4]);
    entry.pData[0] = entry.pData[1] = entry.pData[2] = 0;
    entry.pData[3] = 1;
    if (size) std::memcpy(entry.pData.get() + 4, nal, size);
    entry.nSize = int(size + 4);
    list.push_back(std::move(entry));
}

// Appends SPS and PPS units of Annex B data, starting with the unit found first.
void WalkAnnexB(const uint8_t* end, const uint8_t* unit, unsigned long length,
                std::vector<AVC_EXTRA_DATA>& sps, std::vector<AVC_EXTRA_DATA>& pps) {
    while (unit) {
        if (length > 0) {
            int type = unit[0] & 0x1F;
            if (type == 7) AppendParameterSet(sps, unit, length);
            if (type == 8) AppendParameterSet(pps, unit, length);
        }
        unit = FindNextUnit(unit + length, end, length);
    }
}

// Reads count entries of (16-bit big-endian length, unit) from pos; false when one does not fit.
bool WalkRecordEntries(const uint8_t* data, std::size_t size, std::size_t& pos, unsigned count,
                       std::vector<AVC_EXTRA_DATA>& list) {
    for (unsigned i = 0; i < count; ++i) {
        if (pos + 2 > size) return false;
        std::size_t length = std::size_t(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        if (pos + length > size) return false;
        AppendParameterSet(list, data + pos, length);
        pos += length;
    }
    return true;
}

// AVCDecoderConfigurationRecord: 5 header bytes, SPS count (low 5 bits), SPS entries, PPS count,
// PPS entries.
void WalkRecord(const uint8_t* data, std::size_t size, std::vector<AVC_EXTRA_DATA>& sps,
                std::vector<AVC_EXTRA_DATA>& pps) {
    if (size < 6) return;
    std::size_t pos = 6;
    if (!WalkRecordEntries(data, size, pos, data[5] & 0x1F, sps)) return;
    if (pos >= size) return;
    unsigned ppsCount = data[pos++];
    WalkRecordEntries(data, size, pos, ppsCount, pps);
}

// Which entries the avcC record can carry: its count fields hold 31 SPS and 255 PPS, its length
// fields 65,535 bytes.
template <typename Visit>
std::size_t ForEachRecordEntry(const std::vector<AVC_EXTRA_DATA>& list, std::size_t limit, Visit visit) {
    std::size_t taken = 0;
    for (const AVC_EXTRA_DATA& entry : list) {
        if (taken == limit) break;
        if (entry.nSize < 4 || entry.nSize - 4 > 0xFFFF) continue;
        visit(entry);
        ++taken;
    }
    return taken;
}

constexpr std::size_t kMaxRecordSps = 31;
constexpr std::size_t kMaxRecordPps = 255;

// The chroma-format and bit-depth trailer of the record, when the first SPS's profile has one
// and its fields can be read.
bool FormatTrailer(const AVC_EXTRA_DATA& firstSps, SpsFormat& format) {
    const uint8_t* nal = firstSps.pData.get() + 4;
    return RecordHasFormatTrailer(nal[1]) && ParseSpsFormat(nal, std::size_t(firstSps.nSize) - 4, format);
}

}  // namespace

const uint8_t* FindFourByteStartCode(const uint8_t* data, long n) {
    if (!data || n <= 3) return nullptr;
    // Look for the 01 of 00 00 00 01; it can first stand at offset 3.
    const uint8_t* end = data + n;
    for (const uint8_t* p = data + 3; p < end;) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(p, 1, std::size_t(end - p)));
        if (!one) return nullptr;
        if (one[-1] == 0 && one[-2] == 0 && one[-3] == 0) return one - 3;
        p = one + 1;
    }
    return nullptr;
}

const uint8_t* FindNextUnit(const uint8_t* begin, const uint8_t* end, unsigned long& length) {
    length = 0;
    if (!begin || end - begin <= 4) return nullptr;
    const uint8_t* result = nullptr;
    const uint8_t* last = end - 4;
    for (const uint8_t* s = begin; s < last;) {
        std::size_t codeLength = 0;
        if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 1)
            codeLength = 4;
        else if (s[0] == 0 && s[1] == 0 && s[2] == 1)
            codeLength = 3;
        if (codeLength == 0) {
            ++s;
            continue;
        }
        if (result) {
            length = static_cast<unsigned long>(s - result);
            return result;
        }
        result = s + codeLength;
        length = static_cast<unsigned long>(end - result);
        s = result;
    }
    return result;
}

bool IsLengthPrefixed(const uint8_t* data, std::size_t size) {
    if (!data || size < 5) return false;
    if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return false;
    for (std::size_t pos = 0; pos < size;) {
        if (size - pos < 5) return false;  // a length and at least one byte of unit
        std::size_t length = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                             std::size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (length == 0 || length > size - pos - 4) return false;
        if (data[pos + 4] & 0x80) return false;  // forbidden_zero_bit of the unit's header
        pos += 4 + length;
    }
    return true;
}

bool IsLengthChain(const uint8_t* data, std::size_t size) {
    if (!data || size < 5) return false;
    for (std::size_t pos = 0; pos < size;) {
        if (size - pos < 5) return false;
        std::size_t length = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                             std::size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (length == 0 || length > size - pos - 4) return false;
        if (data[pos + 4] & 0x80) return false;
        pos += 4 + length;
    }
    return true;
}

std::size_t RewriteToLengthPrefixed(uint8_t* data, std::size_t size, ByteScratch& scratch,
                                    std::vector<StartCode>& codes, uint8_t** out) {
    *out = data;
    if (!data || size < 4) return 0;
    if (IsLengthPrefixed(data, size)) return size;  // already rewritten, by an earlier muxer
    return AnnexBToLengthPrefixed(data, size, scratch, codes, out);
}

std::size_t AnnexBToLengthPrefixed(uint8_t* data, std::size_t size, ByteScratch& scratch,
                                   std::vector<StartCode>& codes, uint8_t** out) {
    *out = data;
    if (!data || size < 4) return 0;
    // One scan: every start code, and whether any is three bytes long.
    codes.clear();
    std::size_t threeByteCodes = 0;
    for (StartCode code = FindAnyStartCode(data, size, 0); code.length;
         code = FindAnyStartCode(data, size, code.offset + code.length)) {
        codes.push_back(code);
        threeByteCodes += code.length == 3;
    }
    if (codes.empty()) {
        // No start code: the payload is one unit whose first four bytes make room for the length.
        WriteBE32(data, size - 4);
        return size;
    }

    if (threeByteCodes == 0) {
        // Each 00 00 00 01 becomes the unit's length in place; units move down only over bytes
        // that stood before the first start code.
        std::size_t written = 0;
        for (std::size_t k = 0; k < codes.size(); ++k) {
            std::size_t unitEnd = k + 1 < codes.size() ? codes[k + 1].offset : size;
            std::size_t unitSize = unitEnd - codes[k].offset;
            WriteBE32(data + codes[k].offset, unitSize - 4);
            if (codes[k].offset != written) std::memmove(data + written, data + codes[k].offset, unitSize);
            written += unitSize;
        }
        return written;
    }

    // Three-byte codes grow the payload by one byte each: build the result beside it.
    uint8_t* target = scratch.Reserve(size - codes[0].offset + threeByteCodes);
    std::size_t written = 0;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        std::size_t bodyStart = codes[k].offset + codes[k].length;
        std::size_t bodyEnd = k + 1 < codes.size() ? codes[k + 1].offset : size;
        std::size_t bodySize = bodyEnd - bodyStart;
        WriteBE32(target + written, bodySize);
        if (bodySize) std::memcpy(target + written + 4, data + bodyStart, bodySize);
        written += 4 + bodySize;
    }
    *out = target;
    return written;
}

std::size_t CopyToLengthPrefixed(const uint8_t* data, std::size_t size, uint8_t* target, bool streaming) {
    if (!data || size < 4) return 0;
    if (IsLengthPrefixed(data, size)) {
        std::memcpy(target, data, size);
        return size;
    }
    return CopyAnnexBToLengthPrefixed(data, size, target, streaming);
}

std::size_t CopyAnnexBToLengthPrefixed(const uint8_t* data, std::size_t size, uint8_t* target, bool streaming) {
    if (!data || size < 4) return 0;
    StartCode code = FindAnyStartCode(data, size, 0);
    if (!code.length) {
        std::memcpy(target, data, size);
        WriteBE32(target, size - 4);
        return size;
    }
    // Each unit's body is copied by the search for the code that ends it; its length goes in
    // front once that code is known. Bytes before the first code are dropped.
    std::size_t written = 0;
    while (code.length) {
        std::size_t bodyStart = code.offset + code.length;
        StartCode next = CopyUntilStartCode(data, size, bodyStart, target + written + 4, streaming);
        std::size_t bodyEnd = next.length ? next.offset : size;
        WriteBE32(target + written, bodyEnd - bodyStart);
        written += 4 + (bodyEnd - bodyStart);
        code = next;
    }
    return written;
}

std::size_t CopyLengthPrefixedToAnnexB(const uint8_t* data, std::size_t size, uint8_t* target) {
    if (!IsLengthChain(data, size)) return 0;
    std::memcpy(target, data, size);
    for (std::size_t pos = 0; pos < size;) {
        std::size_t length = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                             std::size_t(data[pos + 2]) << 8 | data[pos + 3];
        target[pos] = target[pos + 1] = target[pos + 2] = 0;
        target[pos + 3] = 1;
        pos += 4 + length;
    }
    return size;
}

bool CollectParameterSets(const uint8_t* data, int size, std::vector<AVC_EXTRA_DATA>& sps,
                          std::vector<AVC_EXTRA_DATA>& pps) {
    if (data && size >= 4) {
        const uint8_t* end = data + size;
        unsigned long length = 0;
        const uint8_t* unit = FindNextUnit(data, end, length);
        bool annexB = data[0] == 0 && data[1] == 0 && ((data[2] == 0 && data[3] == 1) || data[2] == 1) && unit;
        if (annexB)
            WalkAnnexB(end, unit, length, sps, pps);
        else
            WalkRecord(data, std::size_t(size), sps, pps);
    }
    return !sps.empty() && !pps.empty();
}

std::size_t AvcCRecordSize(const std::vector<AVC_EXTRA_DATA>& sps, const std::vector<AVC_EXTRA_DATA>& pps) {
    if (sps.empty() || sps[0].nSize < 8) return 0;
    std::size_t size = 7;
    auto add = [&size](const AVC_EXTRA_DATA& entry) { size += std::size_t(entry.nSize) - 2; };
    ForEachRecordEntry(sps, kMaxRecordSps, add);
    ForEachRecordEntry(pps, kMaxRecordPps, add);
    SpsFormat format;
    if (FormatTrailer(sps[0], format)) size += 4;
    return size;
}

void WriteAvcCRecord(const std::vector<AVC_EXTRA_DATA>& sps, const std::vector<AVC_EXTRA_DATA>& pps,
                     uint8_t* out) {
    const uint8_t* first = sps[0].pData.get();
    out[0] = 0x01;      // configurationVersion
    out[1] = first[5];  // AVCProfileIndication
    out[2] = first[6];  // profile_compatibility
    out[3] = first[7];  // AVCLevelIndication
    out[4] = 0xFF;      // reserved '111111', lengthSizeMinusOne = 3
    std::size_t pos = 6;
    auto put = [&pos, out](const AVC_EXTRA_DATA& entry) {
        std::size_t nalSize = std::size_t(entry.nSize) - 4;
        WriteBE16(out + pos, nalSize);
        std::memcpy(out + pos + 2, entry.pData.get() + 4, nalSize);
        pos += 2 + nalSize;
    };
    // reserved '111' and numOfSequenceParameterSets
    out[5] = uint8_t(0xE0 | ForEachRecordEntry(sps, kMaxRecordSps, put));
    std::size_t ppsCountAt = pos++;
    out[ppsCountAt] = uint8_t(ForEachRecordEntry(pps, kMaxRecordPps, put));  // numOfPictureParameterSets
    SpsFormat format;
    if (!FormatTrailer(sps[0], format)) return;
    out[pos++] = uint8_t(0xFC | format.chromaFormatIdc);        // reserved '111111', chroma_format
    out[pos++] = uint8_t(0xF8 | (format.bitDepthLuma - 8));     // reserved '11111', bit_depth_luma_minus8
    out[pos++] = uint8_t(0xF8 | (format.bitDepthChroma - 8));   // reserved '11111', bit_depth_chroma_minus8
    out[pos++] = 0;                                             // numOfSequenceParameterSetExt
}

}  // namespace h264
