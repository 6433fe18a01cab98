// The muxer: one object writes one container file through FFmpeg's libavformat.
//
// Life of a muxer: streams are registered (AddEncodeStreamInfo), the output is opened
// (InitMediaFile: streams sorted by output index, one FFmpeg stream and codec context each,
// encoders opened so the contexts carry their global headers, file opened, header deferred),
// extradata is stored per stream (WritExtraData), frames are taken (WriteEncodePacket: held while
// an H.264 stream waits for its parameter sets, then the header is written and the held frames
// drained, then written directly), and the output is closed (CloseMediaFile).
#pragma once

#include <cstdint>
#include <vector>

#include "muxer/FFmpegHolders.h"
#include "bitstream/H264Bitstream.h"
#include "muxer/HeldArena.h"
#include "HostRecords.h"
#include "MultiStreamFFBaseMuxer.h"

// One registered stream. Held by value in the registry and moved whole when the open sorts it;
// it owns its codec context and, in its arena, the payload copies and size lists of its held
// frames.
struct MUXER_STREAM {
    int nProgramId = 0;
    int nInStreamIndex = 0;
    int nOutStreamIndex = 0;
    AVStream* pStream = nullptr;      // owned by the format context; null until the open
    int nExtraDataSize = 0;           // valid bytes in ExtraData; 0 = none stored
    uint8_t ExtraData[1024] = {};
    EncodeParam Param{};              // the host's parameters, copied whole
    AV_STREAM_TYPE eStreamType = AV_STREAM_TYPE(0);
    std::vector<MEDIA_FRAME> vecFrames;   // held frames; payload pointers point into heldBytes
    std::vector<int*> vecAudioSizes;      // audio: one size list (in heldBytes) per held frame
    HeldArena heldBytes;
    CodecContextPtr pCodecCtx;            // this stream's codec context, from the open to the close
    bool bRefusalLogged = false;          // the first refused packet of the stream is logged

    MUXER_STREAM() = default;
    MUXER_STREAM(MUXER_STREAM&&) noexcept = default;
    MUXER_STREAM& operator=(MUXER_STREAM&&) noexcept = default;
    // Releases the payload copies and size lists of every held frame.
    void ReleaseHeldFrames();
};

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
    AVFormatContext* m_pFormatCtx = nullptr;
    int m_bHeaderWritten = 0;

    bool m_bOutputOpen = false;    // the last open succeeded and the close has not run
    bool m_bHeaderFailed = false;  // avformat_write_header refused: nothing more reaches the context

private:
    MSFF_HIDDEN int HoldFrame(MUXER_STREAM& stream, const MEDIA_FRAME& frame, const int* pAudioSizes);
    MSFF_HIDDEN bool WriteHeaderAndDrain();
    MSFF_HIDDEN void ApplyVideoExtraData(MUXER_STREAM& stream);
    MSFF_HIDDEN void DrainHeldFrames();
    MSFF_HIDDEN int DispatchFrame(MUXER_STREAM& stream, const MEDIA_FRAME* pFrame, int* pAudioSizes);
    MSFF_HIDDEN bool SendPacket(AVStream* pStream, const char* pszWriter);
    MSFF_HIDDEN void CreateSubtitleStream(MUXER_STREAM& stream);
    MSFF_HIDDEN void CreateAudioStream(MUXER_STREAM& stream, bool bGlobalHeader);
    MSFF_HIDDEN void CreateVideoStream(MUXER_STREAM& stream, bool bGlobalHeader);
    MSFF_HIDDEN AVStream* NewStream(MUXER_STREAM& stream);
    // Writes the trailer when due and releases every FFmpeg object of the output.
    MSFF_HIDDEN void ReleaseOutput();

    PacketPtr m_pPacket;                 // reused for every packet
    h264::ByteScratch m_rewriteScratch;  // result of rewrites that cannot stay in place
    std::vector<h264::StartCode> m_startCodes;  // the rewrite's list of start codes, reused
    h264::ByteScratch m_subtitleScratch; // zero-padded copy of the subtitle packet being sent
    uint8_t* m_pRewritten = nullptr;
    std::size_t m_nAvcCCapacity = 0;
};

// Whether an audio size list can describe a payload of nAudioSize bytes at all: a list with more
// packets than bytes is refused before it is read further.
MSFF_HIDDEN bool AudioSizeListFits(const int* pAudioSizes, int nAudioSize);
// Replaces a codec context's extradata with the stored bytes after the first four (a stored
// size below 4 leaves it as it is).
MSFF_HIDDEN void InstallCodecExtraData(AVCodecContext* pCodecCtx, const uint8_t* pStored, int nStoredSize);
