// New parameter sets after the header: the sample entry keeps the sets the header was written
// with, and the new ones go in band, in front of the stream's next key frame, as FFmpeg's own
// tools put changed extradata into the stream (a decoder takes in-band SPS/PPS as they come).
// The change is an event of its own, logged once when the host hands the sets over.
#include <cstring>

#include "bitstream/StoredExtraData.h"
#include "muxer/MuxerSession.h"
#include "platform/KelvoLogApi.h"
#include "tables/CodecTable.h"

namespace {

bool IsHevcParameterSet(const uint8_t* unit) {
    const unsigned type = (unit[0] >> 1) & 0x3F;
    return type >= 32 && type <= 34;  // VPS, SPS, PPS
}

// The parameter sets of stored extradata (in any of its layouts, an hvcC record included) as
// Annex B units behind 4-byte start codes; empty when it holds none.
std::vector<uint8_t> InBandParameterSets(AVCodecID codec, const uint8_t* stored, std::size_t size) {
    std::vector<uint8_t> sets = SetsOfStored(codec, stored, size), out;
    if (sets.empty()) return out;
    if (codec == AV_CODEC_ID_H264) {
        std::vector<AVC_EXTRA_DATA> sps, pps;
        if (!h264::CollectParameterSets(sets.data(), int(sets.size()), sps, pps)) return out;
        for (const std::vector<AVC_EXTRA_DATA>* list : {&sps, &pps})
            for (const AVC_EXTRA_DATA& set : *list) out.insert(out.end(), set.pData.get(), set.pData.get() + set.nSize);
        return out;
    }
    if (codec != AV_CODEC_ID_HEVC) return out;
    const uint8_t* end = sets.data() + sets.size();
    unsigned long length = 0;
    for (const uint8_t* unit = h264::FindNextUnit(sets.data(), end, length); unit && length > 0;
         unit = h264::FindNextUnit(unit + length, end, length)) {
        if (!IsHevcParameterSet(unit)) continue;
        const std::size_t at = out.size();
        out.resize(at + 4 + length);
        out[at + 3] = 1;
        std::memcpy(out.data() + at + 4, unit, length);
    }
    return out;
}

// The sets in the payload's own form: start codes before Annex B, 4-byte lengths before units
// already behind lengths.
std::vector<uint8_t> InPayloadForm(const std::vector<uint8_t>& annexB, bool lengthPrefixed) {
    std::vector<uint8_t> out = annexB;
    if (!lengthPrefixed) return out;
    const uint8_t* end = annexB.data() + annexB.size();
    unsigned long length = 0;
    std::size_t at = 0;
    for (const uint8_t* unit = h264::FindNextUnit(annexB.data(), end, length); unit && length > 0;
         unit = h264::FindNextUnit(unit + length, end, length)) {
        out[at] = uint8_t(length >> 24);
        out[at + 1] = uint8_t(length >> 16);
        out[at + 2] = uint8_t(length >> 8);
        out[at + 3] = uint8_t(length);
        at += 4 + length;
    }
    return out;
}

}  // namespace

void MuxerSession::NoteNewParameterSets(MUXER_STREAM& stream, const uint8_t* pData, int nSize) {
    if (m_state != MuxerState::Writing || stream.eStreamType != STREAM_TYPE_VIDEO || !stream.pStream) return;
    const AVCodecID codec = CodecFourCC_2_CodecID(stream.Param.Video.dwFourCC, nullptr);
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return;
    if (stream.nExtraDataSize == nSize && std::memcmp(stream.ExtraData.data(), pData, std::size_t(nSize)) == 0) return;
    std::vector<uint8_t> sets = InBandParameterSets(codec, pData, std::size_t(nSize));
    if (sets.empty()) {
        KelvoLogEx(L"MultiStreamFFMuxer::WritExtraData  new extradata after the header holds no parameter sets ,nStreamIndex = %d : not written \n",
                   stream.nOutStreamIndex);
        return;
    }
    KelvoLogEx(L"MultiStreamFFMuxer::WritExtraData  new parameter sets after the header ,nStreamIndex = %d : written in band at the next key frame \n",
               stream.nOutStreamIndex);
    stream.inBandSets = std::move(sets);
}

int MuxerSession::WriteVideoWithNewSets(MUXER_STREAM& stream, const MEDIA_FRAME* pFrame) {
    if (!pFrame->pData || pFrame->nDataSize <= 0) return 0;
    // The sets go in the stream's own form, decided at its first frame.
    const PayloadForm form = FormOf(stream, *pFrame);
    std::vector<uint8_t> payload = InPayloadForm(stream.inBandSets, form == PayloadForm::LengthPrefixed);
    payload.insert(payload.end(), pFrame->pData, pFrame->pData + pFrame->nDataSize);
    MEDIA_FRAME frame = *pFrame;
    frame.pData = payload.data();
    frame.nDataSize = int(payload.size());
    // 'hvc1' in MP4/MOV: newer MP4 muxers (FFmpeg 9) leave every parameter set out of such a
    // track's samples, the new ones too. The sets then also go with the frame as new extradata,
    // which those muxers write as a sample entry of its own for the frames from here on; older
    // ones ignore it and keep the sets in band.
    const bool hvc1 = m_bMovFamily && stream.pStream->codecpar->codec_id == AV_CODEC_ID_HEVC &&
                      stream.pStream->codecpar->codec_tag == MKTAG('h', 'v', 'c', '1');
    const int written = hvc1 ? m_writers.VideoWithNewExtraData(&stream, stream.pStream, &frame, form, stream.inBandSets)
                             : m_writers.Video(&stream, stream.pStream, &frame, form, false);
    if (written <= 0) return 0;
    stream.inBandSets.clear();  // in the file now; later key frames carry what the host gives
    return pFrame->nDataSize;
}
