// The hybrid close on files FFmpeg's fragmenting muxer wrote: every packet reads back from the
// regular file, also when the samples lie beyond 4 GiB (co64, a 64-bit mdat size), the moov built
// from the samples' records is the one built from the packets, and a fragmented file that does
// not add up is left exactly as it was, with a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "muxer/FileSink.h"
#include "muxer/FragmentWriter.h"
#include "muxer/HybridFinish.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kPackets = 200;  // AAC-sized packets, 48 kHz: about 4.3 s, a fragment every 0.5 s

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Payload(int i) {
    Bytes b(std::size_t(60 + (i * 37) % 300));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * 7 + int(k));
    return b;
}

uint32_t Be32(const Bytes& b, std::size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Top-level boxes: type and offset.
std::vector<std::pair<std::string, std::size_t>> TopLevel(const Bytes& b) {
    std::vector<std::pair<std::string, std::size_t>> boxes;
    std::size_t at = 0;
    while (at + 8 <= b.size()) {
        uint64_t size = Be32(b, at);
        if (size == 1) size = uint64_t(Be32(b, at + 8)) << 32 | Be32(b, at + 12);
        boxes.push_back({std::string(b.begin() + long(at) + 4, b.begin() + long(at) + 8), at});
        if (size < 8) break;
        at += std::size_t(size);
    }
    return boxes;
}

// A fragmented MP4 of kPackets AAC packets written by FFmpeg at path, with index beside it;
// through the output's own file (FileSink) when sink is given, which index watches. With
// fromRecords the index is handed the samples' records (as the output's fragment writer keeps
// them) instead of the packets.
bool Record(const std::string& path, HybridIndex& index, bool mov = false, FileSink* sink = nullptr,
            bool fromRecords = false) {
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, mov ? "mov" : "mp4", path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(ctx, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_AAC;
    st->codecpar->sample_rate = 48000;
    av_channel_layout_default(&st->codecpar->ch_layout, 2);
    st->codecpar->frame_size = 1024;
    st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    st->codecpar->extradata[0] = 0x11;
    st->codecpar->extradata[1] = 0x90;
    st->codecpar->extradata_size = 2;
    st->time_base = {1, 48000};
    bool ok = true;
    if (sink) {
        ok = sink->Open(path.c_str(), true) == 0;
        index.WatchNewFile();
        sink->Watch(&HybridIndex::Watched, &index);
        sink->KeepSeeksInBatch(true);
        ctx->pb = sink->Io();
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->flush_packets = 1;
    } else {
        ok = avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "500000", 0);
    ok = ok && avformat_write_header(ctx, &options) >= 0;
    av_dict_free(&options);
    ok = ok && index.Start(ctx, nullptr);
    if (ok && fromRecords) ok = index.UseRecords(ctx);
    std::vector<RecordedTrack> records(1);
    records[0].timescale = 48000;
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; ok && i < kPackets; ++i) {
        Bytes data = Payload(i);
        pkt->data = data.data();
        pkt->size = int(data.size());
        pkt->pts = pkt->dts = int64_t(i) * 1024;
        pkt->duration = 1024;
        pkt->flags = AV_PKT_FLAG_KEY;
        pkt->stream_index = 0;
        ok = av_write_frame(ctx, pkt) >= 0;
        index.Add(pkt);
        RecordedTrack& r = records[0];
        r.samples.push_back({int64_t(i) * 1024, 0, uint32_t(data.size()) | RecordedTrack::kSync});
        r.trackDuration = r.endPts = int64_t(i + 1) * 1024;
        ++r.syncSamples;
    }
    av_packet_free(&pkt);
    if (fromRecords) index.SetRecords(records, true);
    ok = ok && av_write_trailer(ctx) >= 0;
    if (sink) {
        avio_flush(ctx->pb);
        ok = ok && sink->Flush() == 0;
        ctx->pb = nullptr;
    } else {
        avio_closep(&ctx->pb);
    }
    avformat_free_context(ctx);
    return ok;
}

void Finish(const std::string& path, HybridIndex& index) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    index.Finish(fd);
    close(fd);
}

// Every packet back, in order, with its bytes.
void ExpectAllPackets(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    ASSERT_GE(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    int n = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        Bytes want = Payload(n);
        EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), want) << "packet " << n;
        EXPECT_EQ(pkt->pts, int64_t(n) * 1024) << "packet " << n;
        ++n;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    EXPECT_EQ(n, kPackets);
}

bool Contains(const Bytes& b, const char* type) {
    return std::search(b.begin(), b.end(), type, type + 4) != b.end();
}

// Where a box type first appears at or after from.
std::size_t FindType(const Bytes& b, std::size_t from, const char* type) {
    return std::size_t(std::search(b.begin() + long(from), b.end(), type, type + 4) - b.begin());
}

// The records' way is taken only with the libavformat whose standard muxer it follows; elsewhere
// the index refuses it (and the output feeds the muxer beside every packet).
bool RecordsHere() { return FragmentWriter::KnowsThisLibavformat(); }

// Either way of building the regular moov (the standard muxer beside fed every packet, or the
// samples' records) gives the same file.
TEST(HybridFinish, TheFragmentsBecomeOneRegularFile) {
    for (bool mov : {false, true}) {
        Bytes fromPackets;
        for (bool fromRecords : {false, true}) {
            if (fromRecords && !RecordsHere()) {  // another libavformat: the index refuses the records
                testing_support::TempDir dir;
                HybridIndex refused;
                EXPECT_FALSE(Record(dir.File(mov ? "r.mov" : "r.mp4"), refused, mov, nullptr, true));
                EXPECT_FALSE(refused.FromRecords());
                continue;
            }
            SCOPED_TRACE(std::string(mov ? "mov" : "mp4") + (fromRecords ? " from records" : " from packets"));
            testing_support::TempDir dir;
            testing_support::LogCapture log;
            const std::string path = dir.File(mov ? "a.mov" : "a.mp4");
            HybridIndex index;
            ASSERT_TRUE(Record(path, index, mov, nullptr, fromRecords));
            EXPECT_EQ(index.FromRecords(), fromRecords);
            const Bytes fragmented = ReadAll(path);
            const auto boxes = TopLevel(fragmented);
            ASSERT_GE(std::count_if(boxes.begin(), boxes.end(), [](const auto& b) { return b.first == "moof"; }), 4);
            Finish(path, index);
            EXPECT_TRUE(log.Contains(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, 200 samples indexed \n"));
            const Bytes regular = ReadAll(path);
            std::vector<std::string> types;
            for (const auto& b : TopLevel(regular)) types.push_back(b.first);
            EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
            // Nothing before the end of the fragmented file changed but the 8 bytes of the switch.
            const std::size_t moov = TopLevel(fragmented)[1].second;
            int changed = 0;
            for (std::size_t i = 0; i < fragmented.size(); ++i) changed += regular[i] != fragmented[i];
            EXPECT_LE(changed, 8);
            EXPECT_EQ(std::string(regular.begin() + long(moov) + 4, regular.begin() + long(moov) + 8), "mdat");
            ExpectAllPackets(path);
            if (fromRecords)
                EXPECT_TRUE(regular == fromPackets);
            else
                fromPackets = regular;
        }
    }
}

// Written through the output's file, the fragments' index is read from the writes as they pass,
// and the close reads nothing back: the file it makes is byte for byte the one a close that reads
// the fragments back makes of the same file.
TEST(HybridFinish, TheWatchedWritesGiveTheSameFileAsReadingItBack) {
    for (bool mov : {false, true}) {
        SCOPED_TRACE(mov ? "mov" : "mp4");
        testing_support::TempDir dir;
        const std::string watchedPath = dir.File(mov ? "w.mov" : "w.mp4"), readPath = dir.File(mov ? "r.mov" : "r.mp4");
        HybridIndex watched, read;
        FileSink sink;
        ASSERT_TRUE(Record(watchedPath, watched, mov, &sink));
        ASSERT_TRUE(Record(readPath, read, mov));
        const Bytes fragmented = ReadAll(watchedPath);
        ASSERT_EQ(fragmented, ReadAll(readPath));  // the same fragmented file either way
        testing_support::LogCapture log;
        watched.Finish(sink.Descriptor());
        EXPECT_TRUE(watched.LastFinishWatched());
        EXPECT_EQ(sink.Close(), 0);
        Finish(readPath, read);
        EXPECT_FALSE(read.LastFinishWatched());
        EXPECT_NE(ReadAll(watchedPath), fragmented);
        EXPECT_EQ(ReadAll(watchedPath), ReadAll(readPath));
        ExpectAllPackets(watchedPath);
    }
}

// The fragments moved behind a 4.3 GB hole (offsets in a moof are relative to it): the chunk
// offsets need co64 and the mdat a 64-bit size, the same from the packets or from the records.
// The file is sparse: a few hundred KB on disk.
TEST(HybridFinish, SamplesBeyondFourGibibytes) {
    Bytes moovs[2];  // from the packets, from the records
    for (bool fromRecords : {false, true}) {
        if (fromRecords && !RecordsHere()) continue;
        SCOPED_TRACE(fromRecords ? "from records" : "from packets");
        testing_support::TempDir dir;
        const std::string path = dir.File("big.mp4");
        HybridIndex index;
        ASSERT_TRUE(Record(path, index, false, nullptr, fromRecords));
        const Bytes fragmented = ReadAll(path);
        std::size_t firstMoof = 0;
        for (const auto& b : TopLevel(fragmented))
            if (b.first == "moof" && !firstMoof) firstMoof = b.second;
        ASSERT_GT(firstMoof, 0u);
        const uint64_t hole = (uint64_t(1) << 32) + 300000000;
        int fd = open(path.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        uint8_t free[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
        for (int i = 0; i < 8; ++i) free[8 + i] = uint8_t(hole >> (56 - 8 * i));
        ASSERT_EQ(pwrite(fd, fragmented.data(), firstMoof, 0), ssize_t(firstMoof));
        ASSERT_EQ(pwrite(fd, free, sizeof(free), off_t(firstMoof)), ssize_t(sizeof(free)));
        const std::size_t rest = fragmented.size() - firstMoof;
        ASSERT_EQ(pwrite(fd, fragmented.data() + firstMoof, rest, off_t(firstMoof + hole)), ssize_t(rest));
        testing_support::LogCapture log;
        index.Finish(fd);
        EXPECT_TRUE(log.ContainsPrefix(L"MultiStreamFFMuxer::CloseMediaFile hybrid: the file is a regular one, "));
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        Bytes head(firstMoof + 16);
        ASSERT_EQ(pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        const std::size_t moov = TopLevel(fragmented)[1].second;
        EXPECT_EQ(Be32(head, moov), 1u);  // a 64-bit size follows the type
        EXPECT_EQ(std::string(head.begin() + long(moov) + 4, head.begin() + long(moov) + 8), "mdat");
        const uint64_t span = uint64_t(Be32(head, moov + 8)) << 32 | Be32(head, moov + 12);
        const uint64_t tailMoov = moov + span;
        Bytes tail(std::size_t(uint64_t(st.st_size) - tailMoov));
        ASSERT_EQ(pread(fd, tail.data(), tail.size(), off_t(tailMoov)), ssize_t(tail.size()));
        close(fd);
        EXPECT_EQ(std::string(tail.begin() + 4, tail.begin() + 8), "moov");
        EXPECT_EQ(Be32(tail, 0), tail.size());
        EXPECT_TRUE(Contains(tail, "co64"));
        EXPECT_FALSE(Contains(tail, "stco"));
        EXPECT_FALSE(Contains(tail, "mvex"));
        ExpectAllPackets(path);
        moovs[fromRecords] = tail;
    }
    if (RecordsHere()) {
        EXPECT_TRUE(moovs[0] == moovs[1]);
    }
}

// A fragmented file that does not add up is left byte for byte as it was, with a line saying why.
TEST(HybridFinish, AFileThatDoesNotAddUpStaysAsItWas) {
    struct Case {
        const char* name;
        void (*spoil)(Bytes&, std::size_t firstMoof);
        const wchar_t* line;
        const wchar_t* recordsLine;  // where the moov is built from records, when another line
        bool records = true;         // the records are kept
    };
    const Case cases[] = {
        {"cut inside a fragment", [](Bytes& b, std::size_t moof) { b.resize(moof + 20); },
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: a top-level box is cut ,the file stays fragmented \n", nullptr},
        {"a trun with too many samples",
         [](Bytes& b, std::size_t moof) {
             b[FindType(b, moof, "trun") + 8] = 0x7F;  // sample count high byte
         },
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: a short trun ,the file stays fragmented \n", nullptr},
        {"a traf box larger than its moof",
         [](Bytes& b, std::size_t moof) {
             b[FindType(b, moof, "traf") - 2] = 0x7F;
         },
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: a moof does not parse ,the file stays fragmented \n", nullptr},
        {"a sample size changed",
         [](Bytes& b, std::size_t moof) {
             b[FindType(b, moof, "trun") + 4 + 4 + 4 + 4 + 4 + 3] ^= 1;  // flags, count, data offset, first size
         },
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: a sample's size differs from its fragment's ,the file stays fragmented \n",
         nullptr},
        {"no fragments", [](Bytes& b, std::size_t moof) { b.resize(moof); },
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: a track's moov holds more samples than its fragments ,the file stays fragmented \n",
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: a track's sample count differs from its fragments' ,the file stays fragmented \n"},
        {"records not all kept", [](Bytes&, std::size_t) {}, nullptr,
         L"MultiStreamFFMuxer::CloseMediaFile hybrid: the samples' records are incomplete ,the file stays fragmented \n",
         false},
    };
    for (const Case& c : cases) {
        for (bool fromRecords : {false, true}) {
            const wchar_t* line = fromRecords && c.recordsLine ? c.recordsLine : c.line;
            if (!line || (fromRecords && !RecordsHere())) continue;
            SCOPED_TRACE(std::string(c.name) + (fromRecords ? " from records" : " from packets"));
            testing_support::TempDir dir;
            const std::string path = dir.File("spoilt.mp4");
            HybridIndex index;
            ASSERT_TRUE(Record(path, index, false, nullptr, fromRecords));
            if (!c.records) index.SetRecords({}, false);
            Bytes bytes = ReadAll(path);
            std::size_t firstMoof = 0;
            for (const auto& b : TopLevel(bytes))
                if (b.first == "moof" && !firstMoof) firstMoof = b.second;
            ASSERT_GT(firstMoof, 0u);
            c.spoil(bytes, firstMoof);
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            }
            testing_support::LogCapture log;
            Finish(path, index);
            EXPECT_TRUE(log.Contains(line));
            EXPECT_TRUE(ReadAll(path) == bytes);
        }
    }
}

}  // namespace
