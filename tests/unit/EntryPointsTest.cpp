// The six entry points: handle checks, forwarding, and their log lines byte for byte.
#include <gtest/gtest.h>

#include "plugin/MultiStreamFFInterface.h"
#include "muxer/MultiStreamFFMuxer.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {
// Log lines are compared whole, so the prefix, the spacing and the newline at the end are all part
// of what callers can rely on.
const wchar_t* kCreateLine = L"tovan_msffcodec: CreateMediaFileMultiStream \n";
const wchar_t* kCloseLine = L"tovan_msffcodec:Close MediaFileMultiStream \n";
const wchar_t* kCloseMuxerLine = L"tovan_msffcodec:MultiStreamFFMuxer::CloseMediaFile \n";
}  // namespace

// A null handle is answered differently per entry point: registration reports 1, while writing a
// frame and opening report 0. The calls that return nothing must simply come back.
TEST(EntryPoints, NullHandles) {
    LogCapture log;
    auto param = VideoParams(MakeFourCC("H264"), 1920, 1080, 25, 8000000);
    EXPECT_EQ(AddStreamInfoMultiStream(nullptr, STREAM_TYPE_VIDEO, 1, 2, 3, *param), 1);
    EXPECT_TRUE(log.Lines().empty()) << "registration with a null handle logs nothing";

    // The frame itself is present, so the refusal below can come from the handle alone.
    MEDIA_FRAME frame{};
    EXPECT_EQ(WriteEncodeFrameMultiStream(nullptr, 0, &frame, nullptr), 0);
    EXPECT_TRUE(log.Lines().empty());

    // Opening logs the path before it looks at the handle, so the line appears although nothing is
    // opened.
    EXPECT_EQ(InitMediaFileMultiStream(nullptr, MakeFourCC("MSKV"), L"/tmp/x.mkv"), 0);
    unsigned char bytes[4] = {1, 2, 3, 4};
    WriteExtraDataMultiStream(nullptr, 0, bytes, 4);
    CloseMediaFileMultiStream(nullptr);
    // One line for each of the three calls above. The close line stands alone because the muxer's
    // own close line needs a muxer to write it.
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"tovan_msffcodec: Creating media file[/tmp/x.mkv]... Beigin \n",
                                                        L"tovan_msffcodec: WriteExtraDataMultiStream \n", kCloseLine}));
}

// Registers seven streams of different kinds on one handle, checks the lines each one logs, then
// looks into the muxer to see that the records arrived as given.
TEST(EntryPoints, RegistrationLogsEachKind) {
    LogCapture log;
    void* handle = CreateMediaFileMultiStream();
    ASSERT_NE(handle, nullptr);
    auto video = VideoParams(MakeFourCC("H264"), 1920, 1080, 29.97002997, 8000000);
    auto audio = AudioParams(MakeFourCC("AAC "), 48000, 2, 192000, L"");
    auto audioZho = AudioParams(MakeFourCC("AC3 "), 44100, 6, 448000, L"zho");
    auto internal = SubtitleParams(MakeFourCC("SRT "), L"eng");
    auto external = SubtitleParams(MakeFourCC("ASS "), L"");
    // Used for the two stream types given by number only, where the content of the record does not
    // matter.
    auto other = VideoParams(MakeFourCC("H264"), 1, 1, 1, 1);

    EXPECT_EQ(AddStreamInfoMultiStream(handle, STREAM_TYPE_VIDEO, 7, 3, 0, *video), 1);
    EXPECT_EQ(AddStreamInfoMultiStream(handle, STREAM_TYPE_AUDIO, 7, 4, 1, *audio), 1);
    EXPECT_EQ(AddStreamInfoMultiStream(handle, STREAM_TYPE_AUDIO, 7, 5, 2, *audioZho), 1);
    EXPECT_EQ(AddStreamInfoMultiStream(handle, STREAM_TYPE_SUBPIC_INTERNAL, 7, 6, 3, *internal), 1);
    EXPECT_EQ(AddStreamInfoMultiStream(handle, STREAM_TYPE_SUBPIC_EXTERNAL, 7, 8, 4, *external), 1);
    // Types 7 and 9 have no log text of their own: they return 1 and are stored, but add no line
    // to the expected list.
    EXPECT_EQ(AddStreamInfoMultiStream(handle, AV_STREAM_TYPE(7), 7, 9, 5, *other), 1);
    EXPECT_EQ(AddStreamInfoMultiStream(handle, AV_STREAM_TYPE(9), 7, 10, 6, *other), 1);

    // Eleven lines for eight calls: one from the creation and two for each of the five named
    // kinds, first the stream's place, then its format. The rate is printed with six decimals, so
    // 29.97002997 reads 29.970030.
    const std::vector<std::wstring> expected = {
        kCreateLine,
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamtype = VIDEO,programid=7 ,InStreamindex =3 ,OutStreamIndex=0 \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamfourcc= [H264],width=1920 ,height =1080 ,framerate=29.970030,bitrate=8000000 \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamtype = AUDIO,programid=7 ,InStreamindex =4 ,OutStreamIndex=1 \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamfourcc= [AAC ], channel=2 ,samplerate =48000 ,bitrate=192000 ,language=und \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamtype = AUDIO,programid=7 ,InStreamindex =5 ,OutStreamIndex=2 \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamfourcc= [AC3 ], channel=6 ,samplerate =44100 ,bitrate=448000 ,language=zho \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamtype = SUBPIC_Internal,programid=7 ,InStreamindex =6 ,OutStreamIndex=3 \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamfourcc = [SRT ] , language=eng \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamtype = SUBPIC_External,programid=7 ,InStreamindex =8 ,OutStreamIndex=4 \n",
        L"tovan_msffcodec:AddStreamInfoMultiStream::streamfourcc = [ASS ] , language=und \n",
    };
    EXPECT_EQ(log.Lines(), expected);

    // Every kind is registered, 7 and 9 included, and the empty language reaches the muxer empty.
    auto* muxer = static_cast<MultiStreamFFMuxer*>(handle);
    // An ASSERT and not an EXPECT, because the checks below index up to element 6 and would read
    // outside a shorter vector.
    ASSERT_EQ(muxer->m_vecStreams.size(), 7u);
    EXPECT_EQ(muxer->m_vecStreams[5].eStreamType, AV_STREAM_TYPE(7));
    EXPECT_EQ(muxer->m_vecStreams[6].eStreamType, AV_STREAM_TYPE(9));
    EXPECT_EQ(muxer->m_vecStreams[1].Param.Audio.szLanguage[0], L'\0');
    // Streams are kept in the order of registration, so index 2 is the AC3 stream, the third call,
    // with input index 5 and program 7.
    EXPECT_EQ(muxer->m_vecStreams[2].nInStreamIndex, 5);
    EXPECT_EQ(muxer->m_vecStreams[2].nProgramId, 7);

    log.Clear();
    CloseMediaFileMultiStream(handle);
    // The muxer is closed first and the entry point logs afterwards, so the muxer's line has to
    // come before the other.
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{kCloseMuxerLine, kCloseLine}));
}

TEST(EntryPoints, OpenChecksTheContainerFourCC) {
    LogCapture log;
    void* handle = CreateMediaFileMultiStream();
    log.Clear();
    // H264 names a codec and not a container, so the lookup of the output format fails and the
    // open stops there.
    EXPECT_EQ(InitMediaFileMultiStream(handle, MakeFourCC("H264"), L"/tmp/never.mkv"), 0);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::wstring>{L"tovan_msffcodec: Creating media file[/tmp/never.mkv]... Beigin \n",
                                         L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream GetFFOutputFormat Failed \n"}));
    auto* muxer = static_cast<MultiStreamFFMuxer*>(handle);
    EXPECT_EQ(muxer->m_pFormatCtx, nullptr) << "the muxer is not touched";

    // FourCC 0 matches the closing row, passes the check and fails inside the open.
    log.Clear();
    EXPECT_EQ(InitMediaFileMultiStream(handle, 0, L"/tmp/never.mkv"), 0);
    // Only the last line is compared, since the open logs lines of its own before it gives up.
    EXPECT_EQ(log.Lines().back(), L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream InitMediaFile Failed \n");
    CloseMediaFileMultiStream(handle);
}

// A full open through the C interface with a single SRT stream, the smallest case that gets as far
// as the success line.
TEST(EntryPoints, OpenSucceedsAndPassesTimestampMode) {
    TempDir dir;
    LogCapture log;
    void* handle = CreateMediaFileMultiStream();
    auto sub = SubtitleParams(MakeFourCC("SRT "));
    // The stream has to be registered before the open, which works from the streams the muxer
    // already holds.
    AddStreamInfoMultiStream(handle, STREAM_TYPE_SUBPIC_INTERNAL, 0, 0, 0, *sub);
    // Kept in a variable so that the pointer handed to the open stays valid for the whole call.
    std::wstring path = Widen(dir.File("a.srt"));
    EXPECT_EQ(InitMediaFileMultiStream(handle, MakeFourCC("SRT "), path.c_str()), 1);
    EXPECT_EQ(log.Lines().back(), L"tovan_msffcodec:MultiStreamFFMuxer::InitMediaFileMultiStream Success \n");
    // The call above names no timestamp mode, and the muxer holds mode 1 afterwards.
    EXPECT_EQ(static_cast<MultiStreamFFMuxer*>(handle)->m_nTimestampMode, 1);
    // The handle is a plain pointer without a destructor, so it must be closed here, while the
    // folder of the file still exists.
    CloseMediaFileMultiStream(handle);
}

TEST(EntryPoints, NullFrameIsRefusedAndExtraDataLogsFirst) {
    LogCapture log;
    void* handle = CreateMediaFileMultiStream();
    // The handle is valid this time, so the refusal is for the missing frame.
    EXPECT_EQ(WriteEncodeFrameMultiStream(handle, 0, nullptr, nullptr), 0);
    log.Clear();
    WriteExtraDataMultiStream(handle, 3, nullptr, 0);
    // The entry point logs before it forwards, and the muxer then reports the null data with the
    // stream index as it was given, although no stream 3 was registered. The muxer's line has no
    // library prefix.
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"tovan_msffcodec: WriteExtraDataMultiStream \n",
                                                        L"MultiStreamFFMuxer::WritExtraData  ExtraData = NULL,nStreamIndex = 3 \n"}));
    CloseMediaFileMultiStream(handle);
}
