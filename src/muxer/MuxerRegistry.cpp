// Construction, destruction and the stream registry.
#include <cstring>
#include <new>
#include <utility>

#include "platform/KelvoLogApi.h"

#include "muxer/MultiStreamFFMuxer.h"

void MUXER_STREAM::ReleaseHeldFrames() {
    vecFrames.clear();
    vecAudioSizes.clear();
    vecFrameBlocks.clear();
    heldBytes.Release();
    llHeldBytes = 0;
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
    MUXER_STREAM record;
    record.nProgramId = nProgramId;
    record.nInStreamIndex = nInStreamIndex;
    record.nOutStreamIndex = nOutStreamIndex;
    std::memcpy(&record.Param, &param, sizeof(EncodeParam));
    record.eStreamType = eType;
    try {
        m_vecStreams.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        KelvoLogEx(L"MultiStreamFFMuxer::AddEncodeStreamInfo out of memory ,outStreamIndex =%d \n", nOutStreamIndex);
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
