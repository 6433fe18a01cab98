// The packet writers on their own: a host frame in, packets out of FFmpeg's framecrc muxer (one
// line per packet: stream, dts, pts, duration, size), with the file's clock set by the test.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "muxer/PacketWriters.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    int64_t dts, pts, duration;
    int size;
    bool operator==(const Packet& o) const {
        return dts == o.dts && pts == o.pts && duration == o.duration && size == o.size;
    }
};

std::ostream& operator<<(std::ostream& out, const Packet& p) {
    return out << "{dts " << p.dts << " pts " << p.pts << " dur " << p.duration << " size " << p.size << "}";
}

// One output with one stream, its header written, and the writers over it.
struct Rig {
    TempDir dir;
    std::string path = dir.File("packets.crc");
    MuxerOutput output;
    FileClock clock;
    StreamSet streams;
    PacketWriters writers{output, clock, streams};
    MUXER_STREAM* record = nullptr;  // the stream's, in the set
    AVStream* stream = nullptr;

    Rig(AVMediaType type, AVCodecID codec, AVRational timeBase) {
        const AVOutputFormat* format = av_guess_format("framecrc", nullptr, nullptr);
        if (!format || !output.Create(format, path.c_str())) return;
        stream = avformat_new_stream(output.Context(), nullptr);
        if (!stream) return;
        stream->codecpar->codec_type = type;
        stream->codecpar->codec_id = codec;
        if (type == AVMEDIA_TYPE_AUDIO) {
            stream->codecpar->sample_rate = 48000;
            av_channel_layout_default(&stream->codecpar->ch_layout, 2);
        } else {
            stream->codecpar->width = 320;
            stream->codecpar->height = 240;
        }
        stream->time_base = timeBase;
        if (!output.OpenFile(path.c_str()) || avformat_write_header(output.Context(), nullptr) < 0) {
            stream = nullptr;
            return;
        }
        output.HeaderDone(true);
        clock.timestampMode = 1;
        clock.steps.Reset(1, true);
        MUXER_STREAM made;
        made.pStream = stream;
        made.nOutStreamIndex = 7;
        made.eStreamType = type == AVMEDIA_TYPE_AUDIO ? STREAM_TYPE_AUDIO : STREAM_TYPE_VIDEO;
        streams.Add(std::move(made));
        record = streams.Find(7);
    }

    // Closes the output and reads its packet lines back.
    std::vector<Packet> Packets() {
        output.Close();
        std::vector<Packet> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            Packet p{};
            int index = 0;
            if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d", &index, reinterpret_cast<long long*>(&p.dts),
                            reinterpret_cast<long long*>(&p.pts), reinterpret_cast<long long*>(&p.duration),
                            &p.size) == 5)
                out.push_back(p);
        }
        return out;
    }
};

MEDIA_FRAME Audio(Bytes& payload, int64_t pts, int duration) {
    MEDIA_FRAME f;
    std::memset(&f, 0, sizeof(f));
    f.pAudioData = payload.data();
    f.nAudioSize = int(payload.size());
    f.llPts = f.llDts = pts;
    f.nDuration = duration;
    return f;
}

MEDIA_FRAME Video(Bytes& payload, int64_t pts, int64_t dts) {
    MEDIA_FRAME f;
    std::memset(&f, 0, sizeof(f));
    f.pData = payload.data();
    f.nDataSize = int(payload.size());
    f.llPts = pts;
    f.llDts = dts;
    f.bKeyFrame = 1;
    return f;
}

// The size list splits the frame; the frame's duration is shared among its packets (an empty
// packet keeps its time slot, not its bytes), and every time moves by the file's shift first.
TEST(PacketWriters, AudioSplitsBySizeListAndShiftsEveryTime) {
    Rig rig(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, AVRational{1, 10000000});
    ASSERT_NE(rig.stream, nullptr);
    rig.clock.shift = 500;
    Bytes payload(40, 0x11);
    int sizes[] = {3, 10, 0, 20};
    MEDIA_FRAME frame = Audio(payload, 1000, 300);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &frame, sizes), 30);
    MEDIA_FRAME whole = Audio(payload, 2000, 300);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &whole, nullptr), 40);
    EXPECT_EQ(rig.Packets(), (std::vector<Packet>{{1500, 1500, 100, 10}, {1700, 1700, 100, 20}, {2500, 2500, 300, 40}}));
}

// Times that cannot be represented refuse the whole frame before its first packet is written.
TEST(PacketWriters, AudioTimesPastTheLimitRefuseTheWholeFrame) {
    struct Case {
        int64_t pts, shift;
    };
    for (const Case& c : {Case{INT64_MAX - 10, 0}, Case{INT64_MAX - 400, 300}, Case{INT64_MIN, -1}}) {
        Rig rig(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, AVRational{1, 10000000});
        ASSERT_NE(rig.stream, nullptr);
        rig.clock.shift = c.shift;
        Bytes payload(20, 0x22);
        int sizes[] = {2, 10, 10};
        MEDIA_FRAME frame = Audio(payload, c.pts, 300);
        EXPECT_EQ(rig.writers.Audio(rig.stream, &frame, sizes), 0) << c.pts;
        EXPECT_TRUE(rig.Packets().empty()) << c.pts;
    }
}

// A step the container's sample table cannot hold (2^31 units or more) is refused; the track's
// last time is the last one written, so the next frame in reach is written again.
TEST(PacketWriters, StepsTooLongAreRefusedAndOnlyWrittenFramesCount) {
    Rig rig(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, AVRational{1, 10000000});
    ASSERT_NE(rig.stream, nullptr);
    Bytes payload(10, 0x33);
    MEDIA_FRAME first = Audio(payload, 0, 100);
    MEDIA_FRAME far = Audio(payload, int64_t(INT32_MAX) + 1, 100);
    MEDIA_FRAME near = Audio(payload, 100, 100);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &first, nullptr), 10);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &far, nullptr), 0);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &near, nullptr), 10);
    EXPECT_EQ(rig.Packets(), (std::vector<Packet>{{0, 0, 100, 10}, {100, 100, 100, 10}}));
}

// A length-prefixed stream's payload that is not a chain of lengths is refused (once logged,
// on the stream's record); one the hold already checked is written as it is.
TEST(PacketWriters, LengthPrefixedPayloadsAreCheckedUnlessTheHoldDidIt) {
    Rig rig(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, AVRational{1, 10000000});
    ASSERT_NE(rig.stream, nullptr);
    Bytes chain = {0, 0, 0, 2, 0x65, 0x88};
    Bytes broken = {0, 0, 0, 9, 0x65, 0x88};
    MEDIA_FRAME good = Video(chain, 0, 0);
    MEDIA_FRAME bad = Video(broken, 400000, 400000);
    EXPECT_EQ(rig.writers.Video(rig.record, rig.stream, &good, PayloadForm::LengthPrefixed, false), 6);
    EXPECT_FALSE(rig.record->bFormRefusalLogged);
    EXPECT_EQ(rig.writers.Video(rig.record, rig.stream, &bad, PayloadForm::LengthPrefixed, false), 0);
    EXPECT_TRUE(rig.record->bFormRefusalLogged);
    EXPECT_EQ(rig.writers.Video(rig.record, rig.stream, &bad, PayloadForm::LengthPrefixed, true), 6);
    EXPECT_EQ(rig.writers.Video(nullptr, rig.stream, &bad, PayloadForm::LengthPrefixed, false), 0)
        << "no record to log on: refused all the same";
    EXPECT_EQ(rig.Packets(), (std::vector<Packet>{{0, 0, 0, 6}, {400000, 400000, 0, 6}}));
}

// Annex B H.264 leaves the writer behind 4-byte lengths, whatever its start codes' lengths.
TEST(PacketWriters, AnnexBVideoIsWrittenBehindLengths) {
    Rig rig(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, AVRational{1, 10000000});
    ASSERT_NE(rig.stream, nullptr);
    Bytes annexB = {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    MEDIA_FRAME frame = Video(annexB, 0, 0);
    EXPECT_EQ(rig.writers.Video(rig.record, rig.stream, &frame, PayloadForm::AnnexB, false), 4 + 2 + 4 + 3);
    EXPECT_EQ(rig.Packets(), (std::vector<Packet>{{0, 0, 0, 13}}));
}

// Once the output has failed nothing more reaches it, and nothing counts as written.
TEST(PacketWriters, NothingIsWrittenAfterTheOutputFailed) {
    Rig rig(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, AVRational{1, 10000000});
    ASSERT_NE(rig.stream, nullptr);
    Bytes payload(10, 0x44);
    MEDIA_FRAME frame = Audio(payload, 0, 100);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &frame, nullptr), 10);
    rig.output.Fail();
    MEDIA_FRAME later = Audio(payload, 100, 100);
    EXPECT_EQ(rig.writers.Audio(rig.stream, &later, nullptr), 0);
    EXPECT_FALSE(rig.record->bRefusalLogged) << "a failed output is no refusal of the stream's";
    EXPECT_EQ(rig.Packets(), (std::vector<Packet>{{0, 0, 100, 10}}));
}

}  // namespace
