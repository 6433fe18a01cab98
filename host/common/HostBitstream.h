// What a host does to hand H.264/HEVC over as the plug-in expects: Annex B with a four-byte
// start code before every NAL unit, parameter sets in the plug-in's extradata layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostkit {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<Bytes>;

// Parameter sets of an avcC record (SPS then PPS) and its NAL length size; false if malformed.
bool ParseAvcC(const uint8_t* data, std::size_t size, Units& sets, int& lengthSize);
// Parameter sets (VPS, SPS, PPS, in record order) of an hvcC record and its NAL length size.
bool ParseHvcC(const uint8_t* data, std::size_t size, Units& sets, int& lengthSize);
// NAL units of Annex B data, split at three- and four-byte start codes.
Units SplitAnnexB(const uint8_t* data, std::size_t size);

// Appends units to out, each behind 00 00 00 01.
void AppendAnnexB(Bytes& out, const Units& units);
// Length-prefixed NAL units (lengthSize bytes, big-endian) to Annex B with four-byte codes.
// False when a length runs past the data.
bool LengthPrefixedToAnnexB(const uint8_t* data, std::size_t size, int lengthSize, Bytes& out);
// Annex B with any start codes to Annex B with four-byte codes only.
void NormaliseAnnexB(const uint8_t* data, std::size_t size, Bytes& out);
// The first sequence header OBU (type 1) of a low-overhead AV1 temporal unit, whole; empty when
// there is none or an OBU has no size field. What a host hands over as AV1's extradata.
Bytes Av1SequenceHeader(const Bytes& unit);
// The plug-in's extradata layout: each unit behind its 32-bit little-endian length.
Bytes PluginExtraData(const Units& units);

// Strips an ADTS header from an AAC frame; returns the offset of the raw data (0 if none).
std::size_t AdtsHeaderSize(const uint8_t* data, std::size_t size);

}  // namespace hostkit
