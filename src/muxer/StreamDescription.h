// What the muxer keeps of one stream, decided once per stream: the host's parameters it uses,
// the form of the stream's payloads, and where its configuration record comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "HostRecords.h"

// The form of a video stream's payloads, decided at its first frame and never guessed again.
enum class PayloadForm : uint8_t {
    Unknown,         // no frame yet
    AnnexB,          // NAL units behind start codes
    LengthPrefixed,  // NAL units behind 4-byte big-endian lengths, as MP4, MOV and Matroska store them
};

// The rule, for H.264 and HEVC, applied to the stream's first frame with a payload:
//   - a frame that does not begin with a start code (00 00 01 or 00 00 00 01) and reads as a
//     chain of 4-byte lengths (h264::IsLengthChain) is length-prefixed;
//   - a frame that begins with a start code is Annex B, unless it also reads as such a chain
//     and the stream's stored extradata is a configuration record (avcC / hvcC): a record says
//     the host stores its units behind lengths, as the container does;
//   - anything else is Annex B (the rewrite then makes one unit of a payload without codes).
// storedIsRecord: the stored extradata, after the layout rules of the extradata intake, is a
// configuration record.
PayloadForm DecidePayloadForm(const uint8_t* data, std::size_t size, bool storedIsRecord);

// Whether stored extradata (the host's layout) holds a configuration record: first byte 1, or
// four skipped bytes and then first byte 1, and not a sequence of units behind 32-bit
// little-endian lengths.
bool StoredIsRecord(const uint8_t* data, std::size_t size);

// The host's EncodeParam as far as the muxer reads it: the named fields of each section, the
// language as its text. A copy of the whole 72,656-byte record per stream would be resident for
// the muxer's life for a dozen fields.
struct StreamParams {
    struct {
        uint32_t dwFourCC = 0;
        int32_t nWidth = 0;
        int32_t nHeight = 0;
        double dFrameRate = 0;
        int32_t nBitrate = 0;
    } Video;
    struct {
        uint32_t dwFourCC = 0;
        int32_t nSampleRate = 0;
        int32_t nChannels = 0;
        int32_t nBitrate = 0;
        int32_t bVariableBitrate = 0;
        std::wstring szLanguage;
    } Audio;
    struct {
        uint32_t dwFourCC = 0;
        std::wstring szLanguage;
    } Subpic;

    // Keeps the fields of param (a language up to its terminator, within its array).
    void Keep(const EncodeParam& param);
    // The sections rebuilt for the codec settings, reserved bytes zero.
    void ToVideoParam(VideoParam& out) const;
    void ToAudioParam(AudioParam& out) const;
};
