#include "ReadBack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "FFmpegPtr.h"

namespace msmux {
namespace {

using hostkit::ErrorText;

// One EBML variable-length number at data[pos]; false when it does not fit. unknown: all
// value bits set (an element whose size was never written).
bool ReadVint(const uint8_t* data, std::size_t size, std::size_t& pos, uint64_t& value, bool& unknown,
              bool keepMarker) {
    if (pos >= size || data[pos] == 0) return false;
    int length = 1;
    while (!(data[pos] & (0x80 >> (length - 1)))) ++length;
    if (pos + std::size_t(length) > size) return false;
    uint64_t v = keepMarker ? data[pos] : data[pos] & (0xFF >> length);
    bool allOnes = (data[pos] & (0xFF >> length)) == (0xFF >> length);
    for (int i = 1; i < length; ++i) {
        v = v << 8 | data[pos + std::size_t(i)];
        allOnes = allOnes && data[pos + std::size_t(i)] == 0xFF;
    }
    pos += std::size_t(length);
    value = v;
    unknown = allOnes;
    return true;
}

// Whether a Matroska file's segment has its size and ends where the file ends: the muxer writes
// that size at the close, so an unknown or short one is a file that was not finished.
std::string MatroskaSegmentOpen(const std::string& path, long long fileSize) {
    uint8_t head[64];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ssize_t got = pread(fd, head, sizeof(head), 0);
    close(fd);
    if (got <= 0) return "the file is empty";
    std::size_t size = std::size_t(got), pos = 0;
    uint64_t id = 0, length = 0;
    bool unknown = false;
    if (!ReadVint(head, size, pos, id, unknown, true) || id != 0x1A45DFA3 || !ReadVint(head, size, pos, length, unknown, false) ||
        unknown || pos + length > size)
        return "no EBML header";
    pos += std::size_t(length);
    if (!ReadVint(head, size, pos, id, unknown, true) || id != 0x18538067 || !ReadVint(head, size, pos, length, unknown, false))
        return "no segment";
    if (unknown) return "the segment's size was never written";
    if ((long long)(pos + length) != fileSize)
        return "the segment ends at byte " + std::to_string(pos + length) + " of " + std::to_string(fileSize);
    return "";
}

bool IsMovFamily(const AVInputFormat* format) { return std::strstr(format->name, "mp4") != nullptr; }
bool IsMatroska(const AVInputFormat* format) { return std::strstr(format->name, "matroska") != nullptr; }

// Seconds of media from what the demuxer knows without reading packets.
double HeaderDuration(const AVFormatContext* ctx) {
    if (ctx->duration > 0) return double(ctx->duration) / AV_TIME_BASE;
    double longest = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->duration > 0) longest = std::max(longest, double(st->duration) * av_q2d(st->time_base));
    }
    return longest;
}

// Counts every packet (and the last one's end, for files that carry no duration).
void ReadPackets(AVFormatContext* ctx, FileSummary& summary) {
    summary.packets.assign(ctx->nb_streams, 0);
    hostkit::PacketPtr pkt(av_packet_alloc());
    double end = 0;  // text files carry no duration of their own: take the last cue's end
    while (av_read_frame(ctx, pkt.get()) >= 0) {
        ++summary.totalPackets;
        if (pkt->stream_index >= 0 && unsigned(pkt->stream_index) < ctx->nb_streams) {
            ++summary.packets[std::size_t(pkt->stream_index)];
            if (pkt->pts != AV_NOPTS_VALUE)
                end = std::max(end, double(pkt->pts + pkt->duration) * av_q2d(ctx->streams[pkt->stream_index]->time_base));
        }
        av_packet_unref(pkt.get());
    }
    if (summary.duration <= 0) summary.duration = end;
}

// MP4 and MOV: every sample is in the index; the last one must lie inside the file.
bool CountIndex(AVFormatContext* ctx, FileSummary& summary) {
    summary.packets.assign(ctx->nb_streams, 0);
    int64_t end = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        int entries = avformat_index_get_entries_count(st);
        summary.packets[i] = entries;
        for (int k = 0; k < entries; ++k) {
            const AVIndexEntry* e = avformat_index_get_entry(st, k);
            if (e) end = std::max<int64_t>(end, e->pos + e->size);
        }
    }
    if (end > summary.size) {
        summary.error = "its index points to byte " + std::to_string(end) + " of " + std::to_string(summary.size);
        return false;
    }
    return true;
}

FileSummary Read(const std::string& path, ReadDepth depth) {
    FileSummary summary;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) summary.size = st.st_size;
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, LocalUrl(path).c_str(), nullptr, nullptr);
    if (ret < 0) {
        summary.error = ErrorText(ret);
        return summary;
    }
    hostkit::InputContextPtr ctx(raw);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        summary.streams += std::string(i ? "," : "") + avcodec_get_name(par->codec_id);
        summary.types.push_back(par->codec_type);
        summary.extradata.emplace_back(reinterpret_cast<const char*>(par->extradata),
                                       par->extradata ? std::size_t(par->extradata_size) : 0);
    }
    if (ctx->nb_streams == 0) {
        summary.error = "it holds no stream";
        return summary;
    }
    summary.duration = HeaderDuration(ctx.get());
    const bool mov = IsMovFamily(ctx->iformat), matroska = IsMatroska(ctx->iformat);
    if (matroska) {
        summary.error = MatroskaSegmentOpen(path, summary.size);
        if (!summary.error.empty()) return summary;
    }
    if (depth == ReadDepth::Packets || (!mov && !matroska)) {
        ReadPackets(ctx.get(), summary);
    } else if (mov) {
        if (!CountIndex(ctx.get(), summary)) return summary;
    } else {
        summary.packets.assign(ctx->nb_streams, -1);  // Matroska's cues hold key frames only
    }
    summary.ok = true;
    return summary;
}

}  // namespace

std::string LocalUrl(const std::string& path) {
    return "file:" + path;
}

FileSummary Summarise(const std::string& path, ReadDepth depth) {
    // A cut file makes the demuxers complain; the caller says what is wrong in its own words.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    FileSummary summary = Read(path, depth);
    av_log_set_level(level);
    return summary;
}

}  // namespace msmux
