// The FourCC to FFmpeg codec id table. First row whose FourCC matches wins; no row yields
// AV_CODEC_ID_NONE. Every place that maps a FourCC goes through CodecFourCC_2_CodecID.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "FormatTable.h"

// Returns the codec id for dwFourCC and, when peType is not null and a row matches, stores the
// row's media kind in *peType (left untouched otherwise).
MSFF_EXPORT AVCodecID CodecFourCC_2_CodecID(unsigned int dwFourCC, EncMediaType* peType);
