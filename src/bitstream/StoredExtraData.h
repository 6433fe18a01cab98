// The forms in which a host hands a codec's global header over, and the checks made on it
// before it becomes the stream's configuration. Bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stored {

// True when size bytes are a sequence of units each behind its 32-bit little-endian length,
// covering the bytes exactly (zero bytes after the last unit are allowed).
bool IsLengthPrefixedUnits(const uint8_t* data, std::size_t size);

// The stored bytes of an H.264 or HEVC stream as the parameter sets a muxer takes: units behind
// 32-bit little-endian lengths become Annex B; Annex B or a configuration record (first byte 1)
// is taken as it is; otherwise the first four bytes are skipped. Empty when nothing is left.
std::vector<uint8_t> ParameterSetsFromStored(const uint8_t* data, std::size_t size);

// HEVC: whether the parameter sets (Annex B or an hvcC record) hold a VPS, an SPS and a PPS,
// so that the stream needs none in band ('hvc1').
bool HevcSetsComplete(const uint8_t* data, std::size_t size);

// HEVC: the parameter sets of an hvcC record (first byte 1) as Annex B units behind four-byte
// start codes, in the record's order. Empty when the bytes are not such a record.
std::vector<uint8_t> HevcRecordToAnnexB(const uint8_t* data, std::size_t size);

// AAC: whether the bytes start a usable AudioSpecificConfig (object type, sampling frequency
// and channel configuration readable and in range).
bool IsAudioSpecificConfig(const uint8_t* data, std::size_t size);
// AAC: whether the AudioSpecificConfig signals SBR explicitly (HE-AAC: 2,048 samples a frame).
bool SignalsSbr(const uint8_t* data, std::size_t size);

}  // namespace stored
