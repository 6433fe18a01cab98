// The session's construction, destruction and stream registration, and the avcC record built
// from the parameter sets of stored extradata.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/KelvoLogApi.h"

#include "muxer/MuxerSession.h"

MuxerSession::MuxerSession() = default;

// Held frames and parameter sets are released by their owners.
MuxerSession::~MuxerSession() {
    FinishOutput();
    m_streams.Clear();
}

// The exported writer: the form is the stream's, decided at its first frame.
int MuxerSession::WriteVideoPacket(AVStream* pStream, const MEDIA_FRAME* pFrame) {
    MUXER_STREAM* stream = FindStreamOf(pStream);
    PayloadForm form = PayloadForm::Unknown;
    if (pFrame && pFrame->pData && pFrame->nDataSize > 0)
        form = stream ? FormOf(*stream, *pFrame)
                      : DecidePayloadForm(pFrame->pData, std::size_t(pFrame->nDataSize), false);
    return m_writers.Video(stream, pStream, pFrame, form, false);
}

int MuxerSession::WriteAudioPacket(AVStream* pStream, const MEDIA_FRAME* pFrame, int* pAudioSizes) {
    return m_writers.Audio(pStream, pFrame, pAudioSizes);
}

int MuxerSession::WriteSubpicPacket(AVStream* pStream, const MEDIA_FRAME* pFrame) {
    return m_writers.Subtitle(pStream, pFrame);
}

int MuxerSession::AddStream(AV_STREAM_TYPE eType, int nProgramId, int nInStreamIndex, int nOutStreamIndex,
                            const EncodeParam& param) {
    // The streams of a file are those registered before its open: FFmpeg cannot add a stream
    // to a file whose header may already be written, and one that waited for its record would
    // hold every other stream until the close.
    if (m_state == MuxerState::Open || m_state == MuxerState::Holding || m_state == MuxerState::Writing) {
        KelvoLogEx(L"MultiStreamFFMuxer::AddEncodeStreamInfo stream added after InitMediaFile refused ,outStreamIndex =%d \n",
                   nOutStreamIndex);
        return 0;
    }
    try {
        MUXER_STREAM record;
        record.nProgramId = nProgramId;
        record.nInStreamIndex = nInStreamIndex;
        record.nOutStreamIndex = nOutStreamIndex;
        record.Param.Keep(param);
        record.eStreamType = eType;
        m_streams.Add(std::move(record));
    } catch (const std::bad_alloc&) {
        KelvoLogEx(L"MultiStreamFFMuxer::AddEncodeStreamInfo out of memory ,outStreamIndex =%d \n", nOutStreamIndex);
        return 0;
    }
    return 1;
}

bool AvcCSets::Collect(const unsigned char* pData, int nSize) {
    return h264::CollectParameterSets(pData, nSize, vecSPS, vecPPS);
}

bool AvcCSets::Install(AVCodecContext* pCodecCtx) {
    if (!pCodecCtx) return false;
    std::size_t size = h264::AvcCRecordSize(vecSPS, vecPPS);
    if (size == 0) return false;
    if (size > avcCCapacity) {
        std::size_t capacity = std::max(size, std::size_t(pCodecCtx->extradata_size > 0 ? pCodecCtx->extradata_size : 0) + 100);
        AvBuffer<uint8_t> grown(static_cast<uint8_t*>(av_mallocz(capacity)));
        if (!grown) return false;
        avcC = std::move(grown);
        avcCCapacity = capacity;
    }
    h264::WriteAvcCRecord(vecSPS, vecPPS, avcC.get());
    avcCLen = int(size);

    auto* extra = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extra) return false;
    std::memcpy(extra, avcC.get(), size);
    av_freep(&pCodecCtx->extradata);
    pCodecCtx->extradata = extra;
    pCodecCtx->extradata_size = int(size);
    return true;
}

void AvcCSets::Clear() {
    vecSPS.clear();
    vecPPS.clear();
    avcC.reset();
    avcCLen = 0;
    avcCCapacity = 0;
}
