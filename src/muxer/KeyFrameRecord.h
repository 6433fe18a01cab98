// A stream's parameter sets taken from one of its key frames, through FFmpeg's extract_extradata
// bitstream filter: what a host that sends no extradata still puts in band.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

// The parameter sets the key frame carries (H.264/HEVC: Annex B units; AV1: the sequence header
// OBU; MPEG-4: the headers before the first VOP), or an empty list when it carries none or the
// codec has no such filter.
std::vector<uint8_t> ExtractKeyFrameRecord(AVCodecID codec, const uint8_t* data, int size);
