#include "muxer/KeyFrameRecord.h"

#include <cstring>

#include "bitstream/H264Bitstream.h"
#include "muxer/FFmpegHolders.h"

namespace {

// The filter's H.264/HEVC output as Annex B units behind four-byte start codes, each unit
// without trailing zero bytes: newer FFmpeg releases keep in a unit the zero byte that begins
// the next unit's four-byte start code. A parameter set ends in its stop bit, never in a zero
// byte, so those zeros belong to the byte stream, not to the set.
std::vector<uint8_t> TrimmedUnits(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> out;
    std::size_t i = 0, start = size;
    auto flush = [&](std::size_t end) {
        while (end > start && data[end - 1] == 0) --end;
        if (end <= start) return;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), data + start, data + end);
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start < size) flush(i);
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start < size) flush(size);
    return out;
}

// Whether the frame holds a unit that can carry the record: the filter copies the whole frame
// and parses every unit (unescaping each), which a stream whose parameter sets come only as
// extradata would pay for at every key frame it holds. H.264: SPS or PPS; HEVC: VPS, SPS or
// PPS; MPEG-4: a visual object sequence, visual object or video object layer header. AV1
// frames are OBUs, not start codes: always asked.
bool MayCarryRecord(AVCodecID codec, const uint8_t* data, std::size_t size) {
    switch (codec) {
    case AV_CODEC_ID_H264:
        return h264::AnyUnit(data, size, [](uint8_t header) { return (header & 0x1F) == 7 || (header & 0x1F) == 8; });
    case AV_CODEC_ID_HEVC:
        return h264::AnyUnit(data, size, [](uint8_t header) {
            const int type = (header >> 1) & 0x3F;
            return type >= 32 && type <= 34;
        });
    case AV_CODEC_ID_MPEG4:
        return h264::AnyUnit(data, size, [](uint8_t code) { return code == 0xB0 || code == 0xB5 || (code >= 0x20 && code <= 0x2F); });
    default:
        return true;
    }
}

}  // namespace

std::vector<uint8_t> ExtractKeyFrameRecord(AVCodecID codec, const uint8_t* data, int size) {
    std::vector<uint8_t> record;
    if (!data || size <= 0) return record;
    if (!MayCarryRecord(codec, data, std::size_t(size))) return record;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    if (!filter) return record;
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(filter, &raw) < 0) return record;
    BsfPtr bsf(raw);
    bsf->par_in->codec_id = codec;
    bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    if (av_bsf_init(bsf.get()) < 0) return record;  // a codec the filter does not know

    PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), size) < 0) return record;
    std::memcpy(pkt->data, data, std::size_t(size));
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (av_bsf_send_packet(bsf.get(), pkt.get()) < 0) return record;
    if (av_bsf_receive_packet(bsf.get(), pkt.get()) < 0) return record;
    std::size_t extraSize = 0;
    const uint8_t* extra = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &extraSize);
    if (!extra || extraSize == 0) return record;
    if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) return TrimmedUnits(extra, extraSize);
    record.assign(extra, extra + extraSize);
    return record;
}
