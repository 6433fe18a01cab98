/*
 * Turns a media file on disk into plain values that tests can compare. ReadBack demuxes in process
 * and copies what it needs out of libavformat's structures before closing the context, so the
 * result outlives it. The ffmpeg, ffprobe and GStreamer checks build a shell command, hand it to
 * RunCommand and take their answer from its merged output or its exit status. TopLevelBoxes parses
 * bytes already in memory, such as those Slurp returns. The functions share no state, so they can
 * be called in any order.
 */
#include "Validate.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace e2e {

std::vector<ReadPacket> ReadFile::PacketsOf(int stream) const {
    std::vector<ReadPacket> out;
    for (const ReadPacket& p : packets)
        if (p.stream == stream) out.push_back(p);
    return out;
}

ReadFile ReadBack(const std::string& path) {
    ReadFile file;
    AVFormatContext* ctx = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    int ret = avformat_open_input(&ctx, path.c_str(), nullptr, &options);
    // The open swaps the dictionary for one holding the options no demuxer took, so it needs
    // freeing on success and on failure alike.
    av_dict_free(&options);
    // A failed open leaves ctx null, so there is nothing to close; ok is still false.
    if (ret < 0) return file;
    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        return file;
    }
    file.format = ctx->iformat->name;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        ReadStream rs;
        rs.codec = avcodec_get_name(st->codecpar->codec_id);
        AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0);
        rs.language = lang ? lang->value : "";
        rs.timeBaseNum = st->time_base.num;
        rs.timeBaseDen = st->time_base.den;
        rs.codecTag = st->codecpar->codec_tag;
        if (st->codecpar->extradata_size > 0)
            rs.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
        file.streams.push_back(rs);
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        ReadPacket p;
        p.stream = pkt->stream_index;
        // Times stay in the stream's own time base, so they mean seconds only together with
        // timeBaseNum and timeBaseDen.
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        p.data.assign(pkt->data, pkt->data + pkt->size);
        file.packets.push_back(std::move(p));
        // The payload was copied above; this drops the packet's reference so that pkt can be
        // reused for the next read.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    file.ok = true;
    return file;
}

std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return output;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    int rc = pclose(pipe);
    // -1 stands for a shell that did not start or did not exit normally, so it cannot be confused
    // with an exit code of 0 to 255.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FfmpegDecodeErrors(const std::string& path, bool subtitlesOnly) {
    if (subtitlesOnly) return RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -c:s ass -f ass -y /dev/null");
    return RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null -");
}

std::vector<int> FfprobePacketCounts(const std::string& path, int streams) {
    // Sized up front so that a stream without packets still shows up, as 0.
    std::vector<int> counts(std::size_t(streams), 0);
    std::istringstream lines(RunCommand("ffprobe -v error -show_entries packet=stream_index -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        int index = std::stoi(line);
        if (index >= 0 && index < streams) ++counts[std::size_t(index)];
    }
    return counts;
}

std::vector<std::string> FfprobeStreams(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream lines(
        RunCommand("ffprobe -v error -show_entries stream=index,codec_name:stream_tags=language -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // index,codec_name[,language]
        std::size_t first = line.find(',');
        std::string rest = line.substr(first + 1);
        std::size_t second = rest.find(',');
        std::string codec = rest.substr(0, second);
        // "1,aac,eng" leaves rest "aac,eng" and gives "aac:eng"; "0,h264" has no second comma, so
        // codec takes all of rest and the result is "h264:".
        std::string language = second == std::string::npos ? "" : rest.substr(second + 1);
        out.push_back(codec + ":" + language);
    }
    return out;
}

bool GstreamerPlays(const std::string& path, bool matroska, bool hevc) {
    std::string demuxer = matroska ? "matroskademux" : "qtdemux";
    std::string decoder = hevc ? "avdec_h265" : "avdec_h264";
    int status = 0;
    RunCommand("gst-launch-1.0 -q filesrc location='" + path + "' ! " + demuxer + " name=d d.video_0 ! queue ! " + decoder +
            " ! fakesink",
        &status);
    return status == 0;
}

std::vector<std::string> TopLevelBoxes(const std::string& bytes) {
    std::vector<std::string> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the higher
        // bits of the size.
        auto byte = [&](std::size_t i) { return uint64_t(uint8_t(bytes[at + i])); };
        uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        // A 32-bit size of 1 means the real size is the 64-bit big-endian number in bytes 8 to 15,
        // after the type.
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | byte(std::size_t(i));
        }
        // Stored before the size check, so a last box of size 0, which runs to the end of the
        // file, is still listed.
        boxes.push_back(bytes.substr(at + 4, 4));
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

}  // namespace e2e
