// The muxer: one object writes one container file through FFmpeg's libavformat.
//
// Life of a muxer: streams are registered (AddEncodeStreamInfo), the output is opened
// (InitMediaFile: streams sorted by output index, one FFmpeg stream and codec context each,
// filled from the host's parameters; encoders opened only for codecs the host's data does not
// describe; file opened, header deferred),
// extradata is stored per stream (WritExtraData), frames are taken (WriteEncodePacket: held while
// a stream waits for its configuration record, then the header is written and the held frames
// drained in decode-time order, then written directly), and the output is closed (CloseMediaFile).
//
// Holding is bounded (kHoldCapBytes of payload or kHoldCapTime of media): at the cap, or at the
// close, a stream that still waits is dropped with a log line and every other stream is written.
#pragma once

#include <cstdint>
#include <vector>

#include "muxer/FFmpegHolders.h"
#include "bitstream/H264Bitstream.h"
#include "muxer/HeldArena.h"
#include "muxer/HostTime.h"
#include "muxer/WriteMode.h"
#include "muxer/MuxerOutput.h"
#include "muxer/StreamDescription.h"
#include "HostRecords.h"
#include "MultiStreamFFBaseMuxer.h"

// One frame held until the header is written, with the form its payload was kept in: the drain
// writes it in that form and never looks at its bytes to guess it again.
struct HeldFrame {
    uint8_t* data = nullptr;   // the payload, in the stream's arena
    int* sizes = nullptr;      // audio: the size list (count first), in the arena
    int64_t pts = 0;
    int64_t dts = 0;
    int size = 0;
    int duration = 0;          // audio: 100-ns units
    int durationMs = 0;        // subtitles
    uint32_t block = 0;        // arena block of the payload, released as the drain passes it
    bool key = false;
    PayloadForm form = PayloadForm::Unknown;  // video: the kept payload's form
};

// One registered stream. Held by value in the registry and moved whole when the open sorts it;
// it owns its codec context and, in its arena, the payloads and size lists of its held frames.
struct MUXER_STREAM {
    int nProgramId = 0;
    int nInStreamIndex = 0;
    int nOutStreamIndex = 0;
    AVStream* pStream = nullptr;      // owned by the format context; null until the open
    int nExtraDataSize = 0;           // valid bytes in ExtraData; 0 = none stored
    std::vector<uint8_t> ExtraData;   // the stored bytes (at most kMaxExtraDataSize)
    StreamParams Param;               // what the muxer reads of the host's EncodeParam
    AV_STREAM_TYPE eStreamType = AV_STREAM_TYPE(0);
    std::vector<HeldFrame> vecFrames; // held frames, in arrival order
    HeldArena heldBytes;
    CodecContextPtr pCodecCtx;            // this stream's codec context, from the open to the close
    bool bRefusalLogged = false;          // the first refused packet of the stream is logged
    bool bFormRefusalLogged = false;      // the first payload not in the stream's form is logged
    // The stream's parameter sets as its first key frame carried them (Annex B units or AV1
    // OBUs), taken as the frame arrived; empty until then.
    std::vector<uint8_t> keyFrameRecord;
    std::vector<AVC_EXTRA_DATA> vecSPS;   // H.264: this stream's own parameter sets
    std::vector<AVC_EXTRA_DATA> vecPPS;
    bool bEncoderDeferred = false;        // its encoder is looked up and opened only if nothing else describes the stream
    bool bDropped = false;                // dropped before the header: it has no record to write
    // Facts of the stream, each decided once: the form of its payloads (at its first frame), and
    // whether its stored extradata can make its configuration record and is a record itself (at
    // each store of extradata, an event of its own).
    PayloadForm form = PayloadForm::Unknown;
    bool bStoredUsable = false;
    bool bStoredIsRecord = false;
    bool bKeyFrameSeen = false;           // a key frame came before the header (with or without sets)
    int64_t llHeldBytes = 0;              // payload bytes held
    // Parameter sets handed over after the header (Annex B), written in band at the next key frame.
    std::vector<uint8_t> inBandSets;
    int64_t llHeldCost = 0;               // memory the held frames take: arena blocks and frame list

    MUXER_STREAM() = default;
    MUXER_STREAM(MUXER_STREAM&&) noexcept = default;
    MUXER_STREAM& operator=(MUXER_STREAM&&) noexcept = default;
    // Releases the payloads and size lists of every held frame, and the list itself.
    void ReleaseHeldFrames();
};

// Where a muxer stands. Set before the side effects of each step, so that a step that fails
// half-way is never run a second time.
enum class MuxerState {
    Registering,  // streams are being registered; no output yet
    Open,         // the output file is open, the header is deferred, nothing held
    Holding,      // frames are held until every stream has its configuration record
    Writing,      // the header is written; frames go straight to the file
    Refused,      // the open refused the streams, or the output failed: nothing more is written
    Closed,       // the output is closed
};

// Holding cap: whichever comes first, summed over the streams of one muxer.
constexpr int64_t kHoldCapBytes = int64_t(64) << 20;   // memory held frames take (payload, lists, records)
constexpr int64_t kHoldCapTime = int64_t(120) * 10000000;  // media held, in 100-ns units

class MSFF_EXPORT MultiStreamFFMuxer : public MultiStreamFFBaseMuxer {
public:
    MultiStreamFFMuxer();
    ~MultiStreamFFMuxer() override;
    MultiStreamFFMuxer(const MultiStreamFFMuxer&) = delete;
    MultiStreamFFMuxer& operator=(const MultiStreamFFMuxer&) = delete;

    int AddEncodeStreamInfo(AV_STREAM_TYPE eType, int nProgramId, int nInStreamIndex, int nOutStreamIndex,
                            const EncodeParam& param) override;
    bool InitMediaFile(const wchar_t* pszPath, unsigned int dwFourCC, int nTimestampMode) override;
    void CloseMediaFile() override;
    int WriteEncodePacket(int nOutStreamIndex, const MEDIA_FRAME* pFrame, int* pAudioSizes) override;
    void WritExtraData(int nOutStreamIndex, unsigned char* pData, int nSize) override;

    // Collects SPS and PPS from Annex B data or an avcC record into m_vecSPS / m_vecPPS (appending).
    // True when both lists hold an entry.
    bool ParsePPSSPS(unsigned char* pData, int nSize);
    // Builds the avcC record from the collected sets and installs it as pCodecCtx's extradata.
    // False for a null context or when there is no usable SPS (the extradata is then unchanged).
    bool ReadyForH264ExtraMp4(AVCodecContext* pCodecCtx);
    // First 00 00 00 01 in the n bytes at pData, or null.
    unsigned char* FindStartCode(unsigned char* pData, int nSize);
    // Next NAL unit behind a 3- or 4-byte start code in [pBegin, pEnd); sets nLength to its size.
    unsigned char* FindNextStartCodeEx(unsigned char* pBegin, unsigned char* pEnd, unsigned long& nLength);
    // Rewrites the frame's Annex B payload to 4-byte big-endian lengths; returns the new size.
    // Four-byte codes only: in place. With three-byte codes the result is built in a buffer the
    // muxer owns (see RewrittenData); the frame's bytes are then left as they were. A payload
    // already behind 4-byte lengths (h264::IsLengthPrefixed) is written as it is.
    int WriteH264PacketEx(const MEDIA_FRAME* pFrame);
    int WriteHEVCPacketEx(const MEDIA_FRAME* pFrame);

    // Packet writers: one host frame to FFmpeg packets. Return the bytes the container accepted.
    // The three leading ints are unused; they stay because the exported, mangled signatures that
    // hosts may link against carry them (every caller passes 0).
    int WriteVideoPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame);
    int WriteAudioPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame, int* pAudioSizes);
    int WriteSubpicPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame);

    // Where the last WriteH264PacketEx / WriteHEVCPacketEx put its result.
    MSFF_HIDDEN uint8_t* RewrittenData() const { return m_pRewritten; }
    // The first record whose nOutStreamIndex is nOutStreamIndex, or null.
    MSFF_HIDDEN MUXER_STREAM* FindStream(int nOutStreamIndex);
    // The record that owns an FFmpeg stream, or null.
    MSFF_HIDDEN MUXER_STREAM* FindStreamOf(const AVStream* pStream);

    std::vector<MUXER_STREAM> m_vecStreams;
    std::vector<AVC_EXTRA_DATA> m_vecPPS;
    std::vector<AVC_EXTRA_DATA> m_vecSPS;
    AvBuffer<uint8_t> m_pAvcC;     // avcC build buffer; grows to hold the record
    int m_nAvcCLen = 0;
    int m_nTimestampMode = 0;
    WriteModeSettings m_writeMode; // the layout the environment asked for at the last open

private:
    MuxerOutput m_output;  // owns the format context and its AVIO (declared before its views)

public:
    // Views of the output for readers: the context (null when there is none) and whether the
    // header step ran (0 or 1). Kept by m_output.
    AVFormatContext* const& m_pFormatCtx = m_output.ContextView();
    const int& m_bHeaderWritten = m_output.HeaderWrittenView();
    MSFF_HIDDEN MuxerState State() const { return m_state; }

private:
    // Whether the stream still waits for its configuration record: a video stream whose codec
    // needs one (H.264, HEVC, AV1, MPEG-4) with neither stored extradata nor a record from a key frame.
    MSFF_HIDDEN bool StreamWaits(const MUXER_STREAM& stream) const;
    // Whether any stream waits, or an audio or video stream other than pArriving has not given its
    // first frame yet (the file's time shift is decided from every stream's first frame).
    MSFF_HIDDEN bool AnyStreamWaits(const MUXER_STREAM* pArriving = nullptr) const;
    // Takes a waiting stream's record from a key frame as it arrives.
    MSFF_HIDDEN void LearnFromKeyFrame(MUXER_STREAM& stream, const MEDIA_FRAME& frame);
    // Fills every stream's codec context from the host's data before the header is written; an
    // encoder is opened only for a stream that nothing else describes.
    // Picture facts come from each video stream's first key frame (held, or the trigger).
    MSFF_HIDDEN void DescribeStreams(const MEDIA_FRAME* pTrigger, int nTriggerIndex);
    MSFF_HIDDEN bool DescribeVideo(MUXER_STREAM& stream);
    MSFF_HIDDEN bool DescribeAudio(MUXER_STREAM& stream);
    MSFF_HIDDEN void OpenFallbackEncoder(MUXER_STREAM& stream);
    // Matroska: default tracks.
    MSFF_HIDDEN void PrepareMatroska();
    MSFF_HIDDEN int HoldFrame(MUXER_STREAM& stream, const MEDIA_FRAME& frame, const int* pAudioSizes);
    MSFF_HIDDEN int HoldVideoPayload(MUXER_STREAM& stream, const MEDIA_FRAME& frame, HeldFrame& held);
    // The stream's payload form, decided at its first frame with a payload (see DecidePayloadForm).
    MSFF_HIDDEN PayloadForm FormOf(MUXER_STREAM& stream, const MEDIA_FRAME& frame);
    // A payload that is not in its stream's length-prefixed form: 0, logged once per stream.
    MSFF_HIDDEN int RefuseForm(MUXER_STREAM& stream);
    // The video writer with the payload's form known. checked: the payload was checked (or made)
    // when it was held, so a length-prefixed one needs no second look.
    MSFF_HIDDEN int WriteVideoFrame(MUXER_STREAM* stream, AVStream* pStream, const MEDIA_FRAME* pFrame,
                                    PayloadForm form, bool checked);
    // Fails the output after a step ran out of memory: one line, nothing more is written.
    MSFF_HIDDEN void FailStep();
    MSFF_HIDDEN void ReleaseAllHeld();
    // Whether stored extradata (the host's layout) can make the stream's configuration record.
    MSFF_HIDDEN static bool StoredRecordUsable(const MUXER_STREAM& stream, const uint8_t* pData, std::size_t nSize);
    MSFF_HIDDEN bool HeaderStep(const MEDIA_FRAME* pTrigger, int nTriggerIndex);
    MSFF_HIDDEN uint64_t HeldSpan() const;
    MSFF_HIDDEN bool HoldCapReached() const;
    MSFF_HIDDEN bool WriteHeaderAndDrain(const MEDIA_FRAME* pTrigger, int nTriggerIndex);
    MSFF_HIDDEN bool DropWaitingStreams();
    MSFF_HIDDEN bool RebuildWithoutDropped();
    MSFF_HIDDEN void ApplyVideoExtraData(MUXER_STREAM& stream);
    MSFF_HIDDEN void DrainHeldFrames();
    MSFF_HIDDEN void WriteHeldFrame(MUXER_STREAM& stream, std::size_t k);
    MSFF_HIDDEN bool RefusedByContainer(uint32_t dwContainer);
    MSFF_HIDDEN void ForgetEarlierFile();
    // Writes what is held, the trailer when due, and closes the file (no log line of its own).
    MSFF_HIDDEN void FinishOutput();
    // New parameter sets after the header: noted (one line) before the stored bytes change, and
    // written in front of the stream's next key frame.
    MSFF_HIDDEN void NoteNewParameterSets(MUXER_STREAM& stream, const uint8_t* pData, int nSize);
    MSFF_HIDDEN int WriteVideoWithNewSets(MUXER_STREAM& stream, const MEDIA_FRAME* pFrame);
    MSFF_HIDDEN int DispatchFrame(MUXER_STREAM& stream, const MEDIA_FRAME* pFrame, int* pAudioSizes);
    MSFF_HIDDEN bool SendPacket(AVStream* pStream, const char* pszWriter);
    MSFF_HIDDEN bool PacketTime(int64_t llHostTime, const AVStream* pStream, int64_t* pOut) const;
    MSFF_HIDDEN int RefuseTimes(const AVStream* pStream, const char* pszWriter, const MEDIA_FRAME* pFrame);
    MSFF_HIDDEN bool StepFits(const AVStream* pStream, const char* pszWriter, int64_t dts);
    // The shift that makes the file start at zero, from each stream's first frame (held, or the
    // frame that triggers the header); decided once, in the header step.
    MSFF_HIDDEN void DecideTimeShift(const MEDIA_FRAME* pTrigger, int nTriggerIndex);
    MSFF_HIDDEN void CreateSubtitleStream(MUXER_STREAM& stream);
    MSFF_HIDDEN void CreateAudioStream(MUXER_STREAM& stream, bool bGlobalHeader);
    MSFF_HIDDEN void CreateVideoStream(MUXER_STREAM& stream, bool bGlobalHeader);
    MSFF_HIDDEN AVStream* NewStream(MUXER_STREAM& stream);

    PacketPtr m_pPacket;                 // reused for every packet
    h264::ByteScratch m_rewriteScratch;  // result of rewrites that cannot stay in place
    std::vector<h264::StartCode> m_startCodes;  // the rewrite's list of start codes, reused
    h264::ByteScratch m_subtitleScratch; // zero-padded copy of the subtitle packet being sent
    uint8_t* m_pRewritten = nullptr;
    std::size_t m_nAvcCCapacity = 0;
    bool m_bMovFamily = false;           // MOV or MP4: sample entries by codec tag
    bool m_bMatroska = false;
    int64_t m_llTimeShift = 0;           // added to every host time (100 ns) before conversion
    hosttime::TrackSteps m_trackSteps;   // last decode time of each track (MOV/MP4)
    MuxerState m_state = MuxerState::Registering;
    int64_t m_llHeldBytes = 0;                 // payload held, all streams
    int64_t m_llHeldCost = 0;                  // memory holding takes, all streams (the cap's measure)
    int64_t m_llHeldFirst = 0, m_llHeldLast = 0;  // earliest and latest host time held
    bool m_bHeldAny = false;
};

// The most extradata one stream stores: well above any real codec header.
constexpr int kMaxExtraDataSize = 1 << 20;

// The FourCC in a stream's parameters (its video, audio or subtitle section).
inline uint32_t StreamFourCC(const MUXER_STREAM& stream) {
    if (stream.eStreamType == STREAM_TYPE_VIDEO) return stream.Param.Video.dwFourCC;
    if (stream.eStreamType == STREAM_TYPE_AUDIO) return stream.Param.Audio.dwFourCC;
    return stream.Param.Subpic.dwFourCC;
}

// A FourCC as four wide characters, lowest byte first, for a log line's %ls.
struct FourCCText {
    wchar_t text[5] = {};
    explicit FourCCText(uint32_t fourcc) {
        for (int i = 0; i < 4; ++i) text[i] = wchar_t(fourcc >> (8 * i) & 0xFF);
    }
};

// Whether an audio size list can describe a payload of nAudioSize bytes at all: a list with more
// packets than bytes is refused before it is read further.
MSFF_HIDDEN bool AudioSizeListFits(const int* pAudioSizes, int nAudioSize);
// Whether a stream that never got its record is written all the same, with its encoder's header
// standing in (logged), instead of being dropped: MPEG-4 Part 2, whose headers FFmpeg's encoder
// writes as most MPEG-4 encoders do, so files of such hosts have always played.
MSFF_HIDDEN bool KeptWithoutRecord(const MUXER_STREAM& stream);
// The parameter sets of stored extradata (Annex B, units behind lengths, or a configuration
// record) as Annex B units; an hvcC record is unpacked into its units. Empty when there are none.
MSFF_HIDDEN std::vector<uint8_t> SetsOfStored(AVCodecID codec, const uint8_t* data, std::size_t size);
// Replaces a codec context's extradata with the stored bytes after the first four (a stored
// size below 4 leaves it as it is).
MSFF_HIDDEN void InstallCodecExtraData(AVCodecContext* pCodecCtx, const uint8_t* pStored, int nStoredSize);
