// The muxer's H.264 members: thin wrappers around the bitstream helpers.
#include <algorithm>
#include <cstring>

#include "muxer/MultiStreamFFMuxer.h"

unsigned char* MultiStreamFFMuxer::FindStartCode(unsigned char* pData, int nSize) {
    return const_cast<unsigned char*>(h264::FindFourByteStartCode(pData, nSize));
}

unsigned char* MultiStreamFFMuxer::FindNextStartCodeEx(unsigned char* pBegin, unsigned char* pEnd,
                                                       unsigned long& nLength) {
    return const_cast<unsigned char*>(h264::FindNextUnit(pBegin, pEnd, nLength));
}

int MultiStreamFFMuxer::WriteH264PacketEx(const MEDIA_FRAME* pFrame) {
    m_pRewritten = pFrame ? pFrame->pData : nullptr;
    if (!pFrame || !pFrame->pData || pFrame->nDataSize <= 0) return 0;
    return int(h264::RewriteToLengthPrefixed(pFrame->pData, std::size_t(pFrame->nDataSize), m_rewriteScratch,
                                             m_startCodes, &m_pRewritten));
}

// HEVC uses the same start codes and the same 4-byte length prefixes.
int MultiStreamFFMuxer::WriteHEVCPacketEx(const MEDIA_FRAME* pFrame) { return WriteH264PacketEx(pFrame); }

bool MultiStreamFFMuxer::ParsePPSSPS(unsigned char* pData, int nSize) {
    return h264::CollectParameterSets(pData, nSize, m_vecSPS, m_vecPPS);
}

bool MultiStreamFFMuxer::ReadyForH264ExtraMp4(AVCodecContext* pCodecCtx) {
    if (!pCodecCtx) return false;
    std::size_t size = h264::AvcCRecordSize(m_vecSPS, m_vecPPS);
    if (size == 0) return false;
    if (size > m_nAvcCCapacity) {
        std::size_t capacity = std::max(size, std::size_t(pCodecCtx->extradata_size > 0 ? pCodecCtx->extradata_size : 0) + 100);
        AvBuffer<uint8_t> grown(static_cast<uint8_t*>(av_mallocz(capacity)));
        if (!grown) return false;
        m_pAvcC = std::move(grown);
        m_nAvcCCapacity = capacity;
    }
    h264::WriteAvcCRecord(m_vecSPS, m_vecPPS, m_pAvcC.get());
    m_nAvcCLen = int(size);

    auto* extra = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extra) return false;
    std::memcpy(extra, m_pAvcC.get(), size);
    av_freep(&pCodecCtx->extradata);
    pCodecCtx->extradata = extra;
    pCodecCtx->extradata_size = int(size);
    return true;
}
