#include "muxer/CueFit.h"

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
