#include "muxer/KeyFrameRecord.h"

#include <cstring>

#include "muxer/FFmpegHolders.h"

std::vector<uint8_t> ExtractKeyFrameRecord(AVCodecID codec, const uint8_t* data, int size) {
    std::vector<uint8_t> record;
    if (!data || size <= 0) return record;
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
    if (extra && extraSize > 0) record.assign(extra, extra + extraSize);
    return record;
}
