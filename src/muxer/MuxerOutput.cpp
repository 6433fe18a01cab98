#include "muxer/MuxerOutput.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "muxer/FastStartCopy.h"
#include "platform/KelvoLogApi.h"

namespace {
// Whether the muxer's trailer reads the file back (FFmpeg's own faststart pass, Matroska's cue
// move): those reads must find every byte written before them on disk.
bool TrailerReadsTheFile(const AVFormatContext* ctx) {
    if (!ctx->oformat || !ctx->priv_data || !ctx->oformat->priv_class) return true;
    const char* name = ctx->oformat->name;
    int64_t value = 0;
    if (!std::strcmp(name, "mp4") || !std::strcmp(name, "mov")) {
        const AVClass* cls = ctx->oformat->priv_class;
        const AVOption* faststart = av_opt_find(&cls, "faststart", "movflags", 0, AV_OPT_SEARCH_FAKE_OBJ);
        if (!faststart || av_opt_get_int(ctx->priv_data, "movflags", 0, &value) < 0) return true;
        return (value & faststart->default_val.i64) != 0;
    }
    if (!std::strcmp(name, "matroska")) {
        if (av_opt_get_int(ctx->priv_data, "cues_to_front", 0, &value) < 0) return true;
        return value != 0;
    }
    return true;  // no other muxer is known to take it: left as FFmpeg writes it
}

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
    m_fastStartAtClose = false;
    m_fullDiskLogged = false;
    m_ownFragments = false;
    m_fragments.Reset();
    m_path.clear();
    m_ctx = avformat_alloc_context();
    if (!m_ctx) return false;
    m_ctx->oformat = format;
    m_ctx->url = av_strdup(url);
    return m_ctx->url != nullptr;
}

bool MuxerOutput::OpenFile(const char* path) {
    if (!m_ctx) return false;
    if ((m_ctx->oformat->flags & AVFMT_NOFILE) || m_ctx->pb) return true;
    // MP4 and MOV write each sample to the file as it comes (and are the outputs that stage
    // payloads), and read their file back too: a hybrid's index, and held payloads placed early
    // (see FileSink).
    const char* name = m_ctx->oformat->name;
    const bool quickTime = name && (!std::strcmp(name, "mp4") || !std::strcmp(name, "mov"));
    // A path such as "pipe:1" or "http://..." names a local file, never another protocol.
    if (int ret = m_file.Open(path, m_hybrid != nullptr || quickTime); ret < 0) {
        if (m_file.NoReader())
            KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile the FIFO has no reader after %d ms ,not opened \n",
                       FileSink::kReaderWaitMs);
        else
            KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile can't create the file =%d (%S) \n", ret,
                       FFmpegErrorText(ret).c_str());
        return false;
    }
    // The file's own name, so that a later pass (fast start) finds this very file whatever the
    // host's working folder is by then: a relative path is resolved now, an absolute one already
    // names it.
    std::unique_ptr<char, decltype(&std::free)> resolved(path[0] == '/' ? nullptr : realpath(path, nullptr), &std::free);
    try {
        m_path = resolved ? resolved.get() : path;
    } catch (const std::bad_alloc&) {
        m_path.clear();  // no fast start then
    }
    m_ctx->pb = m_file.Io();
    // No muxer reads its file back while it writes the header: the header's size patches stay in
    // the batch (HeaderDone then sets what the muxer's later writes may do).
    if (!m_file.IsPipe()) m_file.KeepSeeksInBatch(true);
    m_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_stageSamples = quickTime;
    // A hybrid MP4/MOV reads its fragments' index boxes as they reach the file, whole: also the
    // header's boxes get their sizes before they go out (the header step reads nothing back).
    if (m_hybrid && m_stageSamples && !m_file.IsPipe()) {
        m_hybrid->WatchNewFile();
        m_file.Watch(&HybridIndex::Watched, m_hybrid);
        m_file.KeepSeeksInBatch(true);
    }
    return true;
}

uint8_t* MuxerOutput::PayloadRoom(std::size_t size, int stream) {
    if (m_lendable || !StagesPayloads()) return nullptr;
    if (m_fragments.Active()) return m_fragments.Room(stream, size);
    return m_file.Stage(size);
}

bool MuxerOutput::StagesPayloads() const {
    // Crash-safe MP4 and MOV are fragmented: FFmpeg's muxer copies every sample into its fragment
    // first, so a frame built in the batch would only cost one more copy. The output's own
    // fragments give room where the sample will lie.
    return m_stageSamples && !m_failed && m_ctx && m_ctx->pb == m_file.Io() &&
           (!FlushesEveryPacket() || m_fragments.Active());
}

bool MuxerOutput::CanPlaceHeld() const {
    return StagesPayloads() && !m_hybrid && !m_fragments.Active() && !m_headerWritten && m_file.CanPlace();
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
    // A fragment's index patches its box sizes right behind it: in the batch, unless the muxer
    // reads the file back before the close.
    if (ok && m_ctx->pb == m_file.Io()) m_file.KeepSeeksInBatch(!TrailerReadsTheFile(m_ctx));
    if (ok && m_ownFragments && m_ctx->pb == m_file.Io() && !m_file.IsPipe() && FragmentWriter::Takes(m_ctx, nullptr))
        m_fragments.Start(m_ctx);
    // A hybrid whose fragments are written here: the writer records the samples for the close's
    // index, and the muxer beside takes no packet (decided here, once for the output).
    if (ok && m_hybrid && m_hybrid->Active() && m_fragments.Active() && m_hybrid->UseRecords(m_ctx))
        m_fragments.Record();
    if (!ok) m_failed = true;
}

bool MuxerOutput::ResumeAfterFullDisk(const wchar_t* line) {
    if (!m_file.Stalled()) return true;
    const long long held = (long long)m_file.HeldBack();
    if (!m_file.Resume()) {
        if (!m_file.Stalled()) m_failed = true;  // another error: the sink has failed for good
        return false;
    }
    KelvoLogEx(line, held);
    m_fullDiskLogged = false;
    return true;
}

void MuxerOutput::NoteFullDisk() {
    if (!m_file.Stalled() || m_fullDiskLogged) return;
    m_fullDiskLogged = true;
    KelvoLogEx(L"MultiStreamFFMuxer::WriteEncodePacket the disk is full =%d (%S) ,%lld bytes wait in memory ,frames return 0 until it takes bytes again \n",
               m_file.Stalled(), FFmpegErrorText(m_file.Stalled()).c_str(), (long long)m_file.HeldBack());
}

int MuxerOutput::Write(AVPacket* packet) {
    if (!m_ctx || m_failed) return AVERROR(EIO);
    // A full disk: the bytes it held back go first, in order; until they are in the file no
    // frame reaches the muxer (it returns 0, and nothing of it is in the file).
    if (m_file.Stalled() &&
        !ResumeAfterFullDisk(L"MultiStreamFFMuxer::WriteEncodePacket the disk takes bytes again ,%lld held bytes written ,writing goes on \n")) {
        NoteFullDisk();  // the disk may have filled outside a frame (writing the batch out)
        return m_file.Stalled() ? m_file.Stalled() : AVERROR(EIO);
    }
    if (m_lendable && packet && packet->data >= m_lendable && std::size_t(packet->size) <= m_lendableSize &&
        std::size_t(packet->data - m_lendable) <= m_lendableSize - std::size_t(packet->size))
        m_file.Lend(packet->data, std::size_t(packet->size));
    if (m_placedLend && packet && packet->data >= m_placedLend && std::size_t(packet->size) <= m_placedLendSize &&
        std::size_t(packet->data - m_placedLend) <= m_placedLendSize - std::size_t(packet->size))
        m_file.LendPlaced(packet->data, std::size_t(packet->size), m_placedLendAt + (packet->data - m_placedLend));
    int ret = m_fragments.Active() ? m_fragments.Write(packet) : av_write_frame(m_ctx, packet);
    if (ret >= 0 && m_hybrid) m_hybrid->Add(packet);
    m_file.EndStage();
    // Packets that must reach the file as they come (crash-safe writing) pass the batch too.
    if (FlushesEveryPacket() && m_ctx->pb == m_file.Io())
        m_file.Flush();
    // A buffered write that failed shows only in the AVIO's error (FFmpeg 5.1 does not always
    // pass it on): the frame that made the buffer flush reports it.
    if (ret >= 0 && m_ctx->pb && m_ctx->pb->error < 0) ret = m_ctx->pb->error;
    if (ret < 0 && (IsOutputError(ret) || (m_ctx->pb && m_ctx->pb->error < 0))) m_failed = true;
    NoteFullDisk();  // this frame is taken: its bytes wait in memory with the rest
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
    const bool ownFile = ctx->pb && ctx->pb == m_file.Io();
    static const wchar_t* const kResumedAtClose =
        L"MultiStreamFFMuxer::CloseMediaFile the disk takes bytes again ,%lld held bytes written \n";
    // The trailer seeks back into the file: every byte before it must be there.
    if (m_trailerDue && ownFile && m_file.Stalled() && !ResumeAfterFullDisk(kResumedAtClose)) m_trailerDue = false;
    // A file whose writes failed takes no more bytes: its trailer would only fail again.
    if (m_failed && ctx->pb && ctx->pb->error < 0) m_trailerDue = false;
    bool finished = false;
    if (m_trailerDue && ctx->pb) {
        // The trailer's index goes to the file whole, before the size fields that make it
        // reachable: a kill in the middle leaves the file as it was, never half an index.
        const bool deferred = ownFile && !m_file.IsPipe() && !TrailerReadsTheFile(ctx) && m_file.DeferWrites() == 0;
        int ret = m_fragments.Active() ? m_fragments.Finish() : av_write_trailer(ctx);
        if (deferred && m_file.ApplyDeferred() < 0 && ret >= 0) ret = ctx->pb->error < 0 ? ctx->pb->error : AVERROR(EIO);
        finished = ret >= 0;
        if (ret < 0)
            KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile av_write_trailer failed =%d (%S) \n", ret,
                       FFmpegErrorText(ret).c_str());
    }
    m_trailerDue = false;
    if (m_hybrid && m_hybrid->FromRecords()) {
        std::vector<RecordedTrack> records;
        const bool kept = m_fragments.TakeRecords(&records);
        m_hybrid->SetRecords(std::move(records), kept);
    }
    m_fragments.Reset();
    if (ctx->pb) avio_flush(ctx->pb);  // the last buffered bytes: their failure shows in pb->error
    if (ownFile) m_file.Flush();
    if (ownFile && m_file.Stalled()) ResumeAfterFullDisk(kResumedAtClose);  // the index may fit now
    const int stall = ownFile ? m_file.Stalled() : 0;
    if (stall) {
        finished = false;
        KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile the disk is still full =%d (%S) ,%lld bytes not written ,the file ends where the disk did \n",
                   stall, FFmpegErrorText(stall).c_str(), (long long)m_file.HeldBack());
    }
    if (ctx->pb && ctx->pb->error < 0) {
        finished = false;
        KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile output error =%d (%S) \n", ctx->pb->error,
                   FFmpegErrorText(ctx->pb->error).c_str());
    }
    if (m_hybrid && finished && !m_failed && ownFile && ctx->pb->error >= 0) m_hybrid->Finish(m_file.Descriptor());
    if (m_hybrid) m_hybrid->Reset();
    if (ownFile) {
        ctx->pb = nullptr;
        int ret = m_file.Close();
        if (ret < 0) finished = false;
        if (ret < 0 && ret != stall)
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
    if (finished && ownFile && m_fastStartAtClose && !m_path.empty()) MakeFastStart();
    m_fastStartAtClose = false;
}

void MuxerOutput::MakeFastStart() {
    const faststart::Result result = faststart::MoveIndexToFront(m_path);
    if (result.outcome == faststart::Outcome::Failed)
        KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile faststart copy failed =%d (%S) ,the file keeps its index at the end \n",
                   result.error, FFmpegErrorText(result.error).c_str());
    else if (result.outcome == faststart::Outcome::NotMovable)
        KelvoLogEx(L"MultiStreamFFMuxer::CloseMediaFile faststart not applied ,the file is not one moov after its media \n");
}
