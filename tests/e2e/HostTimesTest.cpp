// Host times through the entry points: a file whose times start below zero begins at zero, with
// nothing hidden behind an edit that FFmpeg's own muxer would show; times that cannot be written
// are refused with 0 and a line, never wrapped, saturated or collapsed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "Browser.h"
#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

constexpr AVRational kHost{1, 10000000};
constexpr int64_t kSecond = 10000000;
constexpr int64_t kPriming = 213333;  // 1,024 samples at 48 kHz, in 100 ns

// 12 s of 25 fps H.264 with B-frames and 10 s of AAC, made once.
const EncodedStream& Video() {
    static const EncodedStream video = EncodeVideo("libx264", 320, 240, 25, 300, 2);
    return video;
}
const EncodedStream& Audio() {
    static const EncodedStream audio = EncodeAac(469);
    return audio;
}

void Move(HostStream& s, int64_t by) {
    for (HostFrame& f : s.frames) {
        f.pts += by;
        f.dts += by;
        for (ExpectedPacket& e : f.expected) {
            e.pts += by;
            e.dts += by;
        }
    }
}

// Video whose first frame is presented at videoStart, audio whose first packet is at audioStart.
std::vector<HostStream> AvStreams(int64_t videoStart, int64_t audioStart) {
    std::vector<HostStream> streams = {H264StreamFrom(Video(), 0), AacStreamFrom(Audio(), 1, 469)};
    Move(streams[0], videoStart - streams[0].frames[0].pts);
    Move(streams[1], audioStart - streams[1].frames[0].pts);
    return streams;
}

std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> ParametersOf(const HostStream& s,
                                                                            const EncodedStream& video) {
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> par(
        avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    const EncodedStream& enc = s.kind == STREAM_TYPE_VIDEO ? video : Audio();
    if (s.kind == STREAM_TYPE_VIDEO) {
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = s.codec == "hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        par->width = 320;
        par->height = 240;
    } else {
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->sample_rate = 48000;
        par->frame_size = 1024;
        av_channel_layout_default(&par->ch_layout, 2);
    }
    par->extradata = static_cast<uint8_t*>(av_mallocz(enc.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, enc.extradata.data(), enc.extradata.size());
    par->extradata_size = int(enc.extradata.size());
    return par;
}

// What FFmpeg's own muxer makes of the same packets with the same times, interleaved by
// libavformat as a remuxing program hands them over.
// video: the encoding the video stream came from (its extradata describes the stream).
void WriteReference(const std::string& path, const char* format, const std::vector<HostStream>& streams,
                    const EncodedStream& video = Video()) {
    AVFormatContext* ctx = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&ctx, nullptr, format, path.c_str()), 0);
    for (const HostStream& s : streams) {
        AVStream* st = avformat_new_stream(ctx, nullptr);
        avcodec_parameters_copy(st->codecpar, ParametersOf(s, video).get());
        st->time_base = s.kind == STREAM_TYPE_VIDEO ? AVRational{1, 90000} : AVRational{1, 48000};
    }
    ASSERT_GE(avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(ctx, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    for (std::size_t i = 0; i < streams.size(); ++i) {
        for (const HostFrame& f : streams[i].frames) {
            AVStream* st = ctx->streams[i];
            av_new_packet(pkt, int(f.payload.size()));
            std::memcpy(pkt->data, f.payload.data(), f.payload.size());
            pkt->pts = av_rescale_q(f.pts, kHost, st->time_base);
            pkt->dts = av_rescale_q(streams[i].kind == STREAM_TYPE_VIDEO ? f.dts : f.pts, kHost, st->time_base);
            pkt->duration = av_rescale_q(streams[i].kind == STREAM_TYPE_VIDEO ? 400000 : f.duration, kHost, st->time_base);
            if (f.key) pkt->flags |= AV_PKT_FLAG_KEY;
            pkt->stream_index = int(i);
            ASSERT_GE(av_interleaved_write_frame(ctx, pkt), 0);
        }
    }
    av_packet_free(&pkt);
    av_write_trailer(ctx);
    avio_closep(&ctx->pb);
    avformat_free_context(ctx);
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Frames a player gets from the stream: ffprobe decodes it honouring the edit lists.
int ShownFrames(const std::string& path, const char* stream) {
    std::string out = RunCommand(std::string("ffprobe -v error -count_frames -select_streams ") + stream +
                                 " -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'");
    return std::atoi(out.c_str());
}

std::string StartTime(const std::string& path, const char* stream) {
    return Trimmed(RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                              " -show_entries stream=start_time -of csv=p=0 '" + path + "'"));
}

// The first stored presentation time of each stream, in 100 ns (edit lists ignored).
std::vector<int64_t> FirstTimes(const std::string& path) {
    ReadFile file = ReadBack(path);
    std::vector<int64_t> first;
    if (!file.ok) return first;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return first;
    for (std::size_t i = 0; i < file.streams.size(); ++i) {
        int64_t lowest = INT64_MAX;
        for (const ReadPacket& p : file.PacketsOf(int(i))) lowest = std::min(lowest, p.pts);
        first.push_back(av_rescale_q(lowest, AVRational{file.streams[i].timeBaseNum, file.streams[i].timeBaseDen}, kHost));
    }
    avformat_close_input(&ctx);
    return first;
}

// The duration headless Chromium gives the file's <video> (loaded from a local page), or a
// negative value when it reported none.
double ChromiumDuration(const std::string& chromium, const TempDir& dir, const std::string& path) {
    const std::string page = dir.File("duration.html");
    std::ofstream(page) << "<!doctype html><html><body><div id=\"r\">none</div><video id=\"v\" src=\"file://" << path
                        << "\" muted preload=\"auto\"></video><script>const v = document.getElementById('v');"
                           "v.addEventListener('loadedmetadata', () => { document.getElementById('r').textContent = "
                           "'duration=' + v.duration; });</script></body></html>";
    const std::string profile = dir.File("chromium-profile");
    std::string out = RunCommand("timeout " + std::to_string(2 * PageWaitSeconds()) + " '" + chromium + "' --headless --disable-gpu --no-first-run " +
                                 "--disable-background-networking --disable-component-update --disable-sync " +
                                 (NoSandboxReason(chromium).empty() ? "" : "--no-sandbox ") + "--user-data-dir='" + profile +
                                 "' --virtual-time-budget=5000 --dump-dom 'file://" + page + "' 2>/dev/null");
    std::size_t at = out.find("duration=");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 9);
}

// The time of the first buffer GStreamer's Matroska demuxer gives for the audio and for the
// video track, in ns ({-1, -1} when it gave none): a player that reads no codec delay for AAC.
std::vector<int64_t> GstreamerFirstTimes(const std::string& path) {
    std::vector<int64_t> first;
    for (const char* pad : {"audio_0", "video_0"}) {
        const std::string out = RunCommand("gst-launch-1.0 -v filesrc location='" + path + "' ! matroskademux name=d d." +
                                           pad + " ! fakesink silent=false num-buffers=1 2>&1");
        const std::size_t at = out.find("pts: ");
        int h = 0, m = 0;
        long long s = 0, ns = 0;
        if (at == std::string::npos || std::sscanf(out.c_str() + at + 5, "%d:%d:%lld.%lld", &h, &m, &s, &ns) != 4)
            first.push_back(-1);
        else
            first.push_back(((int64_t(h) * 60 + m) * 60 + s) * 1000000000 + ns);
    }
    return first;
}

// Registers and opens as Feed does, hands over the extradata, then the first video frame before
// anything else (a host's video often comes first), then the rest in time order.
void FeedVideoFirst(HostMuxer& host, std::vector<HostStream>& streams, const char* container, const std::string& path) {
    auto video = testing_support::VideoParams(FourCC("H264"), 320, 240, 25, 1000000);
    auto audio = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
    ASSERT_EQ(host.Add(STREAM_TYPE_VIDEO, 0, *video), 1);
    ASSERT_EQ(host.Add(STREAM_TYPE_AUDIO, 1, *audio), 1);
    ASSERT_EQ(host.Open(container, path), 1);
    host.ExtraData(0, streams[0].extradata);
    struct Event {
        int64_t time;
        std::size_t stream, frame;
    };
    std::vector<Event> events;
    for (std::size_t si = 0; si < streams.size(); ++si)
        for (std::size_t fi = 0; fi < streams[si].frames.size(); ++fi) {
            const HostFrame& f = streams[si].frames[fi];
            int64_t time = si == 0 && fi == 0 ? INT64_MIN : si == 0 ? f.dts : f.pts;
            events.push_back({time, si, fi});
        }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    for (const Event& e : events) {
        HostFrame& f = streams[e.stream].frames[e.frame];
        MEDIA_FRAME m = ToMediaFrame(f, streams[e.stream].kind);
        EXPECT_GT(host.Frame(streams[e.stream].outIndex, m), 0);
    }
    host.Close();
}

}  // namespace

// Every time of a recording starts at -5 s: the file starts at zero, every frame is shown, and
// the edit lists hide what FFmpeg's own muxer hides for the same packets started at zero (the
// B-frame delay).
TEST(HostTimes, NegativeStartIsShiftedNotHidden) {
    for (const char* container : {"MSP4", "MSOV"}) [&] {
        SCOPED_TRACE(container);
        TempDir dir;
        const bool mp4 = std::strcmp(container, "MSP4") == 0;
        std::string path = dir.File(mp4 ? "negative.mp4" : "negative.mov");
        std::vector<HostStream> streams = AvStreams(-5 * kSecond, -5 * kSecond);
        HostMuxer host;
        Feed(host, streams, container, path, 0);
        for (const HostStream& s : streams)
            for (int written : s.results) EXPECT_GT(written, 0);
        EXPECT_EQ(ShownFrames(path, "v:0"), 300) << "every video frame is shown";
        EXPECT_EQ(ShownFrames(path, "a:0"), 469) << "every audio packet is heard";
        std::string reference = dir.File(mp4 ? "reference.mp4" : "reference.mov");
        std::vector<HostStream> atZero = AvStreams(0, 0);
        WriteReference(reference, mp4 ? "mp4" : "mov", atZero);
        EXPECT_EQ(FirstTimes(path), FirstTimes(reference)) << "the file starts at zero";
        EXPECT_EQ(ShownFrames(path, "v:0"), ShownFrames(reference, "v:0"));
        EXPECT_EQ(ShownFrames(path, "a:0"), ShownFrames(reference, "a:0"));
        EXPECT_EQ(StartTime(path, "v:0"), StartTime(reference, "v:0"));
        EXPECT_EQ(StartTime(path, "a:0"), StartTime(reference, "a:0"));
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
    }();
}

// AAC priming (-21 ms) that first arrives after the first video frame. Matroska keeps nothing
// below zero: every track moves by the priming, as ffmpeg and mkvmerge make of the same packets
// (remuxing what FFmpeg's own muxer wrote of them); MP4 and MOV keep the priming behind the edit
// list, as FFmpeg's own muxer and ffmpeg do.
TEST(HostTimes, PrimingArrivingAfterTheFirstVideoFrame) {
    struct Case {
        const char* container;
        const char* format;
        const char* name;
    };
    for (const Case& c : {Case{"MSKV", "matroska", "priming.mkv"}, Case{"MSP4", "mp4", "priming.mp4"},
                          Case{"MSOV", "mov", "priming.mov"}}) [&] {
        SCOPED_TRACE(c.container);
        TempDir dir;
        std::string path = dir.File(c.name);
        std::vector<HostStream> streams = AvStreams(0, -kPriming);
        HostMuxer host;
        FeedVideoFirst(host, streams, c.container, path);
        std::string reference = dir.File(std::string("reference-") + c.name);
        WriteReference(reference, c.format, AvStreams(0, -kPriming));
        std::string remuxed = dir.File(std::string("ffmpeg-") + c.name);
        RunCommand("ffmpeg -nostdin -v error -y -i '" + reference + "' -c copy '" + remuxed + "'");
        std::vector<std::string> readers = {remuxed};
        if (std::strcmp(c.container, "MSKV") == 0) {
            std::string merged = dir.File(std::string("mkvmerge-") + c.name);
            RunCommand("mkvmerge -q -o '" + merged + "' '" + reference + "'");
            readers.push_back(merged);
            EXPECT_EQ(FirstTimes(path), (std::vector<int64_t>{kPriming / 10000 * 10000, 0})) << "every track moves by 21 ms";
            // A player that reads no codec delay for AAC starts the audio's priming 21 ms before
            // the picture, as in the remuxed files, so the sound after it is in step.
            const std::vector<int64_t> gst = GstreamerFirstTimes(path);
            EXPECT_EQ(gst, (std::vector<int64_t>{0, 21000000})) << "audio, video";
            EXPECT_EQ(gst, GstreamerFirstTimes(remuxed));
            EXPECT_EQ(gst, GstreamerFirstTimes(merged));
            // The browser's duration: the video's end moved by the priming (12.021 s), as in the
            // remuxed file.
            const std::string chromium = FindChromium();
            if (!chromium.empty()) {
                const double expected = std::atof(
                    RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + remuxed + "'").c_str());
                EXPECT_NEAR(ChromiumDuration(chromium, dir, path), expected, 0.0015);
                EXPECT_NEAR(expected, 12.021, 0.0015);
            }
        } else {
            readers.push_back(reference);
        }
        for (const std::string& other : readers) {
            SCOPED_TRACE(other);
            EXPECT_EQ(FirstTimes(path), FirstTimes(other)) << "each track starts where the other program starts it";
            EXPECT_EQ(StartTime(path, "v:0"), StartTime(other, "v:0"));
            EXPECT_EQ(StartTime(path, "a:0"), StartTime(other, "a:0"));
            EXPECT_EQ(ShownFrames(path, "a:0"), ShownFrames(other, "a:0"));
        }
        EXPECT_EQ(ShownFrames(path, "v:0"), 300);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
    }();
}

// Audio times near the 64-bit limit, and times that the file's shift would carry past it: the
// frame is refused with 0 and a line instead of wrapping; what came before stays readable.
TEST(HostTimes, TimesNearTheLimitAreRefused) {
    struct Case {
        const char* name;
        const char* container;
        const char* file;
        bool video;        // the bad frame is a video frame (else a two-packet audio frame)
        int64_t pts;
        bool primedAudio;  // the audio starts at -21 ms, so the file is shifted
    };
    const Case cases[] = {
        {"audio packets past the limit", "MSP4", "a.mp4", false, INT64_MAX - 100, false},
        {"audio packets past the limit", "MSKV", "a.mkv", false, INT64_MAX - 100, false},
        {"video at the lowest time", "MSP4", "v.mp4", true, INT64_MIN, false},
        {"video at the lowest time", "MSKV", "v.mkv", true, INT64_MIN, false},
        {"shift past the limit", "MSKV", "s.mkv", true, INT64_MAX - 1000, true},
    };
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(std::string(c.name) + " " + c.container);
        TempDir dir;
        std::vector<HostStream> streams = AvStreams(0, c.primedAudio ? -kPriming : 0);
        LogCapture log;
        HostMuxer second;
        std::string path2 = dir.File(c.file);
        auto video = testing_support::VideoParams(FourCC("H264"), 320, 240, 25, 1000000);
        auto audio = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
        ASSERT_EQ(second.Add(STREAM_TYPE_VIDEO, 0, *video), 1);
        ASSERT_EQ(second.Add(STREAM_TYPE_AUDIO, 1, *audio), 1);
        ASSERT_EQ(second.Open(c.container, path2), 1);
        second.ExtraData(0, streams[0].extradata);
        for (std::size_t k = 0; k < 10; ++k) {
            MEDIA_FRAME v = ToMediaFrame(streams[0].frames[k], STREAM_TYPE_VIDEO);
            MEDIA_FRAME a = ToMediaFrame(streams[1].frames[k], STREAM_TYPE_AUDIO);
            EXPECT_GT(second.Frame(0, v), 0);
            EXPECT_GT(second.Frame(1, a), 0);
        }
        HostFrame bad = c.video ? streams[0].frames[10] : streams[1].frames[10];
        bad.pts = bad.dts = c.pts;
        int sizes[] = {2, 0, 0};
        if (!c.video) {  // two AAC packets in one host frame, the second 500 units after the first
            const std::vector<uint8_t>& next = streams[1].frames[11].payload;
            sizes[1] = int(bad.payload.size());
            sizes[2] = int(next.size());
            bad.payload.insert(bad.payload.end(), next.begin(), next.end());
            bad.duration = 1000;
        }
        MEDIA_FRAME m = ToMediaFrame(bad, c.video ? STREAM_TYPE_VIDEO : STREAM_TYPE_AUDIO);
        EXPECT_EQ(second.Frame(c.video ? 0 : 1, m, c.video ? nullptr : sizes), 0) << "the frame is refused whole";
        EXPECT_TRUE(log.ContainsPrefix(std::wstring(L"MultiStreamFFMuxer::") +
                                       (c.video ? L"WriteVideoPacket" : L"WriteAudioPacket") + L" time out of range"));
        second.Close();
        EXPECT_EQ(FfprobePacketCounts(path2, 2), (std::vector<int>{10, 10}));
        EXPECT_EQ(FfmpegDecodeErrors(path2), "");
    }();
}

// A pause longer than an MP4/MOV sample table can step (2^31 units of the track's time base:
// 6.6 h of video at 1/90000, 12.4 h of audio at 1/48000): frames after it are refused with 0 and
// one line, instead of FFmpeg's muxer collapsing every later time one unit apart; a pause that
// fits keeps every time.
TEST(HostTimes, GapLongerThanTheSampleTableIsRefused) {
    struct Case {
        bool video;
        const char* container;
        const char* file;
        int64_t gap;
        bool fits;
    };
    const int64_t hour = 3600 * kSecond;
    const Case cases[] = {
        {true, "MSP4", "6h.mp4", 6 * hour, true},      {true, "MSP4", "7h.mp4", 7 * hour, false},
        {true, "MSOV", "7h.mov", 7 * hour, false},     {false, "MSP4", "12h.m4a.mp4", 12 * hour, true},
        {false, "MSP4", "13h.m4a.mp4", 13 * hour, false},
    };
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::string path = dir.File(c.file);
        std::vector<HostStream> streams = {c.video ? H264StreamFrom(Video(), 0) : AacStreamFrom(Audio(), 0, 100)};
        std::vector<HostFrame>& frames = streams[0].frames;
        frames.resize(100);
        // The second half repeats the first (video: it starts with the key frame, the encoder's
        // GOP being longer) after the pause.
        const int64_t half = frames[50].pts - frames[0].pts;
        for (std::size_t k = 50; k < 100; ++k) {
            frames[k] = frames[k - 50];
            frames[k].pts += half + c.gap;
            frames[k].dts += half + c.gap;
        }
        LogCapture log;
        HostMuxer host;
        Feed(host, streams, c.container, path, 0);
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        std::vector<ReadPacket> packets = file.PacketsOf(0);
        const std::size_t kept = c.fits ? 100 : 50;
        ASSERT_EQ(packets.size(), kept);
        const AVRational tb{file.streams[0].timeBaseNum, file.streams[0].timeBaseDen};
        for (std::size_t k = 0; k < kept; ++k) {
            EXPECT_EQ(streams[0].results[k], c.video ? int(frames[k].expected[0].data.size()) : int(frames[k].payload.size())) << k;
            EXPECT_EQ(packets[k].dts, av_rescale_q(c.video ? frames[k].dts : frames[k].pts, kHost, tb)) << k;
        }
        for (std::size_t k = kept; k < 100; ++k) EXPECT_EQ(streams[0].results[k], 0) << k;
        const std::wstring line = std::wstring(L"MultiStreamFFMuxer::") +
                                  (c.video ? L"WriteVideoPacket" : L"WriteAudioPacket") + L" gap too long for the container";
        int lines = 0;
        for (const std::wstring& l : log.Lines()) lines += l.compare(0, line.size(), line) == 0;
        EXPECT_EQ(lines, c.fits ? 0 : 1);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
    }();
}

namespace {

// 12 s of 25 fps video whose key frames after the first have leading pictures: decoded after the
// key frame and presented before it. x264 with an open GOP (leading B-frames that refer to the GOP
// before) and x265 with RADL pictures (leading frames that refer only to their key frame).
const EncodedStream& OpenGopH264() {
    static const EncodedStream video = EncodeVideoWith("libx264", 320, 240, 25, 300, 12,
                                                       "open-gop=1:bframes=3:b-pyramid=normal:b-adapt=0:scenecut=0");
    return video;
}
const EncodedStream& RadlHevc() {
    static const EncodedStream video = EncodeVideoWith(
        "libx265", 320, 240, 25, 300, 12, "log-level=error:keyint=12:min-keyint=12:bframes=3:radl=2:no-open-gop=1:scenecut=0");
    return video;
}

// The recording cut at its second key frame, as a host that splits a recording at key frames
// hands over the second part: the key frame presented at keyAt, the leading pictures behind it
// below keyAt, and audio from keyAt.
std::vector<HostStream> CutAtSecondKeyFrame(const EncodedStream& encoded, bool hevc, int64_t keyAt) {
    HostStream video = hevc ? HevcStreamFrom(encoded, 0) : H264StreamFrom(encoded, 0);
    std::size_t second = 1;
    while (second < video.frames.size() && !video.frames[second].key) ++second;
    video.frames.erase(video.frames.begin(), video.frames.begin() + long(second));
    Move(video, keyAt - video.frames[0].pts);
    HostStream audio = AacStreamFrom(Audio(), 1, 400);
    Move(audio, keyAt - audio.frames[0].pts);
    return {video, audio};
}

// The video frames a player gets (ffprobe decodes, honouring edit lists): how many, and the
// presentation times of the first and the last.
std::string ShownVideoTimes(const std::string& path) {
    std::string times = Trimmed(
        RunCommand("ffprobe -v quiet -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + path + "'"));
    const std::size_t lines = std::size_t(std::count(times.begin(), times.end(), '\n')) + !times.empty();
    const std::string first = times.substr(0, times.find('\n'));
    const std::string last = times.substr(times.rfind('\n') == std::string::npos ? 0 : times.rfind('\n') + 1);
    return std::to_string(lines) + " frames, " + first + " to " + last;
}

}  // namespace

// A stream whose key frame is not its first frame on screen. Matroska shows every block at its
// own time: the file's zero is the earliest frame on screen, every track moved by the leading
// pictures, as FFmpeg's own muxer and mkvmerge make of the same packets. MP4 and MOV show a track
// from its first sample in decode order (FFmpeg's muxer starts the edit there), so there the key
// frame is the zero, as FFmpeg's muxer makes of the same packets with the key frame at zero.
TEST(HostTimes, LeadingPicturesBeforeTheKeyFrame) {
    struct Case {
        const char* container;
        const char* format;
        const char* file;
        bool hevc;
        int64_t keyAt;
    };
    const Case cases[] = {
        {"MSKV", "matroska", "h264-0.mkv", false, 0},   {"MSKV", "matroska", "h264-5.mkv", false, -5 * kSecond},
        {"MSKV", "matroska", "hevc-0.mkv", true, 0},    {"MSKV", "matroska", "hevc-5.mkv", true, -5 * kSecond},
        {"MSP4", "mp4", "h264-0.mp4", false, 0},        {"MSP4", "mp4", "h264-5.mp4", false, -5 * kSecond},
        {"MSP4", "mp4", "hevc-5.mp4", true, -5 * kSecond}, {"MSOV", "mov", "h264-5.mov", false, -5 * kSecond},
    };
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const EncodedStream& encoded = c.hevc ? RadlHevc() : OpenGopH264();
        std::string path = dir.File(c.file);
        std::vector<HostStream> streams = CutAtSecondKeyFrame(encoded, c.hevc, c.keyAt);
        ASSERT_LT(streams[0].frames[1].pts, streams[0].frames[0].pts) << "the cut starts with leading pictures";
        HostMuxer host;
        Feed(host, streams, c.container, path, 0);
        for (const HostStream& s : streams)
            for (int written : s.results) EXPECT_GT(written, 0);
        std::string reference = dir.File(std::string("reference-") + c.file);
        WriteReference(reference, c.format, CutAtSecondKeyFrame(encoded, c.hevc, 0), encoded);
        std::vector<std::string> others = {reference};
        const bool matroska = std::strcmp(c.container, "MSKV") == 0;
        if (matroska) {
            std::string merged = dir.File(std::string("mkvmerge-") + c.file);
            RunCommand("mkvmerge -q -o '" + merged + "' '" + reference + "'");
            others.push_back(merged);
            const std::vector<int64_t> first = FirstTimes(path);
            ASSERT_EQ(first.size(), 2u);
            EXPECT_EQ(first[0], 0) << "the earliest frame on screen is the file's zero";
            int64_t earliest = INT64_MAX;
            for (const HostFrame& f : streams[0].frames) earliest = std::min(earliest, f.pts);
            EXPECT_EQ(first[1], streams[1].frames[0].pts - earliest)
                << "the audio moves with the video";
        }
        for (const std::string& other : others) {
            SCOPED_TRACE(other);
            EXPECT_EQ(FirstTimes(path), FirstTimes(other)) << "each track starts where the other program starts it";
            EXPECT_EQ(StartTime(path, "v:0"), StartTime(other, "v:0"));
            EXPECT_EQ(StartTime(path, "a:0"), StartTime(other, "a:0"));
        }
        // (mkvmerge's own HEVC blocks decode to one frame more, whatever their times.)
        EXPECT_EQ(ShownVideoTimes(path), ShownVideoTimes(reference)) << "a player shows the same frames at the same times";
        EXPECT_EQ(ShownFrames(path, "a:0"), ShownFrames(reference, "a:0"));
        if (c.hevc) {
            EXPECT_EQ(FfmpegDecodeErrors(path), "") << "RADL pictures decode from their key frame";
        }
    }();
}

namespace {

// The cues a reader finds in a file: "start,duration,bytes" per packet of the first subtitle
// stream that carries text (MP4's empty gap samples left out).
std::string StoredCues(const std::string& path) {
    std::string out = RunCommand("ffprobe -v error -select_streams s:0 -show_entries packet=pts_time,duration_time,size "
                                 "-of csv=p=0 '" + path + "'");
    std::string kept;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const std::size_t comma = line.rfind(',');
        if (comma != std::string::npos && std::atoi(line.c_str() + comma + 1) > 2) kept += line.substr(0, comma) + "\n";
    }
    return kept;
}

int LinesStarting(const LogCapture& log, const std::wstring& prefix) {
    int n = 0;
    for (const std::wstring& l : log.Lines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

}  // namespace

// Cues that arrive after the header with times below the file's zero: a cue that ends before zero
// is refused with 0 and a line; one that runs across zero is shown from zero for what is left of
// it (one line). Before, Matroska readers moved both blocks to zero and after (the cue that should
// never show came first), MP4/MOV squeezed them into the first milliseconds, and the ASS file got
// negative times in its text ("0:00:-1.00").
TEST(HostTimes, SubtitleCueBelowTheStartAfterTheHeader) {
    struct Case {
        const char* container;
        const char* file;
        const char* encoder;
        const char* fourcc;
        bool video;  // with a video stream whose first frame writes the header; else the first cue does
        std::string cues;  // what a reader finds
    };
    const std::string inOrder = "0.000000,0.150000\n0.500000,0.250000\n0.800000,0.250000\n";
    const Case cases[] = {
        {"MSKV", "cues.mkv", "subrip", "SRT ", true, inOrder},
        {"MSP4", "cues.mp4", "mov_text", "MTEX", true, inOrder},
        {"MSOV", "cues.mov", "mov_text", "MTEX", true, inOrder},
        {"ASS ", "cues.ass", "ass", "ASS ", false, "0.000000,0.150000\n0.500000,0.250000\n0.800000,0.250000\n"},
        {"SSA ", "cues.ssa", "ass", "ASS ", false, "0.000000,0.150000\n0.500000,0.250000\n0.800000,0.250000\n"},
        // SubRip keeps cues in order: the cue clipped to zero comes after one at 0.5 s and the
        // muxer refuses it (0 and a line).
        {"SRT ", "cues.srt", "subrip", "SRT ", false, "0.500000,0.250000\n0.800000,0.250000\n"},
    };
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::string path = dir.File(c.file);
        HostStream sub = SubtitleStream(c.encoder, c.fourcc, c.encoder, c.video ? 1 : 0,
                                        {"Wholly below", "Across zero", "Normal first", "Normal"});
        // With video the cues come in order; alone, the first cue (0.5 s) writes the header.
        const int64_t times[] = {-10000000, -1000000, 5000000, 8000000};
        std::vector<std::size_t> order = {0, 1, 2, 3};
        if (!c.video) order = {2, 0, 1, 3};
        for (std::size_t k = 0; k < 4; ++k) sub.frames[k].pts = sub.frames[k].dts = times[k];
        LogCapture log;
        HostMuxer host;
        auto param = testing_support::NewParam();
        param->Subpic.dwFourCC = FourCC(c.fourcc);
        HostStream video = H264Stream(0, 24);
        if (c.video) {
            auto vp = testing_support::VideoParams(FourCC("H264"), 320, 240, 25, 1000000);
            ASSERT_EQ(host.Add(STREAM_TYPE_VIDEO, 0, *vp), 1);
        }
        ASSERT_EQ(host.Add(STREAM_TYPE_SUBPIC_INTERNAL, sub.outIndex, *param), 1);
        ASSERT_EQ(host.Open(c.container, path), 1);
        if (c.video) {
            host.ExtraData(0, video.extradata);
            for (HostFrame& f : video.frames) {
                MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
                EXPECT_GT(host.Frame(0, m), 0);
            }
        }
        std::vector<int> results(4);
        for (std::size_t k : order) {
            MEDIA_FRAME m = ToMediaFrame(sub.frames[k], STREAM_TYPE_SUBPIC_INTERNAL);
            results[k] = host.Frame(sub.outIndex, m);
        }
        host.Close();
        EXPECT_EQ(results[0], 0) << "a cue that ends before the file's start is refused";
        EXPECT_EQ(LinesStarting(log, L"MultiStreamFFMuxer::WriteSubpicPacket cue ends before the file's start, refused"), 1);
        const bool srt = std::strcmp(c.container, "SRT ") == 0;
        EXPECT_EQ(results[1], srt ? 0 : int(sub.frames[1].payload.size())) << "a cue across zero is shown from it";
        EXPECT_EQ(LinesStarting(log, L"MultiStreamFFMuxer::WriteSubpicPacket cue starts before the file's start, shown from it"), 1);
        if (srt) {
            EXPECT_EQ(LinesStarting(log, L"MultiStreamFFMuxer::WriteSubpicPacket av_write_frame failed"), 1);
        }
        EXPECT_GT(results[2], 0);
        EXPECT_GT(results[3], 0);
        EXPECT_EQ(StoredCues(path), c.cues);
        if (!c.video) {
            const std::string text = Slurp(path);
            EXPECT_EQ(text.find(":-"), std::string::npos) << "no negative time in the text";
            EXPECT_EQ(text.find(".-"), std::string::npos) << "no negative time in the text";
        }
    }();
}
