// Construction, destruction and the stream registry.
#include <cstring>
#include <new>
#include <utility>

#include "platform/KelvoLogApi.h"

#include "muxer/MultiStreamFFMuxer.h"

void MUXER_STREAM::ReleaseHeldFrames() {
    std::vector<HeldFrame>().swap(vecFrames);  // the list's memory too: it counted as held
    heldBytes.Release();
    llHeldBytes = 0;
    llHeldCost = 0;
}

MultiStreamFFMuxer::MultiStreamFFMuxer() : m_pPacket(av_packet_alloc()) {}

// Held frames and parameter sets are released by their owners. A muxer destroyed without a close
// still finishes its file: nothing held is lost and the file is not left open.
MultiStreamFFMuxer::~MultiStreamFFMuxer() {
    FinishOutput();
    while (!m_vecStreams.empty()) m_vecStreams.pop_back();  // last record first
}

int MultiStreamFFMuxer::AddEncodeStreamInfo(AV_STREAM_TYPE eType, int nProgramId, int nInStreamIndex,
                                            int nOutStreamIndex, const EncodeParam& param) {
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
        m_vecStreams.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        KelvoLogEx(L"MultiStreamFFMuxer::AddEncodeStreamInfo out of memory ,outStreamIndex =%d \n", nOutStreamIndex);
        return 0;
    }
    return 1;
}

MUXER_STREAM* MultiStreamFFMuxer::FindStream(int nOutStreamIndex) {
    for (MUXER_STREAM& stream : m_vecStreams)
        if (stream.nOutStreamIndex == nOutStreamIndex) return &stream;
    return nullptr;
}

MUXER_STREAM* MultiStreamFFMuxer::FindStreamOf(const AVStream* pStream) {
    if (!pStream) return nullptr;
    for (MUXER_STREAM& stream : m_vecStreams)
        if (stream.pStream == pStream) return &stream;
    return nullptr;
}
