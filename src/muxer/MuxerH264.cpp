// The muxer's H.264 members: thin wrappers around the bitstream helpers and the session.

#include "muxer/MultiStreamFFMuxer.h"

unsigned char* MultiStreamFFMuxer::FindStartCode(unsigned char* pData, int nSize) {
    return const_cast<unsigned char*>(h264::FindFourByteStartCode(pData, nSize));
}

unsigned char* MultiStreamFFMuxer::FindNextStartCodeEx(unsigned char* pBegin, unsigned char* pEnd,
                                                       unsigned long& nLength) {
    return const_cast<unsigned char*>(h264::FindNextUnit(pBegin, pEnd, nLength));
}

int MultiStreamFFMuxer::WriteH264PacketEx(const MEDIA_FRAME* pFrame) { return m_session.RewriteToLengthPrefixed(pFrame); }

// HEVC uses the same start codes and the same 4-byte length prefixes.
int MultiStreamFFMuxer::WriteHEVCPacketEx(const MEDIA_FRAME* pFrame) { return WriteH264PacketEx(pFrame); }

bool MultiStreamFFMuxer::ParsePPSSPS(unsigned char* pData, int nSize) { return m_session.Sets().Collect(pData, nSize); }

bool MultiStreamFFMuxer::ReadyForH264ExtraMp4(AVCodecContext* pCodecCtx) { return m_session.Sets().Install(pCodecCtx); }
