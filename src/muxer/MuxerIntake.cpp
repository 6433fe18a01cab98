// Frame intake with the deferred header, and extradata intake.
//
// The container header carries each stream's configuration record, built from parameter sets
// that the host may hand over after the first frames. So while a stream whose codec needs one
// (H.264, HEVC, AV1) has neither stored extradata nor a key frame that carried its parameter
// sets, every frame of every stream is copied and held; the first frame after that writes the
// header, drains the held frames stream by stream and is then written itself.
#include <cstring>
#include <memory>
#include <new>

#include "platform/KelvoLogApi.h"
#include "muxer/MultiStreamFFMuxer.h"

namespace {

bool IsSubtitle(AV_STREAM_TYPE type) {
    return type == STREAM_TYPE_SUBPIC_INTERNAL || type == STREAM_TYPE_SUBPIC_EXTERNAL;
}

// A copy of size payload bytes with 1,024 zero bytes behind them, in the stream's arena.
uint8_t* CopyPayload(HeldArena& arena, const uint8_t* data, int size) {
    std::size_t count = size > 0 ? std::size_t(size) : 0;
    uint8_t* copy = arena.Allocate(count + 1024);
    if (!copy) return nullptr;
    if (count) std::memcpy(copy, data, count);
    std::memset(copy + count, 0, 1024);
    return copy;
}

// The size list kept with a held audio frame: the host's when it has packets, else one packet.
int* CopySizeList(HeldArena& arena, const int* sizes, int audioSize) {
    int count = sizes && sizes[0] > 0 ? sizes[0] : 0;
    std::size_t entries = count > 0 ? std::size_t(count) + 1 : 2;
    auto* copy = reinterpret_cast<int*>(arena.Allocate(sizeof(int) * entries));
    if (!copy) return nullptr;
    if (count > 0) {
        std::memcpy(copy, sizes, sizeof(int) * entries);
    } else {
        copy[0] = 1;
        copy[1] = audioSize;
    }
    return copy;
}

}  // namespace

bool AudioSizeListFits(const int* sizes, int audioSize) {
    if (!sizes || sizes[0] <= 0) return true;
    if (sizes[0] <= audioSize) return true;
    KelvoLogEx(L"MultiStreamFFMuxer::WriteEncodePacket audio size list of %d packets for %d bytes refused \n",
               sizes[0], audioSize);
    return false;
}

int MultiStreamFFMuxer::HoldFrame(MUXER_STREAM& stream, const MEDIA_FRAME& frame, const int* sizes) {
    MEDIA_FRAME copy = frame;
    if (stream.eStreamType == STREAM_TYPE_AUDIO) {
        if (frame.nAudioSize > 0 && !frame.pAudioData) return 0;
        if (!AudioSizeListFits(sizes, frame.nAudioSize)) return 0;
        uint8_t* payload = CopyPayload(stream.heldBytes, frame.pAudioData, frame.nAudioSize);
        int* list = payload ? CopySizeList(stream.heldBytes, sizes, frame.nAudioSize) : nullptr;
        if (!list) return 0;
        copy.pAudioData = payload;
        // The two lists stay parallel even when the second push runs out of memory.
        stream.vecAudioSizes.push_back(list);
        try {
            stream.vecFrames.push_back(copy);
        } catch (...) {
            stream.vecAudioSizes.pop_back();
            throw;
        }
        return frame.nAudioSize;
    }
    if (stream.eStreamType != STREAM_TYPE_VIDEO && !IsSubtitle(stream.eStreamType)) return 0;
    if (frame.nDataSize > 0 && !frame.pData) return 0;  // a size without bytes carries nothing
    uint8_t* payload = CopyPayload(stream.heldBytes, frame.pData, frame.nDataSize);
    if (!payload) return 0;
    copy.pData = payload;
    stream.vecFrames.push_back(copy);
    return frame.nDataSize;
}

void MultiStreamFFMuxer::ApplyVideoExtraData(MUXER_STREAM& stream) {
    KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata \n");
    AVCodecContext* ctx = stream.pCodecCtx.get();
    if (!ctx) return;
    const int storedSize = stream.nExtraDataSize;
    switch (ctx->codec_id) {
    case AV_CODEC_ID_HEVC:
        return;  // described with the other streams (DescribeStreams)
    case AV_CODEC_ID_H264: {
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Video Extradata size =%d \n", storedSize);
        // Units behind 32-bit little-endian lengths become Annex B in a zero-padded copy.
        std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[std::size_t(storedSize) + 1024]());
        if (!scratch) return;
        std::memcpy(scratch.get(), stream.ExtraData.data(), std::size_t(storedSize));
        h264::LengthPrefixedToAnnexB(scratch.get(), std::size_t(storedSize) + 1024, [](int32_t length) {
            KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata   Paser nlen =%d  \n", length);
        });
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata  Begin Paser \n");
        ParsePPSSPS(scratch.get(), storedSize);
        if (!m_vecSPS.empty()) ReadyForH264ExtraMp4(ctx);
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata  End Paser \n");
        scratch.reset();
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Set H264 Encoder Extradata \n");
        return;
    }
    default:
        InstallCodecExtraData(ctx, stream.ExtraData.data(), storedSize);
        return;
    }
}

void MultiStreamFFMuxer::DrainHeldFrames() {
    for (MUXER_STREAM& stream : m_vecStreams) {
        int held = int(stream.vecFrames.size());
        const bool write = !m_bHeaderFailed;
        if (IsSubtitle(stream.eStreamType)) {
            KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Write Buffer subpic Data ,FrameNum =%d ,outStreamIndex =%d \n",
                       held, stream.nOutStreamIndex);
            for (const MEDIA_FRAME& frame : stream.vecFrames)
                if (write) WriteSubpicPacket(0, 0, 0, stream.pStream, &frame);
        } else if (stream.eStreamType == STREAM_TYPE_AUDIO) {
            KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Write Buffer Audio Data ,FrameNum =%d ,outStreamIndex =%d \n",
                       held, stream.nOutStreamIndex);
            for (std::size_t k = 0; write && k < stream.vecFrames.size(); ++k)
                WriteAudioPacket(0, 0, 0, stream.pStream, &stream.vecFrames[k], stream.vecAudioSizes[k]);
        } else if (stream.eStreamType == STREAM_TYPE_VIDEO) {
            KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Write Buffer Video Data ,FrameNum =%d,outStreamIndex =%d \n",
                       held, stream.nOutStreamIndex);
            for (const MEDIA_FRAME& frame : stream.vecFrames)
                if (write) WriteVideoPacket(0, 0, 0, stream.pStream, &frame);
        }
        stream.ReleaseHeldFrames();
    }
}

// The header step: runs once, in the first frame call that finds no stream waiting.
bool MultiStreamFFMuxer::WriteHeaderAndDrain(const MEDIA_FRAME* pTrigger, int nTriggerIndex) {
    if (!m_bOutputOpen) {
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket output not open \n");
        return false;
    }
    KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Extradata \n");
    // The stored extradata goes to the first video stream, wherever it stands in the registry.
    for (MUXER_STREAM& stream : m_vecStreams) {
        if (stream.eStreamType != STREAM_TYPE_VIDEO) continue;
        if (stream.nExtraDataSize > 0) ApplyVideoExtraData(stream);
        break;
    }
    DescribeStreams();
    PrepareMatroska(pTrigger, nTriggerIndex);
    for (MUXER_STREAM& stream : m_vecStreams)
        if (stream.pStream && stream.pCodecCtx)
            avcodec_parameters_from_context(stream.pStream->codecpar, stream.pCodecCtx.get());

    KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Write Header \n");
    if (m_writeMode.WriteHeader(m_pFormatCtx) < 0) {
        KelvoLogEx(L"tovan_msffcodec write_header failed \n");
        m_bHeaderFailed = true;  // FFmpeg's muxer is not initialised: no packet may reach it
    }
    DrainHeldFrames();
    m_bHeaderWritten = 1;
    return true;
}

int MultiStreamFFMuxer::DispatchFrame(MUXER_STREAM& stream, const MEDIA_FRAME* frame, int* sizes) {
    if (IsSubtitle(stream.eStreamType)) return WriteSubpicPacket(0, 0, 0, stream.pStream, frame);
    if (stream.eStreamType == STREAM_TYPE_AUDIO) return WriteAudioPacket(0, 0, 0, stream.pStream, frame, sizes);
    if (stream.eStreamType == STREAM_TYPE_VIDEO) return WriteVideoPacket(0, 0, 0, stream.pStream, frame);
    return 0;
}

int MultiStreamFFMuxer::WriteEncodePacket(int nOutStreamIndex, const MEDIA_FRAME* pFrame, int* pAudioSizes) {
    if (!pFrame) return 0;
    if (m_bHeaderWritten == 0) {
        // A waiting stream's record is taken from its key frame now, before the frame is held.
        if (MUXER_STREAM* target = FindStream(nOutStreamIndex)) LearnFromKeyFrame(*target, *pFrame);
        bool waiting = false;
        for (const MUXER_STREAM& stream : m_vecStreams)
            if ((waiting = StreamWaits(stream))) break;
        if (waiting) {
            MUXER_STREAM* target = FindStream(nOutStreamIndex);
            return target ? HoldFrame(*target, *pFrame, pAudioSizes) : 0;
        }
        if (!WriteHeaderAndDrain(pFrame, nOutStreamIndex)) return 0;
    }
    if (m_bHeaderFailed) return 0;
    MUXER_STREAM* target = FindStream(nOutStreamIndex);
    return target ? DispatchFrame(*target, pFrame, pAudioSizes) : 0;
}

void MultiStreamFFMuxer::WritExtraData(int nOutStreamIndex, unsigned char* pData, int nSize) {
    if (!pData || nSize <= 0) {
        KelvoLogEx(L"MultiStreamFFMuxer::WritExtraData  ExtraData = NULL,nStreamIndex = %d \n", nOutStreamIndex);
        return;
    }
    MUXER_STREAM* stream = FindStream(nOutStreamIndex);
    if (!stream) return;
    if (nSize > kMaxExtraDataSize) {
        KelvoLogEx(L"MultiStreamFFMuxer::WritExtraData  ExtraData too large ,nStreamIndex = %d ,extrasize =%d \n",
                   nOutStreamIndex, nSize);
        return;
    }
    if (stream->nExtraDataSize == 0)
        KelvoLogEx(L"MultiStreamFFMuxer::WritExtraData  Add ExtraData nStreamIndex = %d ,extrasize =%d \n",
                   nOutStreamIndex, nSize);
    else
        KelvoLogEx(L"MultiStreamFFMuxer::WritExtraData  updatet  ExtraData nStreamIndex = %d ,extrasize =%d \n",
                   nOutStreamIndex, nSize);
    stream->ExtraData.assign(pData, pData + nSize);  // nothing of an earlier store stays
    stream->nExtraDataSize = nSize;
}
