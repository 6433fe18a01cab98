// Which outputs the fragment writer takes: only those whose every packet it writes as FFmpeg's
// fragmenting muxer would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "muxer/FragmentWriter.h"
#include "muxer/HybridFinish.h"
#include "TestSupport.h"

namespace {

// An SPS/PPS record behind avcC (Baseline, 320x240), and an AAC-LC stereo 48 kHz config.
const uint8_t kAvcC[] = {0x01, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0x00, 0x09, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x01,
                         0x40, 0x7b, 0x20, 0x01, 0x00, 0x04, 0x68, 0xcb, 0x83, 0xcb};
const uint8_t kAnnexB[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x01, 0x40, 0x7b,
                           0x20, 0x00, 0x00, 0x00, 0x01, 0x68, 0xcb, 0x83, 0xcb};
const uint8_t kAsc[] = {0x11, 0x90};

void SetExtradata(AVCodecParameters* par, const uint8_t* data, std::size_t size) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, data, size);
    par->extradata_size = int(size);
}

struct Output {
    AVFormatContext* ctx = nullptr;
    ~Output() {
        if (!ctx) return;
        uint8_t* bytes = nullptr;
        if (ctx->pb) avio_close_dyn_buf(ctx->pb, &bytes);
        av_free(bytes);
        ctx->pb = nullptr;
        avformat_free_context(ctx);
    }
};

// A header written as the crash-safe mode writes it, plus extra flags and a byte bound on
// fragments (frag_size; 0: none).
bool Header(Output* out, const char* format, AVCodecID video, bool annexB, bool audio, const char* extraFlags,
            int fragSize = 0) {
    if (avformat_alloc_output_context2(&out->ctx, nullptr, format, nullptr) < 0) return false;
    AVFormatContext* ctx = out->ctx;
    if (video != AV_CODEC_ID_NONE) {
        AVStream* st = avformat_new_stream(ctx, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = video;
        st->codecpar->width = 320;
        st->codecpar->height = 240;
        st->time_base = AVRational{1, 25};
        if (annexB)
            SetExtradata(st->codecpar, kAnnexB, sizeof(kAnnexB));
        else
            SetExtradata(st->codecpar, kAvcC, sizeof(kAvcC));
    }
    if (audio) {
        AVStream* st = avformat_new_stream(ctx, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = AV_CODEC_ID_AAC;
        st->codecpar->sample_rate = 48000;
        av_channel_layout_default(&st->codecpar->ch_layout, 2);
        st->codecpar->frame_size = 1024;
        st->time_base = AVRational{1, 48000};
        SetExtradata(st->codecpar, kAsc, sizeof(kAsc));
    }
    if (avio_open_dyn_buf(&ctx->pb) < 0) return false;
    ctx->flush_packets = 1;
    AVDictionary* options = nullptr;
    std::string flags = std::string("+frag_keyframe+empty_moov+default_base_moof") + extraFlags;
    av_dict_set(&options, "movflags", flags.c_str(), 0);
    if (video == AV_CODEC_ID_NONE) av_dict_set(&options, "frag_duration", "1000000", 0);
    if (fragSize) av_dict_set_int(&options, "frag_size", fragSize, 0);
    const int ret = avformat_write_header(ctx, &options);
    av_dict_free(&options);
    return ret >= 0;
}

}  // namespace

TEST(FragmentWriter, TakesOnlyWhatItWritesAsFFmpegDoes) {
    const bool known = (avformat_version() >> 16) == 59;
    struct Row {
        const char* name;
        const char* format;
        AVCodecID video;
        bool annexB, audio;
        const char* flags;
        bool taken;  // on libavformat 59
        int fragSize = 0;
    };
    const Row rows[] = {
        {"H.264 and AAC in MP4", "mp4", AV_CODEC_ID_H264, false, true, "", true},
        {"H.264 and AAC in MOV", "mov", AV_CODEC_ID_H264, false, true, "", true},
        {"AAC alone", "mp4", AV_CODEC_ID_NONE, false, true, "", true},
        {"H.264 alone", "mp4", AV_CODEC_ID_H264, false, false, "", true},
        {"H.264 in Annex B (rewritten per frame)", "mp4", AV_CODEC_ID_H264, true, true, "", false},
        {"another flag of the integrator's", "mp4", AV_CODEC_ID_H264, false, true, "+separate_moof", false},
        {"skip_trailer", "mp4", AV_CODEC_ID_H264, false, true, "+skip_trailer", false},
        {"a byte bound on fragments", "mp4", AV_CODEC_ID_H264, false, true, "", true, 393216},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Output out;
        ASSERT_TRUE(Header(&out, row.format, row.video, row.annexB, row.audio, row.flags, row.fragSize));
        const char* why = nullptr;
        EXPECT_EQ(FragmentWriter::Takes(out.ctx, &why), known && row.taken) << (why ? why : "");
        if (!row.taken || !known) {
            EXPECT_NE(why, nullptr);
        }
    }
}

TEST(FragmentWriter, RefusesAPacketItCannotPlaceWithoutChangingTheFile) {
    if ((avformat_version() >> 16) != 59) GTEST_SKIP() << "the writer follows libavformat 59's rules";
    Output out;
    ASSERT_TRUE(Header(&out, "mp4", AV_CODEC_ID_NONE, false, true, ""));
    ASSERT_TRUE(FragmentWriter::Takes(out.ctx, nullptr));
    FragmentWriter writer;
    writer.Start(out.ctx);
    const int64_t before = avio_tell(out.ctx->pb);
    AVPacket* pkt = av_packet_alloc();
    uint8_t adts[16] = {0xff, 0xf1, 0x50, 0x80};
    pkt->data = adts;
    pkt->size = sizeof(adts);
    pkt->pts = pkt->dts = 0;
    pkt->stream_index = 0;
    EXPECT_LT(writer.Write(pkt), 0);  // a first ADTS frame: FFmpeg would filter it
    pkt->size = 0;
    EXPECT_LT(writer.Write(pkt), 0);  // an empty packet
    pkt->stream_index = 3;
    pkt->size = sizeof(adts);
    EXPECT_LT(writer.Write(pkt), 0);  // no such stream
    EXPECT_EQ(avio_tell(out.ctx->pb), before);
    av_packet_free(&pkt);
}

namespace {

struct Timing {
    const char* name;
    int64_t videoStart, audioStart;   // first dts, in each stream's time base
    int64_t videoDuration, audioDuration;  // what the packets say (0: none)
    int64_t videoCts;                 // pts - dts of every video packet
    bool noTimes;                     // no pts and no dts at all (libavformat makes them up)
    int fragSize = 0;                 // frag_size: a byte bound on each fragment (0: none)
};

// The file for packets of 30 video frames (a key frame every 7) and 60 AAC frames, interleaved:
// through FFmpeg's fragmenting muxer, or with the header from it and the rest from the writer.
// With index, a hybrid's index beside it: fed the packets, or given the writer's records.
std::vector<uint8_t> Written(const Timing& timing, bool own, HybridIndex* index = nullptr) {
    Output out;
    EXPECT_TRUE(Header(&out, "mp4", AV_CODEC_ID_H264, false, true, "", timing.fragSize));
    if (!out.ctx) return {};
    AVFormatContext* ctx = out.ctx;
    FragmentWriter writer;
    if (own) {
        EXPECT_TRUE(FragmentWriter::Takes(ctx, nullptr));
        writer.Start(ctx);
    }
    if (index) {
        EXPECT_TRUE(index->Start(ctx, nullptr));
        if (own) {
            EXPECT_TRUE(index->UseRecords(ctx));
            writer.Record();
        }
    }
    const AVRational vtb = ctx->streams[0]->time_base, atb = ctx->streams[1]->time_base;
    const int64_t vstep = av_rescale_q(1, AVRational{1, 25}, vtb), astep = av_rescale_q(1024, AVRational{1, 48000}, atb);
    AVPacket* pkt = av_packet_alloc();
    std::vector<uint8_t> payload(700);
    int v = 0, a = 0;
    while (v < 30 || a < 60) {
        const bool video = v < 30 && (a >= 60 || av_compare_ts(v * vstep, vtb, a * astep, atb) <= 0);
        av_packet_unref(pkt);
        const int n = video ? v : a;
        payload.assign(std::size_t(200 + (n * 37) % 400), uint8_t(n));
        AV_WB32(payload.data(), uint32_t(payload.size() - 4));
        payload[4] = video && n % 7 == 0 ? 0x65 : 0x41;
        pkt->data = payload.data();
        pkt->size = int(payload.size());
        pkt->stream_index = video ? 0 : 1;
        if (video) {
            pkt->dts = timing.videoStart + v * vstep;
            pkt->pts = pkt->dts + timing.videoCts;
            pkt->duration = timing.videoDuration;
            if (v % 7 == 0) pkt->flags |= AV_PKT_FLAG_KEY;
            ++v;
        } else {
            pkt->dts = pkt->pts = timing.audioStart + a * astep;
            pkt->duration = timing.audioDuration;
            pkt->flags |= AV_PKT_FLAG_KEY;
            ++a;
        }
        if (timing.noTimes) pkt->pts = pkt->dts = AV_NOPTS_VALUE;
        const int ret = own ? writer.Write(pkt) : av_write_frame(ctx, pkt);
        EXPECT_GE(ret, 0) << (video ? "video " : "audio ") << n;
        if (index && ret >= 0) index->Add(pkt);
    }
    EXPECT_GE(own ? writer.Finish() : av_write_trailer(ctx), 0);
    if (index && own) {
        std::vector<RecordedTrack> records;
        const bool kept = writer.TakeRecords(&records);
        EXPECT_TRUE(kept);
        index->SetRecords(std::move(records), kept);
    }
    av_packet_free(&pkt);
    uint8_t* bytes = nullptr;
    const int size = avio_close_dyn_buf(ctx->pb, &bytes);
    ctx->pb = nullptr;
    std::vector<uint8_t> file(bytes, bytes + size);
    av_free(bytes);
    return file;
}

}  // namespace

// libavformat's packet rules on the way: durations guessed or missing, made-up times, a start
// below zero, durations that overshoot the next packet (movenc moves that packet), B-frame
// offsets; and fragments cut by a byte bound (packets of 200 to 599 bytes): by a packet of either
// track, mid-GOP, and by packets that alone reach the bound. The writer's file is FFmpeg's, byte
// for byte.
TEST(FragmentWriter, EveryTimingRuleGivesFFmpegsBytes) {
    if ((avformat_version() >> 16) != 59) GTEST_SKIP() << "the writer follows libavformat 59's rules";
    const Timing timings[] = {
        {"plain", 0, 0, 512, 1024, 0, false},
        {"B-frame offsets", 0, 0, 512, 1024, 1024, false},
        {"no durations", 0, 0, 0, 0, 0, false},
        {"no times at all", 0, 0, 0, 0, 0, true},
        {"below zero", -1024, -2048, 512, 1024, 512, false},
        {"audio first", 5120, 0, 512, 1024, 0, false},
        {"durations overshoot", 0, 0, 700, 1500, 0, false},
        {"a byte bound", 0, 0, 512, 1024, 0, false, 2000},
        {"a byte bound reached exactly, B-frame offsets, no durations", 0, 0, 0, 0, 1024, false, 1574},
        {"a byte bound, times made up", 0, 0, 0, 0, 0, true, 2000},
        {"a byte bound below some packets", 0, 0, 512, 1024, 0, false, 450},
    };
    for (const Timing& t : timings) {
        SCOPED_TRACE(t.name);
        const std::vector<uint8_t> theirs = Written(t, false), ours = Written(t, true);
        ASSERT_GT(theirs.size(), 1000u);
        ASSERT_EQ(ours.size(), theirs.size());
        std::size_t first = 0;
        while (first < ours.size() && ours[first] == theirs[first]) ++first;
        EXPECT_EQ(first, ours.size()) << "first differing byte at " << first;
    }
}

// The same rules through the hybrid close: the regular file made from the writer's records is byte
// for byte the one made with FFmpeg's standard muxer fed every packet beside FFmpeg's fragments
// (where durations overshoot, the fragments move a sample that the regular index keeps).
TEST(FragmentWriter, RecordsGiveTheRegularMoovOfThePackets) {
    if ((avformat_version() >> 16) != 59) GTEST_SKIP() << "the writer follows libavformat 59's rules";
    const Timing timings[] = {
        {"plain", 0, 0, 512, 1024, 0, false},
        {"B-frame offsets", 0, 0, 512, 1024, 1024, false},
        {"no durations", 0, 0, 0, 0, 0, false},
        {"no times at all", 0, 0, 0, 0, 0, true},
        {"below zero", -1024, -2048, 512, 1024, 512, false},
        {"audio first", 5120, 0, 512, 1024, 0, false},
        {"durations overshoot", 0, 0, 700, 1500, 0, false},
        {"a byte bound, B-frame offsets, no durations", 0, 0, 0, 0, 1024, false, 1574},
    };
    testing_support::TempDir dir;
    auto regular = [&](const Timing& t, bool own) {
        HybridIndex index;
        const std::vector<uint8_t> fragmented = Written(t, own, &index);
        const std::string path = dir.File(own ? "records.mp4" : "packets.mp4");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(fragmented.data()), std::streamsize(fragmented.size()));
        const int fd = open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        testing_support::LogCapture log;
        if (fd >= 0) index.Finish(fd), close(fd);
        EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, "));
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Timing& t : timings) {
        SCOPED_TRACE(t.name);
        const std::vector<uint8_t> theirs = regular(t, false), ours = regular(t, true);
        ASSERT_GT(theirs.size(), 1000u);
        ASSERT_EQ(ours.size(), theirs.size());
        std::size_t first = 0;
        while (first < ours.size() && ours[first] == theirs[first]) ++first;
        EXPECT_EQ(first, ours.size()) << "first differing byte at " << first;
    }
}
