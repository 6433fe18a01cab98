#include "muxer/CueFit.h"

#include "platform/KelvoLogApi.h"
#include "muxer/MuxerSession.h"

namespace hosttime {

CueFit FitCue(int64_t start, int durationMs, int* clippedMs) {
    if (start >= 0) return CueFit::AsGiven;
    // start < 0 and |start| < 2^63; durationMs * 10,000 < 2^45: the end cannot overflow.
    const int64_t end = start + int64_t(durationMs > 0 ? durationMs : 0) * 10000;
    const int64_t shownMs = end / 10000;  // whole milliseconds at or after zero
    if (shownMs <= 0) return CueFit::BeforeStart;
    *clippedMs = int(shownMs);
    return CueFit::Clipped;
}

}  // namespace hosttime

const MEDIA_FRAME* MuxerSession::FitCueToStart(const AVStream* pStream, const MEDIA_FRAME* pFrame, MEDIA_FRAME* pFitted) {
    int64_t start = 0;
    if (!hosttime::Add(pFrame->llPts, m_llTimeShift, &start)) return pFrame;  // the writer refuses it
    int clippedMs = 0;
    const hosttime::CueFit fit = hosttime::FitCue(start, pFrame->nDurationMs, &clippedMs);
    if (fit == hosttime::CueFit::AsGiven) return pFrame;
    const MUXER_STREAM* stream = m_vecStreams.FindOf(pStream);
    const int index = stream ? stream->nOutStreamIndex : -1;
    if (fit == hosttime::CueFit::BeforeStart) {
        KelvoLogEx(L"MultiStreamFFMuxer::WriteSubpicPacket cue ends before the file's start, refused ,outStreamIndex =%d ,pts =%lld ,durationMs =%d ,shift =%lld \n",
                   index, (long long)pFrame->llPts, pFrame->nDurationMs, (long long)m_llTimeShift);
        return nullptr;
    }
    KelvoLogEx(L"MultiStreamFFMuxer::WriteSubpicPacket cue starts before the file's start, shown from it ,outStreamIndex =%d ,pts =%lld ,durationMs =%d ,shownMs =%d \n",
               index, (long long)pFrame->llPts, pFrame->nDurationMs, clippedMs);
    *pFitted = *pFrame;
    pFitted->llPts = pFitted->llDts = -m_llTimeShift;  // zero on the file's timeline
    pFitted->nDurationMs = clippedMs;
    return pFitted;
}
