// Table entry types that the host reads in place: the format descriptors returned by
// GetFileMultiStreamFormats, their accepted-codec lists, the container table and the codec table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HostRecords.h"
#include "MsffExport.h"

struct ENCODER_ENTRY {
    uint32_t dwFourCC;
    uint32_t dwReserved;
};

typedef void* (*PFN_CREATE_MEDIA_FILE)();
typedef int (*PFN_ADD_STREAM_INFO)(void*, AV_STREAM_TYPE, int, int, int, EncodeParam&);
typedef int (*PFN_INIT_MEDIA_FILE)(void*, unsigned int, const wchar_t*);
typedef int (*PFN_WRITE_ENCODE_FRAME)(void*, int, const MEDIA_FRAME*, int*);
typedef void (*PFN_CLOSE_MEDIA_FILE)(void*);
typedef void (*PFN_WRITE_EXTRA_DATA)(void*, int, unsigned char*, int);

struct MULTISTREAM_FUNCS {
    PFN_CREATE_MEDIA_FILE pfnCreate;
    PFN_ADD_STREAM_INFO pfnAddStreamInfo;
    PFN_INIT_MEDIA_FILE pfnInit;
    PFN_WRITE_ENCODE_FRAME pfnWriteEncodeFrame;
    PFN_CLOSE_MEDIA_FILE pfnClose;
    PFN_WRITE_EXTRA_DATA pfnWriteExtraData;
};

struct FILE_FORMAT_INFO {
    uint32_t dwFourCC;               // 0: container FourCC
    wchar_t szExtension[10];         // 4: with the leading dot
    wchar_t szShortName[64];         // 44
    wchar_t szDescription[128];      // 300
    uint32_t dwReserved812;
    const ENCODER_ENTRY* pAudioEncoders;   // 816, null for text-subtitle formats
    const ENCODER_ENTRY* pVideoEncoders;   // 824, null for text-subtitle formats
    const ENCODER_ENTRY* pSubpicEncoders;  // 832
    MULTISTREAM_FUNCS Funcs;         // 840
    int32_t nFlags;                  // 888
    uint32_t dwReserved892;
};

// One row of the container table: FFmpeg's muxer names for a container FourCC.
struct FF_FORMAT_ENTRY {
    uint32_t dwFourCC;
    uint32_t dwReserved4;
    const char* pszShortName;
    const char* pszDescription;
    const char* pszMimeType;
    const char* pszExtension;
    int32_t nFlags;
    uint32_t dwReserved44;
};

enum EncMediaType : int {
    ENC_MEDIA_AUDIO = 1,
    ENC_MEDIA_VIDEO = 2,
    ENC_MEDIA_SUBTITLE = 3,
};

struct CODEC_MAP_ENTRY {
    uint32_t dwFourCC;        // 0 ends the table
    EncMediaType eMediaType;
    int32_t nCodecId;         // numeric AVCodecID of the FFmpeg the library was built against
};

static_assert(sizeof(ENCODER_ENTRY) == 8, "");
static_assert(sizeof(MULTISTREAM_FUNCS) == 48, "");
static_assert(sizeof(FILE_FORMAT_INFO) == 896, "");
static_assert(offsetof(FILE_FORMAT_INFO, szExtension) == 4, "");
static_assert(offsetof(FILE_FORMAT_INFO, szShortName) == 44, "");
static_assert(offsetof(FILE_FORMAT_INFO, szDescription) == 300, "");
static_assert(offsetof(FILE_FORMAT_INFO, pAudioEncoders) == 816, "");
static_assert(offsetof(FILE_FORMAT_INFO, pVideoEncoders) == 824, "");
static_assert(offsetof(FILE_FORMAT_INFO, pSubpicEncoders) == 832, "");
static_assert(offsetof(FILE_FORMAT_INFO, Funcs) == 840, "");
static_assert(offsetof(FILE_FORMAT_INFO, Funcs) + offsetof(MULTISTREAM_FUNCS, pfnWriteExtraData) == 880, "");
static_assert(offsetof(FILE_FORMAT_INFO, nFlags) == 888, "");
static_assert(sizeof(FF_FORMAT_ENTRY) == 48, "");
static_assert(offsetof(FF_FORMAT_ENTRY, pszShortName) == 8, "");
static_assert(offsetof(FF_FORMAT_ENTRY, pszDescription) == 16, "");
static_assert(offsetof(FF_FORMAT_ENTRY, pszMimeType) == 24, "");
static_assert(offsetof(FF_FORMAT_ENTRY, pszExtension) == 32, "");
static_assert(offsetof(FF_FORMAT_ENTRY, nFlags) == 40, "");
static_assert(sizeof(EncMediaType) == 4, "");
static_assert(sizeof(CODEC_MAP_ENTRY) == 12, "");

// The one unmangled function a host looks up. Returns the first of seven FILE_FORMAT_INFO; the
// table ends at the entry whose dwFourCC is 0.
extern "C" MSFF_EXPORT const FILE_FORMAT_INFO* GetFileMultiStreamFormats();

extern "C" {
MSFF_EXPORT extern const FILE_FORMAT_INFO FormatArray[7];
MSFF_EXPORT extern const ENCODER_ENTRY FF_MSVideoEncoders[43];
MSFF_EXPORT extern const ENCODER_ENTRY FF_MSAudioEncoders[5];
MSFF_EXPORT extern const ENCODER_ENTRY FF_MSMOVSubpciEncoders[2];
MSFF_EXPORT extern const ENCODER_ENTRY FF_MSMKVSubpciEncoders[5];
MSFF_EXPORT extern const ENCODER_ENTRY FF_MSSubpciEncoders[4];
MSFF_EXPORT extern const FF_FORMAT_ENTRY FFFormatList[7];
MSFF_EXPORT extern const CODEC_MAP_ENTRY CodecArray[57];
}
