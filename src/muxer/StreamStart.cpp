// The earliest presentation time of each stream, for the file's time shift (decided with the
// other facts of the header step, in MuxerRecords.cpp).
#include "muxer/StreamStart.h"

#include <algorithm>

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
