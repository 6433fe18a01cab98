#include "ContainerCheck.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "FFmpegPtr.h"

namespace hostkit {
namespace {

AVRational TrialTimeBase(const AVCodecParameters* par) {
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) return AVRational{1, par->sample_rate};
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) return AVRational{1, 1000};
    return AVRational{1, 90000};
}

// FFmpeg's own lines about the trial would read as failures of the real file: keep them quiet.
class QuietLog {
public:
    QuietLog() : m_level(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~QuietLog() { av_log_set_level(m_level); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int m_level;
};

// The memory output of a trial header; what it collected is thrown away.
struct DynBufClose {
    void operator()(AVIOContext* pb) const {
        uint8_t* data = nullptr;
        avio_close_dyn_buf(pb, &data);
        av_free(data);
    }
};

// Writes a header for one stream into memory; 0 or FFmpeg's error code.
int TrialHeader(const AVOutputFormat* ofmt, const AVCodecParameters* par) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, ofmt, nullptr, nullptr);
    if (ret < 0) return ret;
    OutputContextPtr ctx(raw);
    AVStream* stream = avformat_new_stream(ctx.get(), nullptr);
    if (!stream) return AVERROR(ENOMEM);
    if ((ret = avcodec_parameters_copy(stream->codecpar, par)) < 0) return ret;
    stream->codecpar->codec_tag = 0;
    stream->time_base = TrialTimeBase(par);
    std::unique_ptr<AVIOContext, DynBufClose> pb;
    if (!(ofmt->flags & AVFMT_NOFILE)) {
        AVIOContext* io = nullptr;
        if ((ret = avio_open_dyn_buf(&io)) < 0) return ret;
        pb.reset(io);
        ctx->pb = io;
    }
    ret = avformat_write_header(ctx.get(), nullptr);
    ctx.reset();  // the muxer's own state goes before its output
    return ret < 0 ? ret : 0;
}

}  // namespace

const AVOutputFormat* OutputFormatFor(const FF_FORMAT_ENTRY& row) {
    return row.pszShortName ? av_guess_format(row.pszShortName, nullptr, row.pszMimeType) : nullptr;
}

bool ContainerCanHold(const AVOutputFormat* ofmt, const AVCodecParameters* given, std::string& reason) {
    if (!ofmt || !given) {
        reason = "no muxer";
        return false;
    }
    // The plug-in writes SSA events as ASS (the muxers take only ASS): ask about what it writes.
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par || avcodec_parameters_copy(par, given) < 0) {
        avcodec_parameters_free(&par);
        reason = "out of memory";
        return false;
    }
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> owned(
        par, [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    if (par->codec_id == AV_CODEC_ID_SSA) par->codec_id = AV_CODEC_ID_ASS;
    const char* codec = avcodec_get_name(given->codec_id);
    if (avformat_query_codec(ofmt, par->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
        reason = std::string("the ") + ofmt->name + " muxer does not take " + codec;
        return false;
    }
    QuietLog quiet;
    int ret = TrialHeader(ofmt, par);
    if (ret < 0) {
        reason = std::string("the ") + ofmt->name + " muxer refuses " + codec + ": " + ErrorText(ret);
        return false;
    }
    return true;
}

}  // namespace hostkit
