// The six entry points every format shares.
#pragma once

#include "FormatTable.h"
#include "HostRecords.h"
#include "MsffExport.h"

// The pointer returned by the first function is the hMuxer the other five take. The allocation
// test adds its streams before opening the file, passes extra data and frames by output stream
// index, and closes last.
MSFF_EXPORT void* CreateMediaFileMultiStream();
MSFF_EXPORT int AddStreamInfoMultiStream(void* hMuxer, AV_STREAM_TYPE eType, int nProgramId, int nInStreamIndex,
                                         int nOutStreamIndex, EncodeParam& param);
MSFF_EXPORT int InitMediaFileMultiStream(void* hMuxer, unsigned int dwFourCC, const wchar_t* pszPath);
MSFF_EXPORT int WriteEncodeFrameMultiStream(void* hMuxer, int nOutStreamIndex, const MEDIA_FRAME* pFrame,
                                            int* pAudioSizes);
MSFF_EXPORT void CloseMediaFileMultiStream(void* hMuxer);
MSFF_EXPORT void WriteExtraDataMultiStream(void* hMuxer, int nOutStreamIndex, unsigned char* pData, int nSize);

