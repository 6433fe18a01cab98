// Closing the output: what is still held is written (a stream still without its configuration
// record is dropped with a log line), then the trailer, the file and the FFmpeg objects.
#include "platform/KelvoLogApi.h"
#include "muxer/MultiStreamFFMuxer.h"

void MultiStreamFFMuxer::FinishOutput() {
    if (m_state == MuxerState::Holding && m_pFormatCtx) {
        int held = 0;
        for (const MUXER_STREAM& stream : m_vecStreams) held += int(stream.vecFrames.size());
        KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile writing %d held frames \n", held);
        WriteHeaderAndDrain(nullptr, -1);
    }
    if (m_state != MuxerState::Registering) m_state = MuxerState::Closed;
    m_output.Close();
    for (MUXER_STREAM& stream : m_vecStreams) {
        stream.ReleaseHeldFrames();
        stream.pCodecCtx.reset();
        stream.pStream = nullptr;
    }
    m_llHeldBytes = 0;
    m_bHeldAny = false;
}

void MultiStreamFFMuxer::CloseMediaFile() {
    KelvoLog(L"tovan_msffcodec:MultiStreamFFMuxer::CloseMediaFile \n");
    FinishOutput();
}
