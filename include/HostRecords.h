// Records shared with the host across the entry points. This is a binary interface: every size
// and offset below is fixed (little-endian, 4-byte int, 8-byte pointers and doubles, 4-byte
// wchar_t holding UTF-32). Bytes the plug-in does not read are kept as reserved arrays so that a
// copy of a record carries them along.
#pragma once

#include <cstddef>
#include <cstdint>

// Stream kind passed to AddStreamInfoMultiStream. Any int value may arrive; only 2 to 5 get an
// output stream.
enum AV_STREAM_TYPE : int {
    STREAM_TYPE_VIDEO = 2,
    STREAM_TYPE_AUDIO = 3,
    STREAM_TYPE_SUBPIC_INTERNAL = 4,
    STREAM_TYPE_SUBPIC_EXTERNAL = 5,
};

constexpr std::size_t kEncodeParamSectionSize = 6248;

struct VideoParam {
    uint32_t dwFourCC;   // 0: codec FourCC
    int32_t nWidth;      // 4
    int32_t nHeight;     // 8
    uint8_t abReserved12[4];
    double dFrameRate;   // 16: frames per second, e.g. 29.97002997
    int32_t nBitrate;    // 24: bits per second
    uint8_t abReserved28[kEncodeParamSectionSize - 28];
};

struct AudioParam {
    uint32_t dwFourCC;          // 0
    int32_t nSampleRate;        // 4
    int32_t nChannels;          // 8
    int32_t nBitrate;           // 12
    int32_t bVariableBitrate;   // 16: non-zero selects quality-scale coding
    uint8_t abReserved20[8];
    wchar_t szLanguage[(kEncodeParamSectionSize - 28) / sizeof(wchar_t)];  // 28: ISO 639-2, "" = none
};

struct SubpicParam {
    uint32_t dwFourCC;          // 0
    uint8_t abReserved4[12];
    wchar_t szLanguage[(kEncodeParamSectionSize - 16) / sizeof(wchar_t)];  // 16
};

struct EncodeParam {
    VideoParam Video;                  // 0
    AudioParam Audio;                  // 6,248
    SubpicParam Subpic;                // 12,496
    uint8_t abHostData[60160 - kEncodeParamSectionSize];  // host data behind the subtitle section
};

// One encoded frame. Bytes 16 to 35 are read in the video/subtitle view (pData, nDataSize) or the
// audio view (pAudioData, nAudioSize), chosen by the kind of the stream addressed.
struct MEDIA_FRAME {
    uint8_t abReserved0[16];
    uint8_t* pData;               // 16: video/subtitle payload (Annex B for H.264; must be writable)
    union {
        int32_t nDataSize;        // 24: video/subtitle payload size
        uint8_t* pAudioData;      // 24: audio payload
    };
    int32_t nAudioSize;           // 32: audio payload size
    uint8_t abReserved36[44];
    int32_t bKeyFrame;            // 80
    uint8_t abReserved84[20];
    int32_t nDurationMs;          // 104: subtitle display duration, ms
    uint8_t abReserved108[4];
    int64_t llPts;                // 112: 100-ns units
    int64_t llDts;                // 120: 100-ns units (video)
    int32_t nDuration;            // 128: whole audio frame, 100-ns units
    uint8_t abReserved132[4];
};

// Optional packet-size list beside an audio frame, passed as int*: element 0 is the count n,
// elements 1..n the sizes of the packets that lie back to back from pAudioData on.
typedef int AUDIO_SIZE_LIST;

static_assert(sizeof(wchar_t) == 4, "the host passes UTF-32 wchar_t");
static_assert(sizeof(void*) == 8, "the host records use 8-byte pointers");
static_assert(sizeof(AV_STREAM_TYPE) == 4, "AV_STREAM_TYPE is a 4-byte int");
static_assert(sizeof(VideoParam) == 6248 && sizeof(AudioParam) == 6248 && sizeof(SubpicParam) == 6248, "");
static_assert(sizeof(EncodeParam) == 72656, "EncodeParam is 72,656 bytes");
static_assert(offsetof(EncodeParam, Video) == 0, "");
static_assert(offsetof(EncodeParam, Audio) == 6248, "");
static_assert(offsetof(EncodeParam, Subpic) == 12496, "");
static_assert(offsetof(VideoParam, dwFourCC) == 0, "");
static_assert(offsetof(VideoParam, nWidth) == 4, "");
static_assert(offsetof(VideoParam, nHeight) == 8, "");
static_assert(offsetof(VideoParam, dFrameRate) == 16, "");
static_assert(offsetof(VideoParam, nBitrate) == 24, "");
static_assert(offsetof(AudioParam, dwFourCC) == 0, "");
static_assert(offsetof(AudioParam, nSampleRate) == 4, "");
static_assert(offsetof(AudioParam, nChannels) == 8, "");
static_assert(offsetof(AudioParam, nBitrate) == 12, "");
static_assert(offsetof(AudioParam, bVariableBitrate) == 16, "");
static_assert(offsetof(AudioParam, szLanguage) == 28, "");
static_assert(offsetof(SubpicParam, dwFourCC) == 0, "");
static_assert(offsetof(SubpicParam, szLanguage) == 16, "");
static_assert(sizeof(MEDIA_FRAME) == 136, "MEDIA_FRAME is 136 bytes");
static_assert(offsetof(MEDIA_FRAME, pData) == 16, "");
static_assert(offsetof(MEDIA_FRAME, nDataSize) == 24, "");
static_assert(offsetof(MEDIA_FRAME, pAudioData) == 24, "");
static_assert(offsetof(MEDIA_FRAME, nAudioSize) == 32, "");
static_assert(offsetof(MEDIA_FRAME, bKeyFrame) == 80, "");
static_assert(offsetof(MEDIA_FRAME, nDurationMs) == 104, "");
static_assert(offsetof(MEDIA_FRAME, llPts) == 112, "");
static_assert(offsetof(MEDIA_FRAME, llDts) == 120, "");
static_assert(offsetof(MEDIA_FRAME, nDuration) == 128, "");

// FourCC from its four characters in memory order: MakeFourCC("H264") spells H, 2, 6, 4.
constexpr uint32_t MakeFourCC(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 |
           uint32_t(uint8_t(code[2])) << 16 | uint32_t(uint8_t(code[3])) << 24;
}
