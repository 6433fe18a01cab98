// The H.264 parameter sets and avcC that the muxer's exported members show a host after the
// header (the members ParsePPSSPS and ReadyForH264ExtraMp4 fill when a host calls them): those of
// the first video stream, as its description decided them from its record source. The stored
// extradata is read once, by the description; these members take its result.
#pragma once

#include "muxer/MuxerSession.h"

// Appends the stream's sets to sets.vecSPS / vecPPS and makes sets.avcC the avcC built from them,
// as ReadyForH264ExtraMp4 does; nothing for a stream that is not H.264 or has no SPS. A record
// that cannot be allocated leaves the avcC as it was.
void ExportRecord(AvcCSets& sets, const MUXER_STREAM& stream);
