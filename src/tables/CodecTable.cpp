/*
 * Maps FourCC codes to FFmpeg codec ids through one exported constant array and a linear search
 * over it. Many codes share an id, so the mapping runs one way only and a codec id does not lead
 * back to a single FourCC. The zero rows at the end of the array are what stops the search, so new
 * rows have to go before them.
 */
#include "tables/CodecTable.h"

namespace {
// The parameter type takes literals of exactly four characters plus the terminator, so short codes
// are padded with a space, as in "AC3 "; "AC3" would not compile.
constexpr CODEC_MAP_ENTRY Row(const char (&code)[5], EncMediaType kind, AVCodecID id) {
    return CODEC_MAP_ENTRY{MakeFourCC(code), kind, int32_t(id)};
}
constexpr EncMediaType V = ENC_MEDIA_VIDEO;
constexpr EncMediaType A = ENC_MEDIA_AUDIO;
constexpr EncMediaType S = ENC_MEDIA_SUBTITLE;
}  // namespace

// Row order matters to hosts that read the table in place: "VA1 " (the FourCC the format lists
// offer for AV1) is appended after the original 54 rows so that every earlier row keeps its place.
extern "C" const CODEC_MAP_ENTRY CodecArray[57] = {
    Row("AV1 ", V, AV_CODEC_ID_AV1),
    Row("AVHD", V, AV_CODEC_ID_DNXHD),
    Row("K265", V, AV_CODEC_ID_HEVC), Row("HEVC", V, AV_CODEC_ID_HEVC), Row("A265", V, AV_CODEC_ID_HEVC),
    Row("I265", V, AV_CODEC_ID_HEVC), Row("E265", V, AV_CODEC_ID_HEVC),
    Row("BDAV", V, AV_CODEC_ID_H264), Row("X264", V, AV_CODEC_ID_H264), Row("HAVC", V, AV_CODEC_ID_H264),
    Row("h264", V, AV_CODEC_ID_H264), Row("K264", V, AV_CODEC_ID_H264), Row("H264", V, AV_CODEC_ID_H264),
    Row("B264", V, AV_CODEC_ID_H264), Row("I264", V, AV_CODEC_ID_H264), Row("A264", V, AV_CODEC_ID_H264),
    Row("AAVC", V, AV_CODEC_ID_H264), Row("NB24", V, AV_CODEC_ID_H264), Row("AB24", V, AV_CODEC_ID_H264),
    Row("IB24", V, AV_CODEC_ID_H264), Row("EB24", V, AV_CODEC_ID_H264), Row("IXBX", V, AV_CODEC_ID_H264),
    Row("QMP4", V, AV_CODEC_ID_H264), Row("VT64", V, AV_CODEC_ID_H264), Row("PS3H", V, AV_CODEC_ID_H264),
    Row("PAVC", V, AV_CODEC_ID_H264), Row("IAVC", V, AV_CODEC_ID_H264), Row("VAVC", V, AV_CODEC_ID_H264),
    Row("EAAC", V, AV_CODEC_ID_H264), Row("M264", V, AV_CODEC_ID_H264), Row("IPON", V, AV_CODEC_ID_H264),
    Row("IPAN", V, AV_CODEC_ID_H264), Row("H100", V, AV_CODEC_ID_H264), Row("H50 ", V, AV_CODEC_ID_H264),
    Row("IM4V", V, AV_CODEC_ID_MPEG4), Row("VM4V", V, AV_CODEC_ID_MPEG4), Row("MP4V", V, AV_CODEC_ID_MPEG4),
    Row("MPON", V, AV_CODEC_ID_MPEG4), Row("PM4V", V, AV_CODEC_ID_MPEG4), Row("MPAN", V, AV_CODEC_ID_MPEG4),
    Row("Xvid", V, AV_CODEC_ID_MPEG4),
    Row("apco", V, AV_CODEC_ID_PRORES), Row("apcs", V, AV_CODEC_ID_PRORES), Row("apcn", V, AV_CODEC_ID_PRORES),
    Row("apch", V, AV_CODEC_ID_PRORES), Row("ap4h", V, AV_CODEC_ID_PRORES),
    Row("AAC ", A, AV_CODEC_ID_AAC), Row("KAAC", A, AV_CODEC_ID_AAC), Row("MAAC", A, AV_CODEC_ID_AAC),
    Row("AC3 ", A, AV_CODEC_ID_AC3),
    Row("SRT ", S, AV_CODEC_ID_SUBRIP),
    Row("MTEX", S, AV_CODEC_ID_MOV_TEXT),
    Row("SSA ", S, AV_CODEC_ID_SSA),
    Row("ASS ", S, AV_CODEC_ID_ASS),
    Row("VA1 ", V, AV_CODEC_ID_AV1),
    CODEC_MAP_ENTRY{0, EncMediaType(0), 0},
    CODEC_MAP_ENTRY{0, EncMediaType(0), 0},
};

// The comparison is exact, including case and padding, which is why "H264" and "h264" each have a
// row. "VA1 " passes 54 rows before it matches the 55th.
AVCodecID CodecFourCC_2_CodecID(unsigned int dwFourCC, EncMediaType* peType) {
    // The loop has no bound other than a zero FourCC. An input of 0 therefore matches nothing: the
    // search ends at the first zero row and the result is AV_CODEC_ID_NONE.
    for (const CODEC_MAP_ENTRY* row = CodecArray; row->dwFourCC != 0; ++row) {
        if (row->dwFourCC != dwFourCC) continue;
        if (peType) *peType = row->eMediaType;
        return AVCodecID(row->nCodecId);
    }
    return AV_CODEC_ID_NONE;
}
