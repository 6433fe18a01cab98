// A subtitle cue on the file's timeline. The file's zero is decided once, at the header, from each
// stream's first frame; a cue that arrives later may start below it. No container shows anything
// there: Matroska readers move such a block to zero, FFmpeg's MP4/MOV muxer squeezes it into the
// first milliseconds, and the ASS muxer writes a negative time into the text ("0:00:-1.00"). So a
// cue is fitted to the timeline instead: what it shows from zero on stays as the host timed it.
#pragma once

#include <cstdint>

namespace hosttime {

enum class CueFit {
    AsGiven,      // starts at or after zero
    Clipped,      // starts below zero and ends after it: starts at zero, shorter by what lay below
    BeforeStart,  // ends at or before zero (or within its first millisecond): nothing of it is shown
};

// start: the cue's time on the file's timeline (100 ns, after the file's shift); durationMs its
// length. For Clipped, *clippedMs is the part at or after zero, in whole milliseconds.
CueFit FitCue(int64_t start, int durationMs, int* clippedMs);

}  // namespace hosttime
