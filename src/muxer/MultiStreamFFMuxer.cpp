// The exported muxer: each operation forwards to the session.
#include "platform/KelvoLogApi.h"

#include "muxer/MultiStreamFFMuxer.h"

MultiStreamFFMuxer::MultiStreamFFMuxer() = default;

MultiStreamFFMuxer::~MultiStreamFFMuxer() = default;

int MultiStreamFFMuxer::AddEncodeStreamInfo(AV_STREAM_TYPE eType, int nProgramId, int nInStreamIndex,
                                            int nOutStreamIndex, const EncodeParam& param) {
    return m_session.AddStream(eType, nProgramId, nInStreamIndex, nOutStreamIndex, param);
}

bool MultiStreamFFMuxer::InitMediaFile(const wchar_t* pszPath, unsigned int dwFourCC, int nTimestampMode) {
    return m_session.Open(pszPath, dwFourCC, nTimestampMode);
}

void MultiStreamFFMuxer::CloseMediaFile() {
    KelvoLog(L"tovan_msffcodec:MultiStreamFFMuxer::CloseMediaFile \n");
    m_session.Close();
}

int MultiStreamFFMuxer::WriteEncodePacket(int nOutStreamIndex, const MEDIA_FRAME* pFrame, int* pAudioSizes) {
    return m_session.TakeFrame(nOutStreamIndex, pFrame, pAudioSizes);
}

void MultiStreamFFMuxer::WritExtraData(int nOutStreamIndex, unsigned char* pData, int nSize) {
    m_session.StoreExtraData(nOutStreamIndex, pData, nSize);
}

int MultiStreamFFMuxer::WriteVideoPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame) {
    return m_session.WriteVideoPacket(pStream, pFrame);
}

int MultiStreamFFMuxer::WriteAudioPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame,
                                         int* pAudioSizes) {
    return m_session.WriteAudioPacket(pStream, pFrame, pAudioSizes);
}

int MultiStreamFFMuxer::WriteSubpicPacket(int, int, int, AVStream* pStream, const MEDIA_FRAME* pFrame) {
    return m_session.WriteSubpicPacket(pStream, pFrame);
}
