#include "muxer/ContainerCheck.h"

#include <cerrno>

namespace {

int TrialHeader(const AVOutputFormat* format, const AVCodecContext* codec, const AVStream* stream) {
    AVFormatContext* trial = avformat_alloc_context();
    if (!trial) return AVERROR(ENOMEM);
    trial->oformat = format;
    int ret = 0;
    AVStream* st = avformat_new_stream(trial, nullptr);
    if (!st) ret = AVERROR(ENOMEM);
    if (ret >= 0) ret = avcodec_parameters_from_context(st->codecpar, codec);
    if (ret >= 0) {
        st->time_base = stream->time_base;
        st->avg_frame_rate = stream->avg_frame_rate;
        if (!(format->flags & AVFMT_NOFILE)) ret = avio_open_dyn_buf(&trial->pb);
    }
    if (ret >= 0) ret = avformat_write_header(trial, nullptr);
    AVIOContext* pb = trial->pb;
    trial->pb = nullptr;
    avformat_free_context(trial);  // also ends a muxer whose header was written
    if (pb) {
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(pb, &bytes);
        av_free(bytes);
    }
    return ret < 0 ? ret : 0;
}

}  // namespace

int ContainerRefusesStream(const AVOutputFormat* format, const AVCodecContext* codec, const AVStream* stream) {
    if (!format || !codec || !stream) return 0;
    if (avformat_query_codec(format, codec->codec_id, FF_COMPLIANCE_NORMAL) == 0) return AVERROR(EINVAL);
    return TrialHeader(format, codec, stream);
}
