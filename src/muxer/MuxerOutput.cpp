#include "muxer/MuxerOutput.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
}

#include "platform/KelvoLogApi.h"

namespace {
// Errors that say the file cannot take more bytes, as opposed to a packet the muxer refused.
bool IsOutputError(int error) {
    return error == AVERROR(EIO) || error == AVERROR(ENOSPC) || error == AVERROR(EFBIG) ||
           error == AVERROR(EDQUOT) || error == AVERROR(EPIPE) || error == AVERROR(ENOMEM);
}
}  // namespace

bool MuxerOutput::Create(const AVOutputFormat* format, const char* url) {
    Close();
    m_headerWritten = 0;
    m_trailerDue = false;
    m_failed = false;
    m_ctx = avformat_alloc_context();
    if (!m_ctx) return false;
    m_ctx->oformat = format;
    m_ctx->url = av_strdup(url);
    return m_ctx->url != nullptr;
}

bool MuxerOutput::OpenFile(const char* path) {
    if (!m_ctx) return false;
    if ((m_ctx->oformat->flags & AVFMT_NOFILE) || m_ctx->pb) return true;
    // A path such as "pipe:1" or "http://..." names a local file, never another protocol.
    if (int ret = m_file.Open(path, m_hybrid != nullptr); ret < 0) {
        KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile can't create the file =%d (%S) \n", ret,
                   FFmpegErrorText(ret).c_str());
        return false;
    }
    m_ctx->pb = m_file.Io();
    m_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    const char* name = m_ctx->oformat->name;
    m_stageSamples = name && (!std::strcmp(name, "mp4") || !std::strcmp(name, "mov"));
    return true;
}

uint8_t* MuxerOutput::PayloadRoom(std::size_t size) {
    if (!m_stageSamples || m_lendable || m_failed || !m_ctx || m_ctx->pb != m_file.Io()) return nullptr;
    // Crash-safe MP4 and MOV are fragmented: the muxer copies every sample into its fragment
    // first, so a frame built in the batch would only cost one more copy.
    if (FlushesEveryPacket()) return nullptr;
    return m_file.Stage(size);
}

bool MuxerOutput::FlushesEveryPacket() const {
    return m_ctx && (m_ctx->flush_packets == 1 || (m_ctx->flags & AVFMT_FLAG_FLUSH_PACKETS));
}

void MuxerOutput::FlushLent() {
    if (m_file.HoldsLent()) m_file.Flush();  // a failure stays in the AVIO's error
}

void MuxerOutput::HeaderDone(bool ok) {
    m_headerWritten = 1;
    m_trailerDue = ok;
    if (ok && FlushesEveryPacket() && m_ctx->pb == m_file.Io()) m_file.Flush();
    if (!ok) m_failed = true;
}

int MuxerOutput::Write(AVPacket* packet) {
    if (!m_ctx || m_failed) return AVERROR(EIO);
    if (m_lendable && packet && packet->data >= m_lendable && std::size_t(packet->size) <= m_lendableSize &&
        std::size_t(packet->data - m_lendable) <= m_lendableSize - std::size_t(packet->size))
        m_file.Lend(packet->data, std::size_t(packet->size));
    int ret = av_write_frame(m_ctx, packet);
    if (ret >= 0 && m_hybrid) m_hybrid->Add(packet);
    m_file.EndStage();
    // Packets that must reach the file as they come (crash-safe writing) pass the batch too.
    if (FlushesEveryPacket() && m_ctx->pb == m_file.Io())
        m_file.Flush();
    // A buffered write that failed shows only in the AVIO's error (FFmpeg 5.1 does not always
    // pass it on): the frame that made the buffer flush reports it.
    if (ret >= 0 && m_ctx->pb && m_ctx->pb->error < 0) ret = m_ctx->pb->error;
    if (ret < 0 && (IsOutputError(ret) || (m_ctx->pb && m_ctx->pb->error < 0))) m_failed = true;
    return ret;
}

void MuxerOutput::AdoptContext(AVFormatContext* replacement) {
    if (!m_ctx || !replacement) return;
    replacement->pb = m_ctx->pb;
    m_ctx->pb = nullptr;
    avformat_free_context(m_ctx);
    m_ctx = replacement;
}

void MuxerOutput::Close() {
    if (!m_ctx) return;
    AVFormatContext* ctx = m_ctx;
    bool trailerWritten = false;
    if (m_trailerDue && ctx->pb) {
        int ret = av_write_trailer(ctx);
        trailerWritten = ret >= 0;
        if (ret < 0)
            KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile av_write_trailer failed =%d (%S) \n", ret,
                       FFmpegErrorText(ret).c_str());
    }
    m_trailerDue = false;
    if (ctx->pb) avio_flush(ctx->pb);  // the last buffered bytes: their failure shows in pb->error
    if (ctx->pb && ctx->pb == m_file.Io()) m_file.Flush();
    if (ctx->pb && ctx->pb->error < 0)
        KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile output error =%d (%S) \n", ctx->pb->error,
                   FFmpegErrorText(ctx->pb->error).c_str());
    if (m_hybrid && trailerWritten && !m_failed && ctx->pb == m_file.Io() && ctx->pb->error >= 0)
        m_hybrid->Finish(m_file.Descriptor());
    if (m_hybrid) m_hybrid->Reset();
    if (ctx->pb && ctx->pb == m_file.Io()) {
        ctx->pb = nullptr;
        int ret = m_file.Close();
        if (ret < 0)
            KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile avio_closep failed =%d (%S) \n", ret,
                       FFmpegErrorText(ret).c_str());
    } else if (!ctx->oformat || !(ctx->oformat->flags & AVFMT_NOFILE)) {
        int ret = avio_closep(&ctx->pb);
        if (ret < 0)
            KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile avio_closep failed =%d (%S) \n", ret,
                       FFmpegErrorText(ret).c_str());
    }
    avformat_free_context(ctx);
    m_ctx = nullptr;
    m_file.Close();  // a file opened for a context that never took it
}
