// Where a video stream's presentation begins, learnt from its frames in decode order before the
// header is written.
//
// A stream's first frame in decode order (its key frame) is not always its first on screen: the
// leading pictures of an open GOP (H.264 B-frames before a recovery point, HEVC RASL/RADL
// pictures), as in any recording cut at a key frame that is not the stream's very first, are
// decoded after it and presented before it. Decode times never go back and no frame is presented
// before it is decoded, so once a frame's decode time reaches the earliest presentation time seen,
// no later frame can be presented earlier. And a decoder holds back at most kReorderLimit frames
// to put them in presentation order, so the earliest frame is among the first kReorderLimit + 1
// in decode order whatever decode times a host gives: the wait is bounded by frames, not by the
// host's times.
#pragma once

#include <cstdint>

namespace hosttime {

// The most frames an H.264 or HEVC decoder may hold back to reorder them (max_num_reorder_frames,
// sps_max_num_reorder_pics).
constexpr int kReorderLimit = 16;

class PresentationStart {
public:
    // One more frame of the stream, in decode order (host times, 100 ns).
    void Note(int64_t pts, int64_t dts);
    // Whether the frames noted settle the earliest presentation time.
    bool Known() const { return Settled(m_frames, m_earliest, m_latestDts); }
    // Whether they would with one more frame, not noted.
    bool KnownWith(int64_t pts, int64_t dts) const;
    // The lowest presentation time noted; false when nothing was noted.
    bool Earliest(int64_t* out) const {
        if (m_frames == 0) return false;
        *out = m_earliest;
        return true;
    }
    void Reset() { *this = PresentationStart(); }

private:
    static bool Settled(int frames, int64_t earliest, int64_t latestDts) {
        return frames > kReorderLimit || (frames > 0 && latestDts >= earliest);
    }
    int m_frames = 0;
    int64_t m_earliest = 0;
    int64_t m_latestDts = 0;
};

}  // namespace hosttime
