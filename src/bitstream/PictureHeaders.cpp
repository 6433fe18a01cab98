#include "bitstream/PictureHeaders.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "bitstream/H264Bitstream.h"

namespace picture {
namespace {

// --- units ---------------------------------------------------------------------------------

enum class Codec : uint8_t { H264, Hevc, Mpeg4 };

bool IsPicture(Codec codec, uint8_t header) {
    if (codec == Codec::H264) return (header & 0x1F) >= 1 && (header & 0x1F) <= 5;
    if (codec == Codec::Hevc) return ((header >> 1) & 0x3F) < 32;
    return header == 0xB6;  // a video object plane
}

// Of a picture's unit only its first bytes are read (the slice or VOP header), nor is its end
// searched for: a key frame's picture data is most of its bytes.
constexpr std::size_t kPictureHead = 128;

// Calls unit(data, size) for each unit of span, in order, until it returns false; a picture's
// unit is cut to kPictureHead bytes. Returns false when the span's layout does not hold (a
// length or record field running past the end).
template <typename Unit>
bool ForEachUnit(const Span& span, Codec codec, Unit unit) {
    const uint8_t* d = span.data;
    const std::size_t n = span.data ? span.size : 0;
    auto head = [&](const uint8_t* at, std::size_t len) {
        return IsPicture(codec, at[0]) && len > kPictureHead ? kPictureHead : len;
    };
    if (span.layout == Layout::Lengths) {
        std::size_t pos = 0;
        while (pos + 4 <= n) {
            const std::size_t len = std::size_t(d[pos]) << 24 | std::size_t(d[pos + 1]) << 16 |
                                    std::size_t(d[pos + 2]) << 8 | d[pos + 3];
            if (len == 0 || len > n - pos - 4) return false;
            if (!unit(d + pos + 4, head(d + pos + 4, len))) return true;
            pos += 4 + len;
        }
        return pos == n;
    }
    if (span.layout == Layout::Record) {
        auto be16 = [&](std::size_t at) { return std::size_t(d[at]) << 8 | d[at + 1]; };
        // One array of units behind 16-bit lengths, as both records hold them: 1 to go on, 0 when
        // unit() asked to stop, -1 when a length runs past the end.
        auto lengthArray = [&](std::size_t& pos, std::size_t count) {
            while (count--) {
                if (pos + 2 > n || be16(pos) > n - pos - 2) return -1;
                const std::size_t len = be16(pos);
                if (len && !unit(d + pos + 2, head(d + pos + 2, len))) return 0;
                pos += 2 + len;
            }
            return 1;
        };
        if (codec == Codec::H264) {  // avcC: SPS count and SPS, PPS count and PPS, each behind a 16-bit length
            if (n < 6) return false;
            std::size_t pos = 5;
            for (int list = 0; list < 2; ++list) {
                if (pos >= n) return list == 1;
                const std::size_t count = list == 0 ? d[pos] & 0x1F : d[pos];
                ++pos;
                const int r = lengthArray(pos, count);
                if (r <= 0) return r == 0;
            }
            return true;
        }
        // hvcC: 22 bytes, the array count, then arrays of units behind 16-bit lengths.
        if (n < 23) return false;
        std::size_t pos = 23;
        for (unsigned arrays = d[22]; arrays > 0; --arrays) {
            if (pos + 3 > n) return false;
            const std::size_t count = be16(pos + 1);
            pos += 3;
            const int r = lengthArray(pos, count);
            if (r <= 0) return r == 0;
        }
        return true;
    }
    for (std::size_t from = 0; from < n;) {
        const h264::StartCode code = h264::FindAnyStartCode(d, n, from);
        if (code.length == 0) return true;
        const std::size_t begin = code.offset + code.length;
        if (begin >= n) return true;
        if (IsPicture(codec, d[begin])) {
            unit(d + begin, n - begin < kPictureHead ? n - begin : kPictureHead);
            return true;  // nothing after the first picture is read
        }
        const h264::StartCode next = h264::FindAnyStartCode(d, n, begin);
        const std::size_t end = next.length ? next.offset : n;
        if (end > begin && !unit(d + begin, end - begin)) return true;
        from = end;
    }
    return true;
}

// The unit's payload without emulation-prevention bytes (the 03 of each 00 00 03), copied in runs
// between them.
std::vector<uint8_t> ToRbsp(const uint8_t* nal, std::size_t size) {
    if (size == 0) return {};
    std::vector<uint8_t> rbsp(size);
    std::size_t out = 0, from = 0;
    for (std::size_t at = 2; at < size;) {
        const void* found = std::memchr(nal + at, 3, size - at);
        if (!found) break;
        const std::size_t three = std::size_t(static_cast<const uint8_t*>(found) - nal);
        // Two zeros before it, neither of them behind an 03 already taken out.
        if (three >= from + 2 && nal[three - 1] == 0 && nal[three - 2] == 0) {
            std::memcpy(rbsp.data() + out, nal + from, three - from);
            out += three - from;
            from = three + 1;
            at = three + 3;
        } else {
            at = three + 1;
        }
    }
    std::memcpy(rbsp.data() + out, nal + from, size - from);
    rbsp.resize(out + size - from);
    return rbsp;
}

// Bits of an RBSP up to its stop bit (trailing zero bytes and the stop bit not counted), as
// FFmpeg measures what is left of a unit.
std::size_t PayloadBits(const std::vector<uint8_t>& rbsp) {
    std::size_t size = rbsp.size();
    while (size > 0 && rbsp[size - 1] == 0) --size;
    if (size == 0) return 0;
    unsigned v = rbsp[size - 1], trailing = 1;
    while (!(v & 1)) v >>= 1, ++trailing;
    return size * 8 - trailing;
}

// Reads bits up to a limit; any read past it sets failed and yields zeros.
class Bits {
public:
    Bits(const std::vector<uint8_t>& bytes, std::size_t startByte, std::size_t limitBits)
        : m_bytes(bytes), m_pos(startByte * 8), m_limit(limitBits) {}
    Bits(const std::vector<uint8_t>& bytes, std::size_t startByte) : Bits(bytes, startByte, PayloadBits(bytes)) {}

    uint32_t U(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = v << 1 | Bit();
        return v;
    }
    bool Flag() { return Bit() != 0; }
    // ue(v) up to 32 bits of value; longer codes fail.
    uint32_t Ue() {
        unsigned leading = 0;
        while (!Bit()) {
            if (m_failed || ++leading > 31) {
                m_failed = true;
                return 0;
            }
        }
        const uint64_t rest = U(leading);
        return uint32_t((uint64_t(1) << leading) - 1 + rest);
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return k & 1 ? int32_t((k >> 1) + 1) : -int32_t(k >> 1);
    }
    void Skip(std::size_t n) {
        if (n > Left()) {
            m_failed = true;
            m_pos = m_limit;
            return;
        }
        m_pos += n;
    }
    bool Peek() const { return m_pos < m_limit && ((m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1); }
    std::size_t Left() const { return m_pos < m_limit ? m_limit - m_pos : 0; }
    std::size_t Pos() const { return m_pos; }
    bool Failed() const { return m_failed; }

private:
    unsigned Bit() {
        if (m_pos >= m_limit) {
            m_failed = true;
            return 0;
        }
        const unsigned bit = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return bit;
    }
    const std::vector<uint8_t>& m_bytes;
    std::size_t m_pos;
    std::size_t m_limit;
    bool m_failed = false;
};

// The sample aspect ratios of aspect_ratio_idc 0 to 16 (H.264 and HEVC).
constexpr unsigned kSar[17][2] = {{0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                  {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                  {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Whether an image of w x h samples is one FFmpeg accepts (av_image_check_size).
bool SizeAccepted(uint64_t w, uint64_t h) {
    return w > 0 && h > 0 && w < INT32_MAX && h < INT32_MAX && (w + 128) * (h + 128) < uint64_t(INT32_MAX / 8);
}

// An SEI message: payload type and its bytes within the RBSP.
struct SeiMessage {
    unsigned type;
    std::size_t offset, size;
};

// The messages of an SEI unit (RBSP from its header on; headerBytes 1 or 2). False when a
// message runs past the unit.
bool SeiMessages(const std::vector<uint8_t>& rbsp, std::size_t headerBytes, std::vector<SeiMessage>& out) {
    const std::size_t end = (PayloadBits(rbsp) + 7) / 8;
    std::size_t pos = headerBytes;
    while (pos + 2 <= end) {
        unsigned type = 0, size = 0;
        while (pos < end && rbsp[pos] == 0xFF) type += 255, ++pos;
        if (pos >= end) return false;
        type += rbsp[pos++];
        while (pos < end && rbsp[pos] == 0xFF) size += 255, ++pos;
        if (pos >= end) return false;
        size += rbsp[pos++];
        if (size > end - pos) return false;
        out.push_back(SeiMessage{type, pos, size});
        pos += size;
    }
    return true;
}

constexpr unsigned kSeiPictureTiming = 1;
constexpr unsigned kSeiUserDataUnregistered = 5;
constexpr unsigned kSeiMasteringDisplay = 137;
constexpr unsigned kSeiContentLight = 144;
constexpr unsigned kSeiAlternativeTransfer = 147;

// --- H.264 ---------------------------------------------------------------------------------

struct H264Sps {
    bool valid = false;
    unsigned chromaFormat = 1;
    bool frameMbsOnly = true, mbAdaptive = false;
    unsigned log2MaxFrameNum = 4, pocType = 0, log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int32_t offsetForTopToBottomField = 0;
    bool hrd = false;  // NAL or VCL HRD parameters
    unsigned cpbRemovalDelayLength = 24, dpbOutputDelayLength = 24, timeOffsetLength = 24;
    bool picStructPresent = false;
    unsigned bitDepth = 8;
    Headers facts;
};

struct H264Pps {
    bool valid = false;
    unsigned spsId = 0;
    bool cabac = false;
    bool bottomFieldPicOrderInFramePresent = false;
    int32_t initQp = 26;
    bool deblockingControl = false, redundantPicCount = false;
};

bool CodesChromaFormat(unsigned profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135: case 144:
        return true;
    default:
        return false;
    }
}

bool SkipH264ScalingList(Bits& b, unsigned size) {
    if (!b.Flag()) return true;
    int next = 8;
    for (unsigned i = 0; i < size; ++i) {
        const int32_t delta = b.Se();
        if (delta < -128 || delta > 127) return false;
        next = (next + delta) & 0xFF;
        if (next == 0) break;  // the rest repeats the last value (or, at the first, the default list)
    }
    return !b.Failed();
}

bool ReadH264Hrd(Bits& b, H264Sps& sps) {
    const uint32_t cpbCount = b.Ue() + 1;
    if (cpbCount > 32) return false;
    b.Skip(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < cpbCount; ++i) {
        b.Ue();
        b.Ue();
        b.Skip(1);
    }
    b.Skip(5);  // initial_cpb_removal_delay_length
    sps.cpbRemovalDelayLength = b.U(5) + 1;
    sps.dpbOutputDelayLength = b.U(5) + 1;
    sps.timeOffsetLength = b.U(5);
    sps.hrd = true;
    return !b.Failed();
}

// The part of the VUI that H.264 and HEVC share after the aspect ratio: overscan, the video
// signal type with its colour description, and the chroma sample location.
void ReadSignalAndChromaLocation(Bits& b, Headers& f) {
    if (b.Flag()) b.Skip(1);  // overscan
    f.signalType = b.Flag();
    if (f.signalType) {
        b.Skip(3);  // video_format
        f.fullRange = b.Flag();
        f.colourDescription = b.Flag();
        if (f.colourDescription) {
            f.primaries = b.U(8);
            f.transfer = b.U(8);
            f.matrix = b.U(8);
        }
    }
    f.chromaLocation = b.Flag();
    if (f.chromaLocation) {
        f.chromaLocationTop = b.Ue();
        b.Ue();
    }
}

bool ReadH264Vui(Bits& b, H264Sps& sps) {
    Headers& f = sps.facts;
    if (b.Flag()) {  // aspect_ratio_info_present_flag
        const unsigned idc = b.U(8);
        if (idc == 255) {
            f.sarNum = b.U(16);
            f.sarDen = b.U(16);
        } else if (idc < 17) {
            f.sarNum = kSar[idc][0];
            f.sarDen = kSar[idc][1];
        } else {
            return false;  // the decoder refuses the SPS
        }
    }
    ReadSignalAndChromaLocation(b, f);
    if (b.Failed()) return false;
    // A VUI cut short here is read as ending here.
    if (b.Peek() && b.Left() < 10) return true;
    if (b.Flag()) {  // timing_info_present_flag
        const uint32_t units = b.U(32), scale = b.U(32);
        if (!units || !scale) return false;
        b.Skip(1);
    }
    const bool nalHrd = b.Flag();
    if (nalHrd && !ReadH264Hrd(b, sps)) return false;
    const bool vclHrd = b.Flag();
    if (vclHrd && !ReadH264Hrd(b, sps)) return false;
    if (nalHrd || vclHrd) b.Skip(1);  // low_delay_hrd_flag
    sps.picStructPresent = b.Flag();
    return !b.Failed();
}

bool ReadH264Sps(const std::vector<uint8_t>& rbsp, unsigned& id, H264Sps& sps) {
    if (rbsp.size() < 5) return false;
    const unsigned profile = rbsp[1];
    Bits b(rbsp, 4);
    id = b.Ue();
    if (b.Failed() || id > 31) return false;
    sps = H264Sps{};
    if (CodesChromaFormat(profile)) {
        sps.chromaFormat = b.Ue();
        if (sps.chromaFormat > 3) return false;
        if (sps.chromaFormat == 3 && b.Flag()) return false;  // separate colour planes: refused
        const uint32_t luma = b.Ue() + 8, chroma = b.Ue() + 8;
        if (luma < 8 || luma > 14 || chroma != luma) return false;
        sps.bitDepth = luma;
        b.Skip(1);  // qpprime_y_zero_transform_bypass_flag
        if (b.Flag()) {
            const unsigned lists = sps.chromaFormat == 3 ? 12 : 8;
            for (unsigned i = 0; i < lists; ++i)
                if (!SkipH264ScalingList(b, i < 6 ? 16 : 64)) return false;
        }
    }
    const uint32_t log2MaxFrameNumMinus4 = b.Ue();
    if (log2MaxFrameNumMinus4 > 12) return false;
    sps.log2MaxFrameNum = log2MaxFrameNumMinus4 + 4;
    sps.pocType = b.Ue();
    if (sps.pocType == 0) {
        const uint32_t t = b.Ue();
        if (t > 12) return false;
        sps.log2MaxPocLsb = t + 4;
    } else if (sps.pocType == 1) {
        sps.deltaPicOrderAlwaysZero = b.Flag();
        b.Se();  // offset_for_non_ref_pic
        sps.offsetForTopToBottomField = b.Se();
        const uint32_t cycle = b.Ue();
        if (cycle >= 256) return false;
        for (uint32_t i = 0; i < cycle; ++i) b.Se();
    } else if (sps.pocType != 2) {
        return false;
    }
    if (b.Ue() > 16) return false;  // max_num_ref_frames
    b.Skip(1);                      // gaps_in_frame_num_value_allowed_flag
    const uint64_t mbWidth = uint64_t(b.Ue()) + 1, mbHeightUnits = uint64_t(b.Ue()) + 1;
    sps.frameMbsOnly = b.Flag();
    if (!sps.frameMbsOnly) sps.mbAdaptive = b.Flag();
    const uint64_t mbHeight = mbHeightUnits * (sps.frameMbsOnly ? 1 : 2);
    if (b.Failed() || !SizeAccepted(16 * mbWidth, 16 * mbHeight)) return false;
    b.Skip(1);  // direct_8x8_inference_flag
    const int width = int(16 * mbWidth), height = int(16 * mbHeight);
    sps.facts.width = width;
    sps.facts.height = height;
    if (b.Flag()) {  // frame_cropping_flag
        const uint64_t left = b.Ue(), right = b.Ue(), top = b.Ue(), bottom = b.Ue();
        const unsigned vsub = sps.chromaFormat == 1 ? 1 : 0;
        const unsigned hsub = sps.chromaFormat == 1 || sps.chromaFormat == 2 ? 1 : 0;
        const uint64_t stepX = 1u << hsub, stepY = uint64_t(sps.frameMbsOnly ? 1 : 2) << vsub;
        if ((left + right) * stepX >= uint64_t(width) || (top + bottom) * stepY >= uint64_t(height)) return false;
        sps.facts.width = width - int((left + right) * stepX);
        sps.facts.height = height - int((top + bottom) * stepY);
    }
    sps.facts.chromaFormat = sps.chromaFormat;
    if (b.Flag() && !ReadH264Vui(b, sps)) return false;
    if (b.Failed()) return false;
    sps.valid = true;
    return true;
}

bool ReadH264Pps(const std::vector<uint8_t>& rbsp, unsigned& id, H264Pps& pps) {
    Bits b(rbsp, 1);
    id = b.Ue();
    pps.spsId = b.Ue();
    pps.cabac = b.Flag();
    pps.bottomFieldPicOrderInFramePresent = b.Flag();
    if (b.Ue() != 0) return false;  // slice groups: not followed
    if (b.Ue() > 31 || b.Ue() > 31) return false;  // num_ref_idx_l0/l1_default_active_minus1
    b.Skip(3);  // weighted_pred_flag, weighted_bipred_idc
    pps.initQp = 26 + b.Se();
    b.Se();  // pic_init_qs_minus26
    b.Se();  // chroma_qp_index_offset
    pps.deblockingControl = b.Flag();
    b.Skip(1);  // constrained_intra_pred_flag
    pps.redundantPicCount = b.Flag();
    if (b.Failed() || id > 255 || pps.spsId > 31) return false;
    pps.valid = true;
    return true;
}

// The rest of an I or SI slice's header, checked as the decoder checks it: a header it
// refuses (a QP or deblocking offset out of range, a header running past the unit) gives no
// picture. Other slice types are left to the decoder.
bool IntraSliceHeaderHolds(Bits& b, unsigned sliceType, unsigned nalRefIdc, bool idr, const H264Sps& sps,
                           const H264Pps& pps) {
    const unsigned kind = sliceType % 5;
    if (kind != 2 && kind != 4) return false;  // not I or SI
    if (pps.redundantPicCount) b.Ue();
    if (nalRefIdc) {
        if (idr) {
            b.Skip(2);
        } else if (b.Flag()) {  // adaptive_ref_pic_marking_mode_flag
            for (unsigned n = 0;; ++n) {
                const uint32_t op = b.Ue();
                if (b.Failed() || op > 6 || n >= 66) return false;
                if (op == 0) break;
                if (op == 1 || op == 3) b.Ue();
                if (op == 2) b.Ue();
                if (op == 3 || op == 6) b.Ue();
                if (op == 4) b.Ue();
            }
        }
    }
    const int64_t qp = int64_t(pps.initQp) + 6 * (int64_t(sps.bitDepth) - 8) + b.Se();
    if (qp < 0 || qp > 51 + 6 * (int64_t(sps.bitDepth) - 8)) return false;
    if (kind == 4) b.Se();  // slice_qs_delta
    if (pps.deblockingControl) {
        const uint32_t idc = b.Ue();
        if (idc > 2) return false;
        if (idc != 1) {
            const int32_t alpha = b.Se(), beta = b.Se();
            if (alpha < -6 || alpha > 6 || beta < -6 || beta > 6) return false;
        }
    }
    return !b.Failed();
}

// pic_struct values and their clock timestamp counts.
constexpr unsigned kPicStructTopField = 1, kPicStructBottomField = 2, kPicStructTopBottom = 3,
                   kPicStructBottomTop = 4, kPicStructTopBottomTop = 5, kPicStructTripling = 8;
constexpr unsigned kClockTimestamps[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};

// pic_struct and ct_type of a picture timing message, read with the active SPS.
bool ReadPictureTiming(const std::vector<uint8_t>& rbsp, const SeiMessage& m, const H264Sps& sps, unsigned& picStruct,
                       unsigned& ctType) {
    Bits b(rbsp, m.offset, (m.offset + m.size) * 8);
    if (sps.hrd) {
        b.Skip(sps.cpbRemovalDelayLength);
        b.Skip(sps.dpbOutputDelayLength);
    }
    picStruct = b.U(4);
    ctType = 0;
    if (b.Failed() || picStruct > kPicStructTripling) return false;
    for (unsigned i = 0; i < kClockTimestamps[picStruct]; ++i) {
        if (!b.Flag()) continue;  // clock_timestamp_flag
        ctType |= 1u << b.U(2);
        b.Skip(1);  // nuit_field_based_flag
        b.Skip(5);  // counting_type
        const bool full = b.Flag();
        b.Skip(2);  // discontinuity_flag, cnt_dropped_flag
        b.Skip(8);  // n_frames
        if (full) {
            b.Skip(17);
        } else if (b.Flag()) {
            b.Skip(6);
            if (b.Flag()) {
                b.Skip(6);
                if (b.Flag()) b.Skip(5);
            }
        }
        b.Skip(sps.timeOffsetLength);
    }
    return !b.Failed();
}

}  // namespace

bool ReadH264(const Span& config, const Span& frame, Headers& out) {
    std::array<H264Sps, 32> spss{};
    std::array<H264Pps, 256> ppss{};
    bool ok = true;
    auto parameterSet = [&](const uint8_t* nal, std::size_t size) {
        const unsigned type = nal[0] & 0x1F;
        if (type != 7 && type != 8) return true;
        const std::vector<uint8_t> rbsp = ToRbsp(nal, size);
        unsigned id = 0;
        if (type == 7) {
            H264Sps sps;
            if (!ReadH264Sps(rbsp, id, sps)) return ok = false;
            spss[id] = sps;
        } else {
            H264Pps pps;
            // The decoder refuses a PPS whose SPS it has not seen.
            if (!ReadH264Pps(rbsp, id, pps) || !spss[pps.spsId].valid) return ok = false;
            ppss[id] = pps;
        }
        return true;
    };
    // The decoder reads only the parameter sets of the configuration.
    if (!ForEachUnit(config, Codec::H264, parameterSet) || !ok) return false;

    std::vector<uint8_t> timingRbsp;
    SeiMessage timing{0, 0, 0};
    bool haveTiming = false, done = false;
    const bool framed = ForEachUnit(frame, Codec::H264, [&](const uint8_t* nal, std::size_t size) {
        const unsigned type = nal[0] & 0x1F;
        if (type == 7 || type == 8) return parameterSet(nal, size);
        if (type == 6) {
            std::vector<uint8_t> rbsp = ToRbsp(nal, size);
            std::vector<SeiMessage> messages;
            if (!SeiMessages(rbsp, 1, messages)) return ok = false;
            for (const SeiMessage& m : messages) {
                // HDR and transfer messages: exported by some FFmpeg versions' decoders only.
                if (m.type == kSeiMasteringDisplay || m.type == kSeiContentLight || m.type == kSeiAlternativeTransfer)
                    return ok = false;
                // A message the decoder refuses ends its reading of the unit.
                if (m.type == kSeiUserDataUnregistered && m.size < 16) return ok = false;
                if (m.type == kSeiPictureTiming) {
                    if (m.size > 40) return ok = false;
                    timingRbsp = rbsp;
                    timing = m;
                    haveTiming = true;
                }
            }
            return true;
        }
        if (type < 1 || type > 5) return true;
        // The first slice: its header up to the picture order count.
        const std::vector<uint8_t> rbsp = ToRbsp(nal, size);
        Bits b(rbsp, 1, rbsp.size() * 8);
        const uint32_t firstMb = b.Ue(), sliceType = b.Ue(), ppsId = b.Ue();
        if (b.Failed() || firstMb != 0 || sliceType > 9 || ppsId > 255 || !ppss[ppsId].valid) return ok = false;
        const H264Pps& pps = ppss[ppsId];
        const H264Sps& sps = spss[pps.spsId];
        if (!sps.valid) return ok = false;
        b.Skip(sps.log2MaxFrameNum);
        bool field = false, bottom = false;
        if (!sps.frameMbsOnly) {
            field = b.Flag();
            if (field) bottom = b.Flag();
        }
        if (type == 5) b.Ue();  // idr_pic_id
        int64_t bottomMinusTop = 0;
        if (sps.pocType == 0) {
            b.Skip(sps.log2MaxPocLsb);
            if (pps.bottomFieldPicOrderInFramePresent && !field) bottomMinusTop = b.Se();
        } else if (sps.pocType == 1) {
            bottomMinusTop = sps.offsetForTopToBottomField;
            if (!sps.deltaPicOrderAlwaysZero) {
                b.Se();
                if (pps.bottomFieldPicOrderInFramePresent && !field) bottomMinusTop += b.Se();
            }
        }
        if (b.Failed() || !IntraSliceHeaderHolds(b, sliceType, (nal[0] >> 5) & 3, type == 5, sps, pps)) return ok = false;

        // The picture's flags as the decoder sets them: from pic_struct where the SPS says
        // picture timing messages carry it, else from the coding (fields or MBAFF).
        const bool fieldOrMbaff = field || (sps.mbAdaptive && !field);
        unsigned picStruct = 0, ctType = 0;
        const bool useTiming = sps.picStructPresent && haveTiming;
        if (useTiming && !ReadPictureTiming(timingRbsp, timing, sps, picStruct, ctType)) return ok = false;
        bool interlaced = fieldOrMbaff;
        if (useTiming) {
            interlaced = false;
            if (picStruct == kPicStructTopField || picStruct == kPicStructBottomField) interlaced = true;
            // A frame of two fields in a frame picture: the decoder takes the previous frame's
            // flag, which before the first frame says interlaced.
            if (picStruct == kPicStructTopBottom || picStruct == kPicStructBottomTop) interlaced = true;
            if ((ctType & 3) && picStruct <= kPicStructBottomTop) interlaced = (ctType & 2) != 0;
        }
        // Top field first from the fields' order counts: a field picture's other field is not
        // there yet (it counts as last); a frame's are top and bottom.
        bool topFirst;
        const bool countsDiffer = field || bottomMinusTop != 0;
        if (countsDiffer)
            topFirst = field ? !bottom : bottomMinusTop > 0;
        else if (useTiming)
            topFirst = picStruct == kPicStructTopBottom || picStruct == kPicStructTopBottomTop;
        else
            topFirst = interlaced;

        out = sps.facts;
        out.fieldOrder = !interlaced ? FieldOrder::Progressive : topFirst ? FieldOrder::TopFirst : FieldOrder::BottomFirst;
        done = true;
        return false;
    });
    return framed && ok && done;
}

// --- HEVC ----------------------------------------------------------------------------------

namespace {

struct HevcSps {
    bool valid = false;
    unsigned vpsId = 0;
    bool frameFieldInfo = false;
    Headers facts;
};

struct HevcPps {
    bool valid = false;
    unsigned spsId = 0;
};

constexpr unsigned kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcPrefixSei = 39;

bool SkipProfileTierLevel(Bits& b, unsigned maxSubLayers) {
    if (b.Left() < 88 + 8) return false;
    b.Skip(88);  // general profile space, tier, profile, compatibility and constraint flags
    b.Skip(8);   // general_level_idc
    bool profile[8]{}, level[8]{};
    for (unsigned i = 0; i + 1 < maxSubLayers; ++i) {
        profile[i] = b.Flag();
        level[i] = b.Flag();
    }
    if (maxSubLayers > 1)
        for (unsigned i = maxSubLayers - 1; i < 8; ++i) b.Skip(2);
    for (unsigned i = 0; i + 1 < maxSubLayers; ++i) {
        if (profile[i]) {
            if (b.Left() < 88) return false;
            b.Skip(88);
        }
        if (level[i]) {
            if (b.Left() < 8) return false;
            b.Skip(8);
        }
    }
    return !b.Failed();
}

bool SkipHevcScalingLists(Bits& b) {
    for (unsigned sizeId = 0; sizeId < 4; ++sizeId)
        for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!b.Flag()) {  // scaling_list_pred_mode_flag
                uint32_t delta = b.Ue();
                if (delta) {
                    delta *= sizeId == 3 ? 3 : 1;
                    if (matrixId < delta) return false;
                }
                continue;
            }
            const unsigned coefs = sizeId == 0 ? 16 : 64;
            if (sizeId > 1) {
                const int32_t dc = b.Se();
                if (dc < -7 || dc > 247) return false;
            }
            for (unsigned i = 0; i < coefs; ++i) b.Se();
            if (b.Failed()) return false;
        }
    return !b.Failed();
}

// The short-term reference picture sets of the SPS; counts holds each set's number of pictures.
bool SkipShortTermRefPicSet(Bits& b, unsigned index, std::vector<unsigned>& counts) {
    if (index > 0 && b.Flag()) {  // inter_ref_pic_set_prediction_flag
        const unsigned refCount = counts[index - 1];
        b.Skip(1);  // delta_rps_sign
        const uint32_t absDelta = b.Ue() + 1;
        if (absDelta < 1 || absDelta > 32768) return false;
        unsigned kept = 0;
        for (unsigned i = 0; i <= refCount; ++i) {
            const bool used = b.Flag();
            const bool useDelta = used ? true : b.Flag();
            if (useDelta) ++kept;
        }
        if (kept >= 32) return false;
        counts.push_back(kept);
        return !b.Failed();
    }
    const uint32_t negative = b.Ue(), positive = b.Ue();
    if (negative >= 16 || positive >= 16) return false;
    for (uint32_t i = 0; i < negative + positive; ++i) {
        const uint32_t delta = b.Ue() + 1;
        if (delta < 1 || delta > 32768) return false;
        b.Skip(1);  // used_by_curr_pic
    }
    counts.push_back(negative + positive);
    return !b.Failed();
}

bool ReadHevcVui(Bits& b, HevcSps& sps) {
    Headers& f = sps.facts;
    f.sarNum = 0;
    f.sarDen = 1;
    if (b.Flag()) {  // aspect_ratio_info_present_flag
        const unsigned idc = b.U(8);
        if (idc < 17) {
            f.sarNum = kSar[idc][0];
            f.sarDen = kSar[idc][1];
        } else if (idc == 255) {
            f.sarNum = b.U(16);
            f.sarDen = b.U(16);
        }  // other codes: the decoder keeps 0/1
    }
    ReadSignalAndChromaLocation(b, f);
    b.Skip(2);  // neutral_chroma_indication_flag, field_seq_flag
    sps.frameFieldInfo = b.Flag();
    return !b.Failed();
}

bool ReadHevcSps(const std::vector<uint8_t>& rbsp, unsigned& id, HevcSps& sps) {
    Bits b(rbsp, 2);
    sps = HevcSps{};
    sps.vpsId = b.U(4);
    const unsigned maxSubLayers = b.U(3) + 1;
    if (maxSubLayers > 7) return false;
    b.Skip(1);
    if (!SkipProfileTierLevel(b, maxSubLayers)) return false;
    id = b.Ue();
    if (b.Failed() || id >= 16) return false;
    unsigned chroma = b.Ue();
    if (chroma > 3) return false;
    if (chroma == 3 && b.Flag()) chroma = 0;  // separate colour planes: coded as monochrome
    const uint64_t width = b.Ue(), height = b.Ue();
    if (b.Failed() || !SizeAccepted(width, height)) return false;
    static constexpr unsigned kSubWidth[4] = {1, 2, 2, 1}, kSubHeight[4] = {1, 2, 1, 1};
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (b.Flag()) {  // conformance_window_flag
        left = uint64_t(b.Ue()) * kSubWidth[chroma];
        right = uint64_t(b.Ue()) * kSubWidth[chroma];
        top = uint64_t(b.Ue()) * kSubHeight[chroma];
        bottom = uint64_t(b.Ue()) * kSubHeight[chroma];
    }
    const uint32_t depth = b.Ue() + 8, depthChroma = b.Ue() + 8;
    if (chroma && depthChroma != depth) return false;
    if (depth != 8 && depth != 9 && depth != 10 && depth != 12) return false;
    const uint32_t log2MaxPocLsb = b.Ue() + 4;
    if (log2MaxPocLsb > 16) return false;
    const bool orderingInfo = b.Flag();
    for (unsigned i = orderingInfo ? 0 : maxSubLayers - 1; i < maxSubLayers; ++i) {
        const uint32_t maxDec = b.Ue() + 1, reorder = b.Ue();
        b.Ue();
        if (maxDec > 16 || reorder > 15) return false;
    }
    const uint32_t log2MinCb = b.Ue() + 3, diffCb = b.Ue(), log2MinTb = b.Ue() + 2, diffTb = b.Ue();
    if (b.Failed() || log2MinCb > 30 || diffCb > 30 || log2MinTb >= log2MinCb || diffTb > 30) return false;
    const uint32_t log2Ctb = log2MinCb + diffCb, log2MaxTb = log2MinTb + diffTb;
    if (log2Ctb < 4 || log2Ctb > 6 || log2MaxTb > (log2Ctb < 5 ? log2Ctb : 5)) return false;
    if (width & ((uint64_t(1) << log2MinCb) - 1) || height & ((uint64_t(1) << log2MinCb) - 1)) return false;
    const uint32_t depthInter = b.Ue(), depthIntra = b.Ue();
    if (depthInter > log2Ctb - log2MinTb || depthIntra > log2Ctb - log2MinTb) return false;
    if (b.Flag() && b.Flag() && !SkipHevcScalingLists(b)) return false;
    b.Skip(2);       // amp, sample_adaptive_offset
    if (b.Flag()) {  // pcm_enabled_flag
        const unsigned pcmDepth = b.U(4) + 1, pcmDepthChroma = b.U(4) + 1;
        b.Ue();
        b.Ue();
        if (pcmDepth > depth || pcmDepthChroma > depth) return false;
        b.Skip(1);
    }
    const uint32_t sets = b.Ue();
    if (sets > 64) return false;
    std::vector<unsigned> counts;
    for (uint32_t i = 0; i < sets; ++i)
        if (!SkipShortTermRefPicSet(b, i, counts)) return false;
    if (b.Flag()) {  // long_term_ref_pics_present_flag
        const uint32_t n = b.Ue();
        if (n > 32) return false;
        for (uint32_t i = 0; i < n; ++i) b.Skip(log2MaxPocLsb + 1);
    }
    b.Skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    sps.facts.sarNum = 0;
    sps.facts.sarDen = 1;
    if (b.Flag() && !ReadHevcVui(b, sps)) return false;
    if (b.Failed()) return false;
    // An output window that leaves nothing is ignored: the whole picture is shown.
    if (left + right >= width || top + bottom >= height) left = right = top = bottom = 0;
    sps.facts.width = int(width - left - right);
    sps.facts.height = int(height - top - bottom);
    sps.facts.chromaFormat = chroma;
    sps.valid = true;
    return true;
}

}  // namespace

bool ReadHevc(const Span& config, const Span& frame, Headers& out) {
    std::array<bool, 16> vpss{};
    std::array<HevcSps, 16> spss{};
    std::array<HevcPps, 64> ppss{};
    Headers sei;  // the mastering display and light level seen so far (the last of each counts)
    bool ok = true, done = false, inConfig = true;
    auto unit = [&](const uint8_t* nal, std::size_t size) {
        if (size < 3) return true;
        const unsigned type = (nal[0] >> 1) & 0x3F;
        if (type == kHevcVps) {
            vpss[nal[2] >> 4] = true;
            return true;
        }
        if (type == kHevcSps || type == kHevcPps) {
            const std::vector<uint8_t> rbsp = ToRbsp(nal, size);
            unsigned id = 0;
            if (type == kHevcSps) {
                HevcSps sps;
                // The decoder refuses an SPS whose VPS it has not seen, and a PPS whose SPS.
                if (!ReadHevcSps(rbsp, id, sps) || !vpss[sps.vpsId]) return ok = false;
                spss[id] = sps;
            } else {
                Bits b(rbsp, 2);
                id = b.Ue();
                HevcPps pps;
                pps.spsId = b.Ue();
                if (b.Failed() || id >= 64 || pps.spsId >= 16 || !spss[pps.spsId].valid) return ok = false;
                pps.valid = true;
                ppss[id] = pps;
            }
            return true;
        }
        if (type == kHevcPrefixSei) {
            const std::vector<uint8_t> rbsp = ToRbsp(nal, size);
            std::vector<SeiMessage> messages;
            if (!SeiMessages(rbsp, 2, messages)) return ok = false;
            for (std::size_t i = 0; i < messages.size(); ++i) {
                const SeiMessage& m = messages[i];
                if (m.type != kSeiMasteringDisplay && m.type != kSeiContentLight && m.type != kSeiAlternativeTransfer)
                    continue;
                // A message before it that the decoder refused would end its reading of the unit.
                if (i > 0) return ok = false;
                Bits b(rbsp, m.offset, (m.offset + m.size) * 8);
                if (m.type == kSeiAlternativeTransfer) {
                    // Taken from the frame's messages only (what the decoder keeps of the
                    // record's is not followed here).
                    if (inConfig || m.size < 1) return ok = false;
                    sei.alternativeTransfer = true;
                    sei.preferredTransfer = b.U(8);
                } else if (m.type == kSeiMasteringDisplay) {
                    if (m.size < 24) return ok = false;
                    for (auto& primary : sei.displayPrimaries) primary[0] = uint16_t(b.U(16)), primary[1] = uint16_t(b.U(16));
                    sei.whitePoint[0] = uint16_t(b.U(16));
                    sei.whitePoint[1] = uint16_t(b.U(16));
                    sei.maxLuminance = b.U(32);
                    sei.minLuminance = b.U(32);
                    sei.hasMastering = true;
                } else {
                    if (m.size < 4) return ok = false;
                    sei.maxContentLight = uint16_t(b.U(16));
                    sei.maxFrameAverageLight = uint16_t(b.U(16));
                    sei.hasLightLevel = true;
                }
            }
            return true;
        }
        if (type >= 32) return true;
        // The first slice: its picture parameter set.
        const std::vector<uint8_t> rbsp = ToRbsp(nal, size);
        Bits b(rbsp, 2, rbsp.size() * 8);
        if (!b.Flag()) return ok = false;     // first_slice_segment_in_pic_flag
        if (type >= 16 && type <= 23) b.Skip(1);  // no_output_of_prior_pics_flag
        const uint32_t ppsId = b.Ue();
        if (b.Failed() || ppsId >= 64 || !ppss[ppsId].valid) return ok = false;
        const HevcSps& sps = spss[ppss[ppsId].spsId];
        if (!sps.valid || sps.frameFieldInfo) return ok = false;
        out = sps.facts;
        out.hasMastering = sei.hasMastering;
        std::copy(&sei.displayPrimaries[0][0], &sei.displayPrimaries[0][0] + 6, &out.displayPrimaries[0][0]);
        out.whitePoint[0] = sei.whitePoint[0];
        out.whitePoint[1] = sei.whitePoint[1];
        out.maxLuminance = sei.maxLuminance;
        out.minLuminance = sei.minLuminance;
        out.hasLightLevel = sei.hasLightLevel;
        out.maxContentLight = sei.maxContentLight;
        out.maxFrameAverageLight = sei.maxFrameAverageLight;
        out.alternativeTransfer = sei.alternativeTransfer;
        out.preferredTransfer = sei.preferredTransfer;
        out.fieldOrder = FieldOrder::Unknown;
        done = true;
        return false;
    };
    if (!ForEachUnit(config, Codec::Hevc, unit) || !ok) return false;
    if (done) return false;  // a picture in the configuration
    inConfig = false;
    return ForEachUnit(frame, Codec::Hevc, unit) && ok && done;
}

// --- MPEG-4 video ----------------------------------------------------------------------------

namespace {

constexpr unsigned kMpeg4Par[6][2] = {{0, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

// The visual object header. A visual object that states video_signal_type (colour) is left to
// the decoder: FFmpeg versions differ in what they take of it.
bool ReadVisualObject(const std::vector<uint8_t>& bytes) {
    Bits b(bytes, 0, bytes.size() * 8);
    if (b.Flag()) b.Skip(7);  // visual_object_verid, visual_object_priority
    const unsigned type = b.U(4);
    if (type != 1 && type != 2) return !b.Failed();  // neither video nor still texture
    return !b.Flag() && !b.Failed();
}

// The VOL header: aspect ratio and size. False for what the reader leaves to the decoder
// (shapes other than rectangular, interlaced VOLs) and for a header it cannot read.
bool ReadVol(const std::vector<uint8_t>& bytes, Headers& f) {
    Bits b(bytes, 0, bytes.size() * 8);
    b.Skip(1);  // random_accessible_vol
    b.Skip(8);  // video_object_type_indication
    if (b.Flag()) b.Skip(7);  // video_object_layer_verid, video_object_layer_priority
    const unsigned aspect = b.U(4);
    if (aspect == 15) {
        f.sarNum = b.U(8);
        f.sarDen = b.U(8);
    } else if (aspect < 6) {
        f.sarNum = kMpeg4Par[aspect][0];
        f.sarDen = kMpeg4Par[aspect][1];
    } else {
        f.sarNum = 0;
        f.sarDen = 1;
    }
    if (b.Flag()) {  // vol_control_parameters
        b.Skip(3);   // chroma_format, low_delay
        if (b.Flag()) b.Skip(79);  // vbv_parameters
    }
    const unsigned shape = b.U(2);
    if (shape != 0) return false;  // not rectangular
    b.Skip(1);
    const unsigned resolution = b.U(16);
    if (!resolution) return false;
    unsigned bits = 1;
    while ((1u << bits) < resolution) ++bits;  // bits for 0 .. resolution - 1
    b.Skip(1);
    if (b.Flag()) b.Skip(bits);  // fixed_vop_time_increment
    b.Skip(1);
    const unsigned width = b.U(13);
    b.Skip(1);
    const unsigned height = b.U(13);
    b.Skip(1);
    const bool interlaced = b.Flag();
    if (b.Failed() || interlaced || !width || !height) return false;
    f.width = int(width);
    f.height = int(height);
    return true;
}

}  // namespace

bool ReadMpeg4(const Span& config, const Span& frame, Headers& out) {
    Headers f;
    f.sarNum = 0;
    f.sarDen = 1;
    bool vol = false, ok = true, vop = false;
    auto unit = [&](const uint8_t* data, std::size_t size) {
        const unsigned code = data[0];
        if (code == 0xB6) {  // the first VOP
            vop = true;
            return false;
        }
        const std::vector<uint8_t> body(data + 1, data + size);
        // The studio profiles (profile_and_level_indication 0xE1 to 0xE8) have headers of their own.
        if (code == 0xB0 && (body.empty() || (body[0] >= 0xE1 && body[0] <= 0xE8))) return ok = false;
        if (code == 0xB5 && !ReadVisualObject(body)) return ok = false;
        if (code >= 0x20 && code <= 0x2F) {
            if (!ReadVol(body, f)) return ok = false;
            vol = true;
        }
        return true;
    };
    Span annexB = config;
    annexB.layout = Layout::AnnexB;
    if (!ForEachUnit(annexB, Codec::Mpeg4, unit) || !ok || vop) return false;
    Span frameB = frame;
    frameB.layout = Layout::AnnexB;
    if (!ForEachUnit(frameB, Codec::Mpeg4, unit) || !ok || !vol || !vop) return false;
    f.chromaFormat = 1;
    f.fieldOrder = FieldOrder::Unknown;
    out = f;
    return true;
}

}  // namespace picture
