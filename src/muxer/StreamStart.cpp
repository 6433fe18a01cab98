// The earliest presentation time of each stream, for the file's time shift.
#include "muxer/StreamStart.h"

#include <algorithm>

#include "muxer/MuxerSession.h"

namespace hosttime {

void PresentationStart::Note(int64_t pts, int64_t dts) {
    m_earliest = m_frames == 0 ? pts : std::min(m_earliest, pts);
    m_latestDts = m_frames == 0 ? dts : std::max(m_latestDts, dts);
    if (m_frames <= kReorderLimit) ++m_frames;
}

bool PresentationStart::KnownWith(int64_t pts, int64_t dts) const {
    PresentationStart next = *this;
    next.Note(pts, dts);
    return next.Known();
}

}  // namespace hosttime

// MOV and MP4 show a track from its first sample in decode order: FFmpeg's muxer starts the edit
// list at that sample's presentation time, and frames presented before it stay behind the edit.
// Matroska shows every block at its own time, so there the stream begins at its earliest one.
bool MuxerSession::StartsAtEarliestFrame(const MUXER_STREAM& stream) const {
    return stream.eStreamType == STREAM_TYPE_VIDEO && m_nTimestampMode == 1 && !m_bMovFamily;
}

bool MuxerSession::VideoStartUnknown(const MUXER_STREAM* pArriving, const MEDIA_FRAME& frame) const {
    for (const MUXER_STREAM& stream : m_vecStreams) {
        if (stream.bDropped || !stream.pStream || !StartsAtEarliestFrame(stream)) continue;
        const bool known = &stream == pArriving ? stream.presentationStart.KnownWith(frame.llPts, frame.llDts)
                                                : stream.presentationStart.Known();
        if (!known) return true;
    }
    return false;
}

bool MuxerSession::FirstShownTime(const MUXER_STREAM& stream, const MEDIA_FRAME* pTrigger, int nTriggerIndex,
                                        int64_t* pOut) const {
    const bool trigger = pTrigger && stream.nOutStreamIndex == nTriggerIndex;
    if (StartsAtEarliestFrame(stream)) {
        int64_t earliest = 0;
        const bool held = stream.presentationStart.Earliest(&earliest);
        if (!held && !trigger) return false;
        *pOut = !held ? pTrigger->llPts : trigger ? std::min(earliest, pTrigger->llPts) : earliest;
        return true;
    }
    if (!stream.vecFrames.empty())
        *pOut = stream.vecFrames.front().pts;
    else if (trigger)
        *pOut = pTrigger->llPts;
    else
        return false;
    return true;
}
