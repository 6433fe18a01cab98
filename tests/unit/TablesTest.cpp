// The tables a host reads in place: formats, accepted codecs, containers, codec ids.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "tables/CodecTable.h"
#include "FormatTable.h"
#include "plugin/MultiStreamFFInterface.h"
#include "tables/ContainerTable.h"
#include "TestSupport.h"

using testing_support::FourCCString;
using testing_support::LogCapture;

namespace {

// Walks a codec list up to the entry whose dwFourCC is zero; a null list gives an empty vector.
// The reserved word is checked with EXPECT, so a wrong one is reported and the walk still returns
// the whole list.
std::vector<std::string> ListOf(const ENCODER_ENTRY* list) {
    std::vector<std::string> codes;
    for (; list && list->dwFourCC; ++list) {
        EXPECT_EQ(list->dwReserved, 0u);
        codes.push_back(FourCCString(list->dwFourCC));
    }
    return codes;
}

// Every wchar_t after the terminating NUL must be zero.
template <std::size_t N>
void ExpectZeroTail(const wchar_t (&field)[N]) {
    // N comes from the array type, so the whole field is covered. For L".mov" the length is 4 and
    // the loop runs from index 4, the terminator itself, to N - 1. ASSERT leaves only this helper,
    // so the caller goes on with its next field.
    std::size_t length = std::wcslen(field);
    for (std::size_t i = length; i < N; ++i) ASSERT_EQ(field[i], L'\0') << "index " << i;
}

}  // namespace

TEST(FormatRegistry, ReturnsTheSixFormatsAndLogs) {
    LogCapture log;
    const FILE_FORMAT_INFO* formats = GetFileMultiStreamFormats();
    // Compared by address: the host gets the table itself, not a copy, and a second call gives the
    // same pointer. Each of the two calls logs its line once, hence the count of 2 below.
    EXPECT_EQ(formats, FormatArray);
    EXPECT_EQ(GetFileMultiStreamFormats(), formats);
    EXPECT_EQ(log.Count(L"tovan_msffcodec: Return file formats... \n"), 2);

    struct Row {
        const char* fourcc;
        const wchar_t* extension;
        const wchar_t* shortName;
        const wchar_t* description;
        const ENCODER_ENTRY* audio;
        const ENCODER_ENTRY* video;
        const ENCODER_ENTRY* subtitle;
    };
    // The last three columns are addresses of the shared lists, not their contents: MOV and MP4
    // must point at the very same three arrays. The text subtitle formats carry null for audio and
    // video rather than a pointer to an empty list.
    const Row expected[] = {
        {"MSOV", L".mov", L"MOV", L"MPEG-4 Movie", FF_MSAudioEncoders, FF_MSVideoEncoders, FF_MSMOVSubpciEncoders},
        {"MSP4", L".mp4", L"MP4", L"MPEG-4 Movie", FF_MSAudioEncoders, FF_MSVideoEncoders, FF_MSMOVSubpciEncoders},
        {"MSKV", L".mkv", L"MKV", L"MKV File", FF_MSAudioEncoders, FF_MSVideoEncoders, FF_MSMKVSubpciEncoders},
        {"ASS ", L".ass", L"ass", L"ass File", nullptr, nullptr, FF_MSSubpciEncoders},
        {"SSA ", L".ssa", L"ssa", L"ssa File", nullptr, nullptr, FF_MSSubpciEncoders},
        {"SRT ", L".srt", L"srt", L"srt File", nullptr, nullptr, FF_MSSubpciEncoders},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].fourcc);
        const FILE_FORMAT_INFO& f = formats[i];
        EXPECT_EQ(FourCCString(f.dwFourCC), expected[i].fourcc);
        EXPECT_STREQ(f.szExtension, expected[i].extension);
        EXPECT_STREQ(f.szShortName, expected[i].shortName);
        EXPECT_STREQ(f.szDescription, expected[i].description);
        // STREQ stops at the terminator, so the rest of each fixed-size field needs this separate
        // look; leftover characters there would otherwise pass.
        ExpectZeroTail(f.szExtension);
        ExpectZeroTail(f.szShortName);
        ExpectZeroTail(f.szDescription);
        EXPECT_EQ(f.pAudioEncoders, expected[i].audio);
        EXPECT_EQ(f.pVideoEncoders, expected[i].video);
        EXPECT_EQ(f.pSubpicEncoders, expected[i].subtitle);
        EXPECT_EQ(f.nFlags, 1);
        EXPECT_EQ(f.dwReserved812, 0u);
        EXPECT_EQ(f.dwReserved892, 0u);
        // All six formats must carry the same six entry points, so the container is told apart by
        // its code and not by the functions a host calls.
        EXPECT_EQ(f.Funcs.pfnCreate, &CreateMediaFileMultiStream);
        EXPECT_EQ(f.Funcs.pfnAddStreamInfo, &AddStreamInfoMultiStream);
        EXPECT_EQ(f.Funcs.pfnInit, &InitMediaFileMultiStream);
        EXPECT_EQ(f.Funcs.pfnWriteEncodeFrame, &WriteEncodeFrameMultiStream);
        EXPECT_EQ(f.Funcs.pfnClose, &CloseMediaFileMultiStream);
        EXPECT_EQ(f.Funcs.pfnWriteExtraData, &WriteExtraDataMultiStream);
    }
    // The seventh entry is all zero.
    const auto* last = reinterpret_cast<const unsigned char*>(&formats[6]);
    // Going byte by byte covers each field and any padding, so a field added to the structure
    // later is checked without a change here.
    for (std::size_t i = 0; i < sizeof(FILE_FORMAT_INFO); ++i) ASSERT_EQ(last[i], 0) << "byte " << i;
}

TEST(FormatRegistry, AcceptedCodecLists) {
    // Vector equality fixes the order and the letter case as well as the set: "h264" and "H264"
    // are two entries. A code added, dropped or moved in a list must be changed here too.
    EXPECT_EQ(ListOf(FF_MSVideoEncoders),
              (std::vector<std::string>{"VA1 ", "AVHD", "K265", "HEVC", "A265", "I265", "E265", "Xvid", "HAVC",
                                        "h264", "K264", "H264", "B264", "I264", "A264", "AAVC", "NB24", "AB24",
                                        "IB24", "EB24", "IXBX", "QMP4", "VT64", "PS3H", "PAVC", "PM4V", "IAVC",
                                        "IM4V", "VAVC", "VM4V", "EAAC", "MP4V", "M264", "IPON", "MPON", "IPAN",
                                        "MPAN", "apco", "apcs", "apcn", "apch", "ap4h"}));
    EXPECT_EQ(ListOf(FF_MSAudioEncoders), (std::vector<std::string>{"AAC ", "KAAC", "MAAC", "AC3 "}));
    EXPECT_EQ(ListOf(FF_MSMOVSubpciEncoders), (std::vector<std::string>{"MTEX"}));
    EXPECT_EQ(ListOf(FF_MSMKVSubpciEncoders), (std::vector<std::string>{"SSA ", "ASS ", "SRT ", "TXET"}));
    EXPECT_EQ(ListOf(FF_MSSubpciEncoders), (std::vector<std::string>{"SSA ", "ASS ", "SRT "}));
    // Each list is closed by an entry of two zero words.
    EXPECT_EQ(FF_MSVideoEncoders[42].dwFourCC, 0u);
    // The video list holds 42 codes, so index 42 is its closing entry. ListOf stops on dwFourCC
    // alone and never looks at this word.
    EXPECT_EQ(FF_MSVideoEncoders[42].dwReserved, 0u);
}

// Ties the offered lists to the codec table: a code added to a list without a row in CodecArray,
// or with a row of another media kind, fails here.
TEST(FormatRegistry, EveryOfferedCodecButTxetHasARowOfItsKind) {
    struct List {
        const ENCODER_ENTRY* entries;
        EncMediaType kind;
    };
    for (List list : {List{FF_MSVideoEncoders, ENC_MEDIA_VIDEO}, List{FF_MSAudioEncoders, ENC_MEDIA_AUDIO},
                      List{FF_MSMOVSubpciEncoders, ENC_MEDIA_SUBTITLE}, List{FF_MSMKVSubpciEncoders, ENC_MEDIA_SUBTITLE},
                      List{FF_MSSubpciEncoders, ENC_MEDIA_SUBTITLE}}) {
        for (const ENCODER_ENTRY* e = list.entries; e->dwFourCC; ++e) {
            SCOPED_TRACE(FourCCString(e->dwFourCC));
            // Reset for each entry, so a kind left by the previous lookup cannot satisfy the check
            // below.
            EncMediaType kind = EncMediaType(0);
            AVCodecID id = CodecFourCC_2_CodecID(e->dwFourCC, &kind);
            // TXET is offered in the MKV list but has no row in the codec table. The kind check is
            // skipped for it because a lookup that finds nothing leaves the kind as it was.
            if (e->dwFourCC == MakeFourCC("TXET")) {
                EXPECT_EQ(id, AV_CODEC_ID_NONE);
                continue;
            }
            EXPECT_NE(id, AV_CODEC_ID_NONE);
            EXPECT_EQ(kind, list.kind);
        }
    }
}

TEST(ContainerTable, RowsAsStored) {
    struct Row {
        const char* fourcc;
        const char* shortName;
        const char* description;
        const char* mime;
        const char* extension;
    };
    // The MOV description repeats MP4's, and SSA's extension is "ass": both as hosts know them.
    const Row expected[] = {
        {"MSOV", "mov", "mp4 format", "QuickTime / MOV", "mov"},
        {"MSP4", "mp4", "mp4 format", "application/mp4", "mp4"},
        {"MSKV", "matroska", "mkv format", "video/x-matroska", "mkv"},
        {"ASS ", "ass", "substation alpha subtitle", "text/x-ass", "ass"},
        {"SSA ", "ssa", "substation alpha subtitle", "text/x-ass", "ass"},
        {"SRT ", "srt", "subrip subtitle", "application/x-subrip", "srt"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].fourcc);
        const FF_FORMAT_ENTRY& row = FFFormatList[i];
        EXPECT_EQ(FourCCString(row.dwFourCC), expected[i].fourcc);
        EXPECT_STREQ(row.pszShortName, expected[i].shortName);
        EXPECT_STREQ(row.pszDescription, expected[i].description);
        EXPECT_STREQ(row.pszMimeType, expected[i].mime);
        EXPECT_STREQ(row.pszExtension, expected[i].extension);
        EXPECT_EQ(row.nFlags, 1);
        EXPECT_EQ(row.dwReserved4, 0u);
        EXPECT_EQ(row.dwReserved44, 0u);
        // The lookup must return this very row by address. It would fail if an earlier row carried
        // the same code, so this also keeps the six codes distinct.
        EXPECT_EQ(GetFFOutputFormat(row.dwFourCC), &row);
    }
    const FF_FORMAT_ENTRY& end = FFFormatList[6];
    EXPECT_EQ(end.dwFourCC, 0u);
    EXPECT_EQ(end.pszShortName, nullptr);
    EXPECT_EQ(end.pszMimeType, nullptr);
    EXPECT_EQ(end.nFlags, 0);
}

TEST(ContainerTable, Search) {
    EXPECT_STREQ(GetFFOutputFormat(MakeFourCC("MSKV"))->pszMimeType, "video/x-matroska");
    EXPECT_STREQ(GetFFOutputFormat(MakeFourCC("SSA "))->pszShortName, "ssa");
    // A codec's code is not a container's, and the comparison is exact: "mskv" does not find
    // "MSKV".
    EXPECT_EQ(GetFFOutputFormat(MakeFourCC("H264")), nullptr);
    EXPECT_EQ(GetFFOutputFormat(MakeFourCC("mskv")), nullptr);
    // Zero equals the code of the closing row, so the search returns that row and not null. A
    // non-null result therefore does not by itself mean a known container; the closing row's name
    // and MIME type are null.
    EXPECT_EQ(GetFFOutputFormat(0), &FFFormatList[6]);
}

TEST(CodecTable, RowsInOrder) {
    struct Group {
        std::vector<const char*> fourccs;
        EncMediaType kind;
        AVCodecID id;
    };
    // The groups are laid end to end in table order: "AV1 " is row 0, "AVHD" row 1, the five HEVC
    // codes rows 2 to 6, and "BDAV" row 7. The sizes add up to 55.
    const std::vector<Group> groups = {
        {{"AV1 "}, ENC_MEDIA_VIDEO, AV_CODEC_ID_AV1},
        {{"AVHD"}, ENC_MEDIA_VIDEO, AV_CODEC_ID_DNXHD},
        {{"K265", "HEVC", "A265", "I265", "E265"}, ENC_MEDIA_VIDEO, AV_CODEC_ID_HEVC},
        {{"BDAV", "X264", "HAVC", "h264", "K264", "H264", "B264", "I264", "A264", "AAVC", "NB24", "AB24", "IB24",
          "EB24", "IXBX", "QMP4", "VT64", "PS3H", "PAVC", "IAVC", "VAVC", "EAAC", "M264", "IPON", "IPAN", "H100",
          "H50 "},
         ENC_MEDIA_VIDEO, AV_CODEC_ID_H264},
        {{"IM4V", "VM4V", "MP4V", "MPON", "PM4V", "MPAN", "Xvid"}, ENC_MEDIA_VIDEO, AV_CODEC_ID_MPEG4},
        {{"apco", "apcs", "apcn", "apch", "ap4h"}, ENC_MEDIA_VIDEO, AV_CODEC_ID_PRORES},
        {{"AAC ", "KAAC", "MAAC"}, ENC_MEDIA_AUDIO, AV_CODEC_ID_AAC},
        {{"AC3 "}, ENC_MEDIA_AUDIO, AV_CODEC_ID_AC3},
        {{"SRT "}, ENC_MEDIA_SUBTITLE, AV_CODEC_ID_SUBRIP},
        {{"MTEX"}, ENC_MEDIA_SUBTITLE, AV_CODEC_ID_MOV_TEXT},
        {{"SSA "}, ENC_MEDIA_SUBTITLE, AV_CODEC_ID_SSA},
        {{"ASS "}, ENC_MEDIA_SUBTITLE, AV_CODEC_ID_ASS},
        {{"VA1 "}, ENC_MEDIA_VIDEO, AV_CODEC_ID_AV1},  // appended: every earlier row keeps its place
    };
    // Runs on across the groups and is not reset, so a code missing from one group shifts every
    // comparison after it.
    std::size_t row = 0;
    for (const Group& group : groups) {
        for (const char* fourcc : group.fourccs) {
            SCOPED_TRACE(fourcc);
            // Checked before the row is read, so a list above that grew too long stops here
            // instead of being compared with the closing rows and whatever follows them.
            ASSERT_LT(row, 55u);
            EXPECT_EQ(FourCCString(CodecArray[row].dwFourCC), fourcc);
            EXPECT_EQ(CodecArray[row].eMediaType, group.kind);
            EXPECT_EQ(CodecArray[row].nCodecId, int(group.id));
            ++row;
        }
    }
    EXPECT_EQ(row, 55u);
    // Two zero rows, 55 and 56, close this table, where the lists and the container table are
    // checked for one.
    for (std::size_t i = 55; i < 57; ++i) {
        EXPECT_EQ(CodecArray[i].dwFourCC, 0u);
        EXPECT_EQ(int(CodecArray[i].eMediaType), 0);
        EXPECT_EQ(CodecArray[i].nCodecId, 0);
    }
}

TEST(CodecTable, Lookup) {
    struct Case {
        uint32_t fourcc;
        AVCodecID id;
        EncMediaType kind;  // 0: the out-parameter keeps its value
    };
    // Only exact codes are found: "h264" has a row of its own, "h265" has none. Zero gives
    // AV_CODEC_ID_NONE and leaves the kind alone, unlike GetFFOutputFormat(0), which hands out its
    // closing row.
    const Case cases[] = {
        {MakeFourCC("H264"), AV_CODEC_ID_H264, ENC_MEDIA_VIDEO},
        {MakeFourCC("h264"), AV_CODEC_ID_H264, ENC_MEDIA_VIDEO},
        {MakeFourCC("H50 "), AV_CODEC_ID_H264, ENC_MEDIA_VIDEO},
        {MakeFourCC("ap4h"), AV_CODEC_ID_PRORES, ENC_MEDIA_VIDEO},
        {MakeFourCC("AVHD"), AV_CODEC_ID_DNXHD, ENC_MEDIA_VIDEO},
        {MakeFourCC("Xvid"), AV_CODEC_ID_MPEG4, ENC_MEDIA_VIDEO},
        {MakeFourCC("MTEX"), AV_CODEC_ID_MOV_TEXT, ENC_MEDIA_SUBTITLE},
        {MakeFourCC("AC3 "), AV_CODEC_ID_AC3, ENC_MEDIA_AUDIO},
        {MakeFourCC("VA1 "), AV_CODEC_ID_AV1, ENC_MEDIA_VIDEO},
        {MakeFourCC("TXET"), AV_CODEC_ID_NONE, EncMediaType(0)},
        {MakeFourCC("h265"), AV_CODEC_ID_NONE, EncMediaType(0)},
        {0, AV_CODEC_ID_NONE, EncMediaType(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FourCCString(c.fourcc));
        // 77 is a marker. After a miss it must still be there, which shows that the lookup writes
        // the kind only when it finds a row; after a hit it must be replaced.
        EncMediaType kind = EncMediaType(77);
        EXPECT_EQ(CodecFourCC_2_CodecID(c.fourcc, &kind), c.id);
        EXPECT_EQ(kind, c.kind == 0 ? EncMediaType(77) : c.kind);
        // The out-parameter is optional: null must be accepted and give the same id.
        EXPECT_EQ(CodecFourCC_2_CodecID(c.fourcc, nullptr), c.id);
    }
}
