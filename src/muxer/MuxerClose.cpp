// Closing the output.
#include "platform/KelvoLogApi.h"
#include "muxer/MultiStreamFFMuxer.h"

void MultiStreamFFMuxer::ReleaseOutput() {
    m_bOutputOpen = false;
    if (!m_pFormatCtx) return;
    // A context whose header failed is not initialised inside FFmpeg: it gets no trailer.
    if (m_pFormatCtx->pb && m_bHeaderWritten == 1 && !m_bHeaderFailed) av_write_trailer(m_pFormatCtx);
    for (MUXER_STREAM& stream : m_vecStreams) {
        stream.pCodecCtx.reset();
        stream.pStream = nullptr;
    }
    if (!m_pFormatCtx->oformat || !(m_pFormatCtx->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_pFormatCtx->pb);
    avformat_free_context(m_pFormatCtx);
    m_pFormatCtx = nullptr;
}

void MultiStreamFFMuxer::CloseMediaFile() {
    KelvoLog(L"tovan_msffcodec:MultiStreamFFMuxer::CloseMediaFile \n");
    ReleaseOutput();
}
