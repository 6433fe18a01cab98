// Readers we did not write: libavformat read-back in process, and the command-line parsers
// (ffprobe, ffmpeg, mkvmerge, mediainfo, GStreamer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct ReadPacket {
    int stream = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
    std::vector<uint8_t> data;
};

struct ReadStream {
    std::string codec;     // FFmpeg codec name
    std::string language;  // "language" tag, "" when absent
    int timeBaseNum = 0;
    int timeBaseDen = 0;
    uint32_t codecTag = 0;  // MOV/MP4 sample entry ('hvc1', 'avc1', ...), 0 when none
    std::vector<uint8_t> extradata;
};

struct ReadFile {
    bool ok = false;
    std::string format;
    std::vector<ReadStream> streams;
    std::vector<ReadPacket> packets;
    std::vector<ReadPacket> PacketsOf(int stream) const;
};

// Reads every packet; MOV/MP4 edit lists are ignored so that stored times come back as written.
ReadFile ReadBack(const std::string& path);

// Runs a shell command, returns its standard output and error together; status in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);
bool FileExists(const std::string& path);
std::string Slurp(const std::string& path);

// `ffmpeg -v error -i FILE -f null -` output (empty when the file decodes cleanly). A file of
// subtitles alone is decoded into an ASS file instead, since the null muxer takes no subtitles.
std::string FfmpegDecodeErrors(const std::string& path, bool subtitlesOnly = false);
// ffprobe's packet count per stream.
std::vector<int> FfprobePacketCounts(const std::string& path, int streams);
// ffprobe's codec names and language tags, "codec:language" per stream.
std::vector<std::string> FfprobeStreams(const std::string& path);
// GStreamer's demuxer and H.264/HEVC decoder play the video track to the end.
bool GstreamerPlays(const std::string& path, bool matroska, bool hevc);

// Top-level box types of an ISO/QuickTime file, in file order (a box of size 0 or 1..7 ends
// the walk).
std::vector<std::string> TopLevelBoxes(const std::string& bytes);

}  // namespace e2e
