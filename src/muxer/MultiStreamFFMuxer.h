// The muxer: one object writes one container file through FFmpeg's libavformat.
//
// MultiStreamFFMuxer is the interface hosts and tools compile against: the operations of
// MultiStreamFFBaseMuxer, the exported H.264 and packet-writer members, and views of the state
// under their old names. It keeps nothing itself: everything lives in its session (MuxerSession),
// which owns the streams (StreamSet), the output (MuxerOutput) and the steps between the calls.
#pragma once

#include <cstdint>
#include <vector>

#include "muxer/MuxerSession.h"
#include "HostRecords.h"
#include "MultiStreamFFBaseMuxer.h"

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
    MSFF_HIDDEN uint8_t* RewrittenData() const { return m_session.RewrittenData(); }
    // The first record whose nOutStreamIndex is nOutStreamIndex, or null.
    MSFF_HIDDEN MUXER_STREAM* FindStream(int nOutStreamIndex) { return m_session.Streams().Find(nOutStreamIndex); }
    // The record that owns an FFmpeg stream, or null.
    MSFF_HIDDEN MUXER_STREAM* FindStreamOf(const AVStream* pStream) { return m_session.Streams().FindOf(pStream); }
    MSFF_HIDDEN MuxerState State() const { return m_session.State(); }

private:
    MuxerSession m_session;  // everything the muxer keeps (declared before its views)

public:
    // Views of the session's state under the names hosts and tools have always read.
    std::vector<MUXER_STREAM>& m_vecStreams = m_session.Streams().All();
    std::vector<AVC_EXTRA_DATA>& m_vecPPS = m_session.Sets().vecPPS;
    std::vector<AVC_EXTRA_DATA>& m_vecSPS = m_session.Sets().vecSPS;
    AvBuffer<uint8_t>& m_pAvcC = m_session.Sets().avcC;  // avcC build buffer; grows to hold the record
    int& m_nAvcCLen = m_session.Sets().avcCLen;
    int& m_nTimestampMode = m_session.TimestampMode();
    WriteModeSettings& m_writeMode = m_session.WriteModes();  // the layout the environment asked for at the last open
    // The output context (null when there is none) and whether the header step ran (0 or 1).
    AVFormatContext* const& m_pFormatCtx = m_session.Output().ContextView();
    const int& m_bHeaderWritten = m_session.Output().HeaderWrittenView();
};
