// What FFmpeg's own muxer writes for a host's stream: the reference files end-to-end tests
// compare the plug-in's files with.
#pragma once

#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Scenario.h"

namespace e2e {

// Host frames with times in 100 ns, dts shifted to start at 0 as a host's clock does.
std::vector<HostFrame> HostFrames(const EncodedStream& enc);

// Writes the frames with FFmpeg's muxer of the named format from the given codec parameters
// (codec tag overridden by tag), each packet one frame interval long, as a remuxing program's
// packets are. prepare, when given, sees the stream before the header (stream-level facts such
// as its sample aspect ratio or side data).
void WriteReference(const std::string& path, const char* format, const AVCodecParameters* par, uint32_t tag,
                    const EncodedStream& enc, const std::vector<HostFrame>& frames,
                    const std::function<void(AVStream*)>& prepare = {});

}  // namespace e2e
