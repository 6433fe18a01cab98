// Fast start for a finished MP4 or MOV: the moov moves in front of the media without the finished
// file ever being rewritten in place. The fast-start layout is written to a file beside it
// (path + ".faststart") and renamed over it, so whatever moment the process dies, the path holds
// either the finished file with its index at the end or the fast-start one; a copy that cannot
// be finished (a full disk) leaves the finished file as it is.
//
// The layout is the one libavformat's own faststart gives: the moov right behind the ftyp, every
// chunk offset moved by the moov's size, a track's stco turned into co64 when an offset no longer
// fits in 32 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace faststart {

enum class Outcome {
    Moved,       // path now holds the fast-start layout
    NotMovable,  // not a finished file with one moov after its media: left as it is
    Failed,      // the copy failed (error() says why): path keeps the finished file
};

struct Result {
    Outcome outcome = Outcome::NotMovable;
    int error = 0;  // FFmpeg error code when Failed
};

// Moves path's moov in front of its media as described above.
Result MoveIndexToFront(const std::string& path);

// The moov (the whole box, header included) with every chunk offset moved by the size the
// result itself has; false when a box inside it is malformed.
bool ShiftedIndex(const std::vector<uint8_t>& moov, std::vector<uint8_t>* out);

}  // namespace faststart
