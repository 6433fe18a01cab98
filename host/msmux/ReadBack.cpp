#include "ReadBack.h"

#include <sys/stat.h>

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "FFmpegPtr.h"

namespace msmux {
namespace {

using hostkit::ErrorText;

}  // namespace

static FileSummary Read(const std::string& path);

FileSummary Summarise(const std::string& path) {
    // A cut file makes the demuxers complain; the caller says what is wrong in its own words.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    FileSummary summary = Read(path);
    av_log_set_level(level);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) summary.size = st.st_size;
    return summary;
}

static FileSummary Read(const std::string& path) {
    FileSummary summary;
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        summary.error = ErrorText(ret);
        return summary;
    }
    hostkit::InputContextPtr ctx(raw);
    if ((ret = avformat_find_stream_info(ctx.get(), nullptr)) < 0) {
        summary.error = ErrorText(ret);
        return summary;
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        summary.streams += std::string(i ? "," : "") + avcodec_get_name(ctx->streams[i]->codecpar->codec_id);
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        summary.types.push_back(par->codec_type);
        summary.extradata.emplace_back(reinterpret_cast<const char*>(par->extradata),
                                       par->extradata ? std::size_t(par->extradata_size) : 0);
    }
    summary.packets.assign(ctx->nb_streams, 0);
    hostkit::PacketPtr pkt(av_packet_alloc());
    double end = 0;  // text files carry no duration of their own: take the last cue's end
    while (av_read_frame(ctx.get(), pkt.get()) >= 0) {
        ++summary.totalPackets;
        if (pkt->stream_index >= 0 && unsigned(pkt->stream_index) < ctx->nb_streams) {
            ++summary.packets[std::size_t(pkt->stream_index)];
            if (pkt->pts != AV_NOPTS_VALUE)
                end = std::max(end, double(pkt->pts + pkt->duration) * av_q2d(ctx->streams[pkt->stream_index]->time_base));
        }
        av_packet_unref(pkt.get());
    }
    summary.duration = ctx->duration > 0 ? double(ctx->duration) / AV_TIME_BASE : end;
    summary.ok = true;
    return summary;
}

}  // namespace msmux
