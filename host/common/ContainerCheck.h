// Whether a container can hold a stream, asked before any file exists, with the answer the
// plug-in's open gives: FFmpeg's codec query first, then a header written to memory, which
// catches what the muxers refuse in practice although their tables list the codec.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "FormatTable.h"

namespace hostkit {

// The muxer the plug-in opens for a container row: found by short name and MIME type.
const AVOutputFormat* OutputFormatFor(const FF_FORMAT_ENTRY& row);

// Whether a file written by ofmt can hold a stream with these codec parameters (the codec tag
// is ignored: the muxer picks its own). When not, reason says why in one line.
bool ContainerCanHold(const AVOutputFormat* ofmt, const AVCodecParameters* par, std::string& reason);

}  // namespace hostkit
