// The abstract muxer interface the entry points drive. One object writes one container file.
#pragma once

#include "HostRecords.h"
#include "MsffExport.h"

class MSFF_EXPORT MultiStreamFFBaseMuxer {
public:
    virtual ~MultiStreamFFBaseMuxer() {}

    // Registers one stream (kind, program id, input index, output index, parameters); returns 1.
    virtual int AddEncodeStreamInfo(AV_STREAM_TYPE eType, int nProgramId, int nInStreamIndex,
                                    int nOutStreamIndex, const EncodeParam& param) = 0;
    // Opens the output file at pszPath for the container FourCC; the header is not written yet.
    virtual bool InitMediaFile(const wchar_t* pszPath, unsigned int dwFourCC, int nTimestampMode) = 0;
    // Finishes the file (trailer when the header was written) and releases the FFmpeg objects.
    virtual void CloseMediaFile() = 0;
    // Takes one encoded frame for the stream with output index nOutStreamIndex; returns the
    // bytes taken (held or written), 0 when nothing was.
    virtual int WriteEncodePacket(int nOutStreamIndex, const MEDIA_FRAME* pFrame, int* pAudioSizes) = 0;
    // Stores a stream's codec extradata (up to 1 MiB), replacing what was stored. "WritExtraData"
    // is the interface's own spelling: hosts call it through the vtable and the exported mangled
    // name, so it is not to be corrected.
    virtual void WritExtraData(int nOutStreamIndex, unsigned char* pData, int nSize) = 0;
};
