// Packet writers: one host frame to FFmpeg packets, host times (100 ns) to stream time bases.
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/KelvoLogApi.h"
#include "muxer/MultiStreamFFMuxer.h"

namespace {
constexpr AVRational kHostTimeBase{1, 10000000};
constexpr AVRational kMillisecond{1, 1000};

// A host time moved by the file's shift, saturating rather than wrapping.
int64_t Shift(int64_t time, int64_t shift) {
    if (shift > 0 && time > INT64_MAX - shift) return INT64_MAX;
    return time + shift;
}
}  // namespace

// Hands the prepared packet to the container. A refusal is not counted as written; the first
// one of each stream is logged with FFmpeg's text for it. Once the output itself has failed
// (a full disk, say), nothing more is sent.
bool MultiStreamFFMuxer::SendPacket(AVStream* pStream, const char* pszWriter) {
    if (m_output.Failed()) return false;
    int ret = m_output.Write(m_pPacket.get());
    if (ret >= 0) return true;
    MUXER_STREAM* stream = FindStreamOf(pStream);
    if (stream && !stream->bRefusalLogged) {
        stream->bRefusalLogged = true;
        KelvoLogEx(L"MultiStreamFFMuxer::%S av_write_frame failed =%d ,outStreamIndex =%d ,error =%S \n", pszWriter,
                   ret, stream->nOutStreamIndex, FFmpegErrorText(ret).c_str());
    }
    return false;
}

int MultiStreamFFMuxer::WriteVideoPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame) {
    if (!pStream || !pFrame || pFrame->nDataSize <= 0 || !pFrame->pData || !m_pPacket) return 0;
    AVPacket* pkt = m_pPacket.get();
    av_packet_unref(pkt);
    if (m_nTimestampMode == 1) {
        pkt->pts = av_rescale_q(Shift(pFrame->llPts, m_llTimeShift), kHostTimeBase, pStream->time_base);
        pkt->dts = av_rescale_q(Shift(pFrame->llDts, m_llTimeShift), kHostTimeBase, pStream->time_base);
    }
    if (pFrame->bKeyFrame) pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->stream_index = pStream->index;
    pkt->data = pFrame->pData;
    pkt->size = pFrame->nDataSize;
    if (pStream->codecpar->codec_id == AV_CODEC_ID_H264) {
        // Where the output has room, the frame is rewritten into it as it is read, and the muxer
        // finds it already in place (see FileSink); otherwise it is rewritten in the host's buffer.
        const std::size_t hostSize = std::size_t(pFrame->nDataSize);
        if (uint8_t* room = m_output.PayloadRoom(h264::CopyTargetSize(hostSize))) {
            std::size_t size = h264::CopyToLengthPrefixed(pFrame->pData, hostSize, room);
            pkt->data = room;
            pkt->size = int(size);
            const bool sent = size > 0 && SendPacket(pStream, "WriteVideoPacket");
            m_output.ReleasePayloadRoom();
            return sent ? pkt->size : 0;
        }
        int size = 0;
        try {
            size = WriteH264PacketEx(pFrame);
        } catch (const std::bad_alloc&) {  // the rewrite's working space
            KelvoLogEx(L"MultiStreamFFMuxer::WriteVideoPacket out of memory \n");
            return 0;
        }
        if (size <= 0) return 0;
        pkt->data = RewrittenData();
        pkt->size = size;
    }
    return SendPacket(pStream, "WriteVideoPacket") ? pkt->size : 0;
}

int MultiStreamFFMuxer::WriteSubpicPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame) {
    if (!pStream || !pFrame || pFrame->nDataSize <= 0 || !pFrame->pData || !m_pPacket) return 0;
    AVPacket* pkt = m_pPacket.get();
    av_packet_unref(pkt);
    if (m_nTimestampMode == 1)
        pkt->pts = pkt->dts = av_rescale_q(Shift(pFrame->llPts, m_llTimeShift), kHostTimeBase, pStream->time_base);
    if (pFrame->bKeyFrame) pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->stream_index = pStream->index;
    // FFmpeg's text muxers read a subtitle packet as a C string: send a zero-padded copy so
    // they never read past the host's bytes.
    const std::size_t size = std::size_t(pFrame->nDataSize);
    uint8_t* padded = nullptr;
    try {
        padded = m_subtitleScratch.Reserve(size + AV_INPUT_BUFFER_PADDING_SIZE);
    } catch (const std::bad_alloc&) {
        KelvoLogEx(L"MultiStreamFFMuxer::WriteSubpicPacket out of memory \n");
        return 0;
    }
    std::memcpy(padded, pFrame->pData, size);
    std::memset(padded + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = padded;
    pkt->size = pFrame->nDataSize;
    pkt->duration = av_rescale_q(pFrame->nDurationMs, kMillisecond, pStream->time_base);
    return SendPacket(pStream, "WriteSubpicPacket") ? pFrame->nDataSize : 0;
}

int MultiStreamFFMuxer::WriteAudioPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame,
                                         int* pAudioSizes) {
    if (!pStream || !pFrame || pFrame->nAudioSize <= 0 || !pFrame->pAudioData || !m_pPacket) return 0;
    const int count = pAudioSizes ? pAudioSizes[0] : 1;
    if (count <= 0 || !AudioSizeListFits(pAudioSizes, pFrame->nAudioSize)) return 0;
    // The frame's duration shared equally among its packets, to the nearest 100 ns.
    const int64_t spacing = int64_t(double(pFrame->nDuration) / count + 0.5);
    AVPacket* pkt = m_pPacket.get();
    int64_t offset = 0;
    int accepted = 0;
    for (int k = 0; k < count; ++k) {
        const int size = pAudioSizes ? pAudioSizes[k + 1] : pFrame->nAudioSize;
        if (size <= 0) continue;  // an empty packet keeps its time slot but not its bytes
        if (offset + size > pFrame->nAudioSize) {
            KelvoLogEx(L"MultiStreamFFMuxer::WriteAudioPacket size list passes the payload end ,packet =%d ,size =%d \n",
                       k, pFrame->nAudioSize);
            break;
        }
        av_packet_unref(pkt);
        pkt->pts = pkt->dts =
            av_rescale_q(Shift(pFrame->llPts, m_llTimeShift) + k * spacing, kHostTimeBase, pStream->time_base);
        // Each packet lasts its slot, so the container's audio ends where the host's does.
        pkt->duration = av_rescale_q(spacing, kHostTimeBase, pStream->time_base);
        pkt->flags |= AV_PKT_FLAG_KEY;
        pkt->stream_index = pStream->index;
        pkt->data = pFrame->pAudioData + offset;
        pkt->size = size;
        if (SendPacket(pStream, "WriteAudioPacket")) accepted += size;
        offset += size;
    }
    return accepted;
}
