// Fast start on a copy: the result is byte for byte the file libavformat's own faststart writes
// from the same packets, chunk offsets that pass 32 bits turn the table into co64, and anything
// that is not a finished file with its index at the end is left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "TestSupport.h"
#include "muxer/FastStartCopy.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so callers check first that the
// file was written.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A video and an audio stream of made-up packets, written by libavformat with the given movflags.
bool WriteWithLibavformat(const char* format, const std::string& path, const char* movflags) {
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, format, path.c_str()) < 0) return false;
    // Keeps version strings out of the file, so that files from separate runs can be compared byte
    // for byte.
    ctx->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* video = avformat_new_stream(ctx, nullptr);
    AVStream* audio = avformat_new_stream(ctx, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_MPEG4;
    video->codecpar->width = 320;
    video->codecpar->height = 240;
    video->time_base = AVRational{1, 25};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = 48000;
    audio->codecpar->frame_size = 1024;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 28, 100)
    // The channel layout structure arrived with this libavutil version. Before it, the plain
    // channel count is set.
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
#else
    audio->codecpar->channels = 2;
#endif
    // Allocated with FFmpeg's allocator because the stream owns it from here on and frees it with
    // the context. The zeroed padding is what libavcodec asks for behind such data.
    audio->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    audio->codecpar->extradata[0] = 0x11;
    audio->codecpar->extradata[1] = 0x90;
    audio->codecpar->extradata_size = 2;
    audio->time_base = AVRational{1, 48000};
    bool ok = avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
    AVDictionary* options = nullptr;
    if (movflags) av_dict_set(&options, "movflags", movflags, 0);
    ok = ok && avformat_write_header(ctx, &options) >= 0;
    av_dict_free(&options);
    // A fixed seed makes every call produce the same sizes and bytes, without which the plain and
    // the faststart file could not be compared.
    std::mt19937 random(7);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; ok && i < 300; ++i) {
        const bool isVideo = i % 3 == 0;
        // The number of the packet within its own stream. Every third packet is video, so i = 0,
        // 3, 6 become video 0, 1, 2, and i = 1, 2, 4, 5 become audio 0, 1, 2, 3.
        const int n = isVideo ? i / 3 : i - i / 3 - 1;
        Bytes payload(std::size_t(isVideo ? 800 + random() % 9000 : 200 + random() % 300));
        for (uint8_t& b : payload) b = uint8_t(random());
        av_new_packet(pkt, int(payload.size()));
        std::memcpy(pkt->data, payload.data(), payload.size());
        pkt->stream_index = isVideo ? 0 : 1;
        pkt->pts = pkt->dts = isVideo ? n : int64_t(n) * 1024;
        pkt->duration = isVideo ? 1 : 1024;
        if (isVideo && n % 12 == 0) pkt->flags |= AV_PKT_FLAG_KEY;
        if (!isVideo) pkt->flags |= AV_PKT_FLAG_KEY;
        // Rescaled because writing the header may replace the time base a stream asked for, and
        // packets must be timed in the one it ended up with.
        pkt->pts = av_rescale_q(pkt->pts, isVideo ? AVRational{1, 25} : AVRational{1, 48000}, ctx->streams[pkt->stream_index]->time_base);
        pkt->dts = pkt->pts;
        pkt->duration = av_rescale_q(pkt->duration, isVideo ? AVRational{1, 25} : AVRational{1, 48000},
                                     ctx->streams[pkt->stream_index]->time_base);
        // The call takes over the packet's data and leaves the packet blank, so the same one can
        // be filled again in the next round.
        ok = av_interleaved_write_frame(ctx, pkt) >= 0;
    }
    av_packet_free(&pkt);
    ok = ok && av_write_trailer(ctx) >= 0;
    // Reached after a failure too, so the file is closed and the context freed in either case.
    avio_closep(&ctx->pb);
    avformat_free_context(ctx);
    return ok;
}

// Highest byte first, the byte order of all numbers in MP4 boxes.
void Put32(Bytes* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(uint8_t(v >> s));
}

// A box of type around body.
Bytes Box(const char* type, const Bytes& body) {
    Bytes box;
    // The size counts its own four bytes and the four of the type as well as the body.
    Put32(&box, uint32_t(8 + body.size()));
    box.insert(box.end(), type, type + 4);
    box.insert(box.end(), body.begin(), body.end());
    return box;
}

Bytes ChunkOffsets(const std::vector<uint32_t>& offsets) {
    Bytes body(4, 0);  // version, flags
    Put32(&body, uint32_t(offsets.size()));
    for (uint32_t o : offsets) Put32(&body, o);
    return Box("stco", body);
}

// Builds one track per table, each with only the boxes on the way down to it. The result is a moov
// for the index code to walk, not a playable one.
Bytes Moov(const std::vector<Bytes>& tables) {
    Bytes traks;
    for (const Bytes& t : tables) {
        Bytes trak = Box("trak", Box("mdia", Box("minf", Box("stbl", t))));
        traks.insert(traks.end(), trak.begin(), trak.end());
    }
    // The tracks are appended behind the finished mvhd box, so this vector ends up as the whole
    // body of the moov.
    Bytes mvhd = Box("mvhd", Bytes(100, 0));
    mvhd.insert(mvhd.end(), traks.begin(), traks.end());
    return Box("moov", mvhd);
}

}  // namespace

TEST(FastStartCopy, IsTheFileLibavformatsOwnFaststartWrites) {
    testing_support::TempDir dir;
    for (const char* format : {"mp4", "mov"}) {
        SCOPED_TRACE(format);
        const std::string plain = dir.File(std::string("plain.") + format), fast = dir.File(std::string("fast.") + format);
        ASSERT_TRUE(WriteWithLibavformat(format, plain, nullptr));
        ASSERT_TRUE(WriteWithLibavformat(format, fast, "+faststart"));
        const Bytes finished = ReadAll(plain);
        // Makes sure faststart changed the file at all. Otherwise the comparison after the move
        // would prove nothing.
        ASSERT_NE(finished, ReadAll(fast));
        const faststart::Result result = faststart::MoveIndexToFront(plain);
        EXPECT_EQ(result.outcome, faststart::Outcome::Moved);
        EXPECT_EQ(ReadAll(plain), ReadAll(fast));
        struct stat st {};
        EXPECT_NE(stat((plain + ".faststart").c_str(), &st), 0);  // nothing left beside it
        // A file already in fast-start layout has its moov before the media: left as it is.
        EXPECT_EQ(faststart::MoveIndexToFront(plain).outcome, faststart::Outcome::NotMovable);
        EXPECT_EQ(ReadAll(plain), ReadAll(fast));
    }
}

TEST(FastStartCopy, OffsetsPastThirtyTwoBitsTurnTheTableIntoCo64) {
    const Bytes small = ChunkOffsets({48, 1000, 5000});
    // The last offset is 128 below 2^32, and the moov is 232 bytes, so shifting by its size leaves
    // the 32-bit range. The first table stays far below and must keep its narrow form.
    const Bytes large = ChunkOffsets({48, 0xFFFFFF80u});  // + the moov's size passes 2^32
    const Bytes moov = Moov({small, large});
    Bytes shifted;
    ASSERT_TRUE(faststart::ShiftedIndex(moov, &shifted));
    ASSERT_EQ(shifted.size(), moov.size() + 2 * 4);  // two entries of 8 bytes instead of 4
    // The shift is the size of the rewritten moov, growth included: 232 + 8 = 240. So 48 becomes
    // 288, and 0xFFFFFF80 becomes 2^32 + 112.
    const uint64_t shift = shifted.size();
    // Returns where the box starts, four bytes before its type. Position 0 is the moov itself, so
    // 0 can stand for not found.
    auto find = [&](const char* type) {
        for (std::size_t i = 4; i + 4 <= shifted.size(); ++i)
            if (std::memcmp(shifted.data() + i, type, 4) == 0) return i - 4;
        return std::size_t(0);
    };
    const std::size_t stco = find("stco"), co64 = find("co64");
    ASSERT_NE(stco, 0u);
    ASSERT_NE(co64, 0u);
    auto be = [&](std::size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | shifted[at + std::size_t(i)];
        return v;
    };
    // A header of 8 bytes, then version and count with 8, then three entries of 4, which is 28.
    // The entries therefore begin at offset 16, where the next checks read.
    EXPECT_EQ(be(stco, 4), 8u + 8 + 3 * 4);
    EXPECT_EQ(be(stco + 16, 4), 48 + shift);
    EXPECT_EQ(be(stco + 20, 4), 1000 + shift);
    EXPECT_EQ(be(stco + 24, 4), 5000 + shift);
    EXPECT_EQ(be(co64, 4), 8u + 8 + 2 * 8);
    EXPECT_EQ(be(co64 + 12, 4), 2u);
    EXPECT_EQ(be(co64 + 16, 8), 48 + shift);
    EXPECT_EQ(be(co64 + 24, 8), 0xFFFFFF80ull + shift);
    EXPECT_EQ(be(0, 4), shifted.size());  // every box on the way has its new size
    // A table whose count passes its box is refused, not guessed at.
    Bytes broken = Moov({Box("stco", Bytes{0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3})});
    // The count says 9 entries, but just three bytes follow it.
    EXPECT_FALSE(faststart::ShiftedIndex(broken, &shifted));
}

// Three ways of not moving: a file that is not movable, a copy that cannot be created and a file
// that is missing. Where there is a file, its bytes must be the same afterwards.
TEST(FastStartCopy, LeavesWhatItCannotMoveAndKeepsTheFileWhenTheCopyFails) {
    testing_support::TempDir dir;
    const std::string plain = dir.File("plain.mp4"), fragmented = dir.File("frag.mp4"), text = dir.File("text.mp4");
    ASSERT_TRUE(WriteWithLibavformat("mp4", plain, nullptr));
    ASSERT_TRUE(WriteWithLibavformat("mp4", fragmented, "+frag_keyframe+empty_moov"));
    {
        // The inner block closes the stream, so the text is on disk before it is read back.
        std::ofstream out(text, std::ios::binary);
        out << "not a box at all";
    }
    for (const std::string& path : {fragmented, text}) {
        const Bytes before = ReadAll(path);
        EXPECT_EQ(faststart::MoveIndexToFront(path).outcome, faststart::Outcome::NotMovable) << path;
        EXPECT_EQ(ReadAll(path), before);
    }
    // The copy cannot be created (a folder stands where it would go): the finished file stays.
    ASSERT_EQ(mkdir((plain + ".faststart").c_str(), 0700), 0);
    const Bytes before = ReadAll(plain);
    const faststart::Result result = faststart::MoveIndexToFront(plain);
    EXPECT_EQ(result.outcome, faststart::Outcome::Failed);
    // The error is a negative code, as in FFmpeg's own functions.
    EXPECT_LT(result.error, 0);
    EXPECT_EQ(ReadAll(plain), before);
    // A missing file counts as a failure and not as one that cannot be moved, so a caller can tell
    // the two apart.
    EXPECT_EQ(faststart::MoveIndexToFront(dir.File("missing.mp4")).outcome, faststart::Outcome::Failed);
}
