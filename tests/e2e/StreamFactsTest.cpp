// Facts of a stream are decided once, per stream: the form of its payload (Annex B or behind
// 4-byte lengths) and the source of its configuration record. Each case hands the plug-in real
// encoder output, reads the file back with libavformat and ffprobe, and compares every packet
// with what the container must hold.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr AVRational kHost{1, 10000000};
constexpr int64_t kMiB = int64_t(1) << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

int64_t HeapInUse() { return int64_t(mallinfo2().uordblks) + int64_t(mallinfo2().hblkhd); }

int DecodedFrames(const std::string& path) {
    return std::atoi(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                "-of csv=p=0 '" + path + "'").c_str());
}

const EncodedStream& X264() {
    static const EncodedStream encoded = EncodeVideo("libx264", 320, 240, 25, 48, 0);
    return encoded;
}
// Small pictures: P frames of a few dozen bytes, which a crafted unit can pad to any size.
const EncodedStream& X264Small() {
    static const EncodedStream encoded = EncodeVideo("libx264", 64, 48, 25, 48, 0);
    return encoded;
}
const EncodedStream& X265() {
    static const EncodedStream encoded = EncodeVideo("libx265", 320, 240, 25, 24, 0);
    return encoded;
}

// A video stream whose frames are made from the encoder's units by make (Annex B or lengths),
// expected in the file behind 4-byte lengths.
template <typename Make>
HostStream VideoOf(const EncodedStream& enc, const char* fourcc, const char* codec, Make make) {
    HostStream s;
    s.kind = STREAM_TYPE_VIDEO;
    s.fourcc = fourcc;
    s.codec = codec;
    for (std::size_t i = 0; i < enc.packets.size(); ++i) {
        const EncodedPacket& p = enc.packets[i];
        HostFrame f;
        f.pts = av_rescale_q(p.pts, AVRational{enc.timeBaseNum, enc.timeBaseDen}, kHost);
        f.dts = av_rescale_q(p.dts, AVRational{enc.timeBaseNum, enc.timeBaseDen}, kHost);
        f.key = p.key;
        std::vector<Bytes> units = SplitAnnexB(p.data);
        ExpectedPacket e;
        e.pts = f.pts;
        e.dts = f.dts;
        f.payload = make(i, units);
        e.data = JoinLengthPrefixed(units);
        f.expected.push_back(e);
        s.frames.push_back(std::move(f));
    }
    return s;
}

int CountDiffering(const ReadFile& file, int stream, const HostStream& s) {
    std::vector<ReadPacket> read = file.PacketsOf(stream);
    int differing = int(s.frames.size()) - int(read.size());
    for (std::size_t k = 0; k < std::min(read.size(), s.frames.size()); ++k)
        differing += read[k].data != s.frames[k].expected[0].data;
    return differing;
}

// A user-data SEI (payload type 5) of n payload bytes: 06 05 n uuid.. data.. 80, n + 4 bytes.
Bytes Sei(std::size_t n) {
    Bytes unit{0x06, 0x05, uint8_t(n)};
    for (std::size_t i = 0; i < n; ++i) unit.push_back(0x41);
    unit.push_back(0x80);
    return unit;
}

}  // namespace

// --- The payload's form is decided once per stream --------------------------------------------

// A held H.264 frame whose first unit is one byte long: held, it is kept behind lengths, and the
// drain writes it as it was kept (00 00 00 01 is then a length, not a start code). Held frames
// and frames written at once come out alike.
TEST(PayloadForm, HeldFrameWithAOneByteFirstUnitIsWrittenOnce) {
    const EncodedStream& enc = X264();
    for (const char* container : {"MSP4", "MSKV"}) {
        SCOPED_TRACE(container);
        HostStream video = VideoOf(enc, "H264", "h264", [](std::size_t, std::vector<Bytes>& units) {
            units.insert(units.begin(), Bytes{0x0C});  // a one-byte unit (filler data, no payload)
            return JoinAnnexB(units);
        });
        video.extradata = HostExtraData(enc.extradata);
        TempDir dir;
        const std::string path = dir.File(std::string("one.") + (container[2] == 'K' ? "mkv" : "mp4"));
        std::vector<HostStream> streams{video};
        HostMuxer host;
        Feed(host, streams, container, path, 10);  // the first 10 frames are held
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        const int bad = CountDiffering(file, 0, video);
        std::printf("figure: one-byte first unit, %s: %d of %zu frames differ\n", container, bad, video.frames.size());
        EXPECT_EQ(bad, 0);
    }
}

// Annex B frames whose first start code is three bytes long and whose size matches what the
// four bytes 00 00 01 xx would announce as a length: the stream is Annex B from its first frame
// on, so every one is rewritten.
TEST(PayloadForm, AnnexBThatAlsoReadsAsLengthsIsRewritten) {
    const EncodedStream& enc = X264Small();
    struct Row {
        const char* name;
        bool accessUnitDelimiter;
    };
    for (const Row& row : {Row{"SEI first", false}, Row{"AUD first", true}}) {
        for (const char* container : {"MSP4", "MSKV"}) {
            SCOPED_TRACE(std::string(row.name) + " " + container);
            int crafted = 0;
            HostStream video = VideoOf(enc, "H264", "h264", [&](std::size_t i, std::vector<Bytes>& units) {
                std::size_t rest = 0;
                for (const Bytes& u : units) rest += u.size() + 4;
                // 00 00 01 06 reads as 262 (AUD first: 00 00 01 09 as 265): the frame is made
                // exactly that long plus the four bytes.
                const std::size_t target = row.accessUnitDelimiter ? 265 + 4 : 262 + 4;
                const std::size_t fixed = 3 + (row.accessUnitDelimiter ? 2 + 4 : 0) + 4;  // codes and AUD
                if (i == 0 || rest + fixed + 4 > target) return JoinAnnexB(units);
                const std::size_t payload = target - fixed - rest;
                units.insert(units.begin(), Sei(payload));
                if (row.accessUnitDelimiter) units.insert(units.begin(), Bytes{0x09, 0x30});  // P picture
                Bytes frame = JoinAnnexB(units, false);
                frame.erase(frame.begin());  // the first start code becomes 00 00 01
                if (frame.size() == target) ++crafted;
                return frame;
            });
            video.extradata = HostExtraData(enc.extradata);
            TempDir dir;
            const std::string path = dir.File(std::string("amb.") + (container[2] == 'K' ? "mkv" : "mp4"));
            std::vector<HostStream> streams{video};
            HostMuxer host;
            Feed(host, streams, container, path, 0);
            ReadFile file = ReadBack(path);
            ASSERT_TRUE(file.ok);
            const int bad = CountDiffering(file, 0, video);
            std::printf("figure: %s, %s: %d crafted frames, %d stored wrong\n", row.name, container, crafted, bad);
            EXPECT_GT(crafted, 10);
            EXPECT_EQ(bad, 0);
            EXPECT_EQ(FfmpegDecodeErrors(path), "");
        }
    }
}

// HEVC already behind 4-byte lengths is written as it is, with the stream's parameter sets
// stored in either layout (units behind little-endian lengths, or an hvcC record), into MP4 and
// Matroska; every frame decodes.
TEST(PayloadForm, HevcBehindLengthsIsWrittenAsItIs) {
    const EncodedStream& enc = X265();
    ASSERT_FALSE(enc.packets.empty());
    // The hvcC record FFmpeg's own MP4 muxer makes from the encoder's Annex B header.
    Bytes hvcc;
    {
        TempDir dir;
        HostStream annexB = VideoOf(enc, "HEVC", "hevc", [](std::size_t, std::vector<Bytes>& units) {
            return JoinAnnexB(units);
        });
        annexB.extradata = HostExtraData(enc.extradata);
        std::vector<HostStream> streams{annexB};
        HostMuxer host;
        Feed(host, streams, "MSP4", dir.File("ref.mp4"), 0);
        ReadFile ref = ReadBack(dir.File("ref.mp4"));
        ASSERT_TRUE(ref.ok);
        hvcc = ref.streams[0].extradata;
        ASSERT_GT(hvcc.size(), 23u);
        ASSERT_EQ(hvcc[0], 1);
    }
    struct Row {
        const char* name;
        Bytes extradata;
    };
    Bytes skippedThenRecord{0, 0, 0, 0};
    skippedThenRecord.insert(skippedThenRecord.end(), hvcc.begin(), hvcc.end());
    const std::vector<Row> rows = {{"stored as units behind lengths", HostExtraData(enc.extradata)},
                                   {"stored as an hvcC record", hvcc},
                                   {"stored as four skipped bytes and an hvcC record", skippedThenRecord}};
    for (const Row& row : rows) {
        for (const char* container : {"MSP4", "MSKV"}) {
            SCOPED_TRACE(std::string(row.name) + " " + container);
            HostStream video = VideoOf(enc, "HEVC", "hevc", [](std::size_t, std::vector<Bytes>& units) {
                return JoinLengthPrefixed(units);
            });
            video.extradata = row.extradata;
            TempDir dir;
            const std::string path = dir.File(std::string("hevc.") + (container[2] == 'K' ? "mkv" : "mp4"));
            std::vector<HostStream> streams{video};
            HostMuxer host;
            Feed(host, streams, container, path, 0);
            ReadFile file = ReadBack(path);
            ASSERT_TRUE(file.ok);
            const int bad = CountDiffering(file, 0, video);
            const int decoded = DecodedFrames(path);
            int taken = 0;
            for (int r : streams[0].results) taken += r > 0;
            std::printf("figure: HEVC behind lengths, %s, %s: %d of %zu stored wrong, %d decode, %zu packets\n",
                        row.name, container, bad, video.frames.size(), decoded, file.PacketsOf(0).size());
            EXPECT_EQ(bad, 0);
            EXPECT_EQ(decoded, int(video.frames.size()));
            EXPECT_EQ(taken, int(video.frames.size()));
            EXPECT_EQ(FfmpegDecodeErrors(path), "");
        }
    }
}

// Behind lengths with nothing stored: the record comes from the first key frame's parameter
// sets, read from the frame in the stream's own form. H.264 and HEVC; Matroska, which keeps
// the in-band copies in every FFmpeg (MP4's 'hvc1' leaves them out in newer ones).
TEST(PayloadForm, BehindLengthsWithTheRecordInTheKeyFrames) {
    struct Row {
        const char* codec;
        const char* fourcc;
        const EncodedStream& enc;
    };
    for (const Row& row : {Row{"h264", "H264", X264()}, Row{"hevc", "HEVC", X265()}}) {
        SCOPED_TRACE(row.codec);
        std::vector<Bytes> sets = SplitAnnexB(row.enc.extradata);
        HostStream video = VideoOf(row.enc, row.fourcc, row.codec, [&](std::size_t i, std::vector<Bytes>& units) {
            if (row.enc.packets[i].key) units.insert(units.begin(), sets.begin(), sets.end());
            return JoinLengthPrefixed(units);
        });
        TempDir dir;
        const std::string path = dir.File("inband.mkv");
        std::vector<HostStream> streams{video};
        HostMuxer host;
        Feed(host, streams, "MSKV", path, -1);  // no extradata at all
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        ASSERT_EQ(file.streams.size(), 1u) << "the stream got its record";
        EXPECT_EQ(CountDiffering(file, 0, video), 0);
        EXPECT_EQ(DecodedFrames(path), int(video.frames.size()));
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
    }
}

// HEVC in Annex B with its parameter sets stored as an hvcC record: the frames are still
// converted (the record's layout says nothing about the frames').
TEST(PayloadForm, HevcAnnexBWithAnHvcCRecordIsConverted) {
    const EncodedStream& enc = X265();
    Bytes hvcc;
    {
        TempDir dir;
        HostStream annexB = VideoOf(enc, "HEVC", "hevc", [](std::size_t, std::vector<Bytes>& u) { return JoinAnnexB(u); });
        annexB.extradata = HostExtraData(enc.extradata);
        std::vector<HostStream> streams{annexB};
        HostMuxer host;
        Feed(host, streams, "MSP4", dir.File("ref.mp4"), 0);
        hvcc = ReadBack(dir.File("ref.mp4")).streams.at(0).extradata;
    }
    for (const char* container : {"MSP4", "MSKV"}) {
        SCOPED_TRACE(container);
        HostStream video = VideoOf(enc, "HEVC", "hevc", [](std::size_t, std::vector<Bytes>& u) { return JoinAnnexB(u); });
        video.extradata = hvcc;
        TempDir dir;
        const std::string path = dir.File(std::string("hevc.") + (container[2] == 'K' ? "mkv" : "mp4"));
        std::vector<HostStream> streams{video};
        HostMuxer host;
        Feed(host, streams, container, path, 0);
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        const int bad = CountDiffering(file, 0, video);
        std::printf("figure: HEVC Annex B with hvcC, %s: %d stored wrong, %d decode\n", container, bad, DecodedFrames(path));
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(DecodedFrames(path), int(video.frames.size()));
    }
}

// --- One record source per stream -------------------------------------------------------------

// Extradata that holds an SPS but no PPS, the same bytes for two H.264 streams whose key frames
// carry their SPS and PPS: both streams get the same record, made from the key frame's sets.
TEST(RecordSource, SpsOnlyExtraDataGivesEveryStreamTheSameRecord) {
    const EncodedStream& enc = X264();
    std::vector<Bytes> sets = SplitAnnexB(enc.extradata);
    Bytes spsOnly;
    for (const Bytes& u : sets)
        if ((u[0] & 0x1F) == 7) spsOnly = HostExtraData(JoinAnnexB({u}));
    ASSERT_FALSE(spsOnly.empty());
    auto inBand = [&](std::size_t i, std::vector<Bytes>& units) {
        if (enc.packets[i].key) units.insert(units.begin(), sets.begin(), sets.end());
        return JoinAnnexB(units);
    };
    for (const char* container : {"MSP4", "MSKV"}) {
        SCOPED_TRACE(container);
        HostStream first = VideoOf(enc, "H264", "h264", inBand);
        HostStream second = VideoOf(enc, "H264", "h264", inBand);
        first.outIndex = 0;
        second.outIndex = 1;
        first.extradata = second.extradata = spsOnly;
        TempDir dir;
        const std::string path = dir.File(std::string("sps.") + (container[2] == 'K' ? "mkv" : "mp4"));
        std::vector<HostStream> streams{first, second};
        HostMuxer host;
        Feed(host, streams, container, path, 0);
        ReadFile file = ReadBack(path);
        ASSERT_TRUE(file.ok);
        ASSERT_EQ(file.streams.size(), 2u);
        const Bytes& a = file.streams[0].extradata;
        const Bytes& b = file.streams[1].extradata;
        // The PPS count of an avcC: the byte after the SPS list.
        auto ppsCount = [](const Bytes& r) {
            if (r.size() < 8) return -1;
            std::size_t pos = 6;
            for (int i = 0; i < (r[5] & 0x1F); ++i) pos += 2 + (std::size_t(r[pos]) << 8 | r[pos + 1]);
            return pos < r.size() ? int(r[pos]) : -1;
        };
        std::printf("figure: SPS-only extradata, %s: records %s, PPS %d and %d\n", container,
                    a == b ? "equal" : "differ", ppsCount(a), ppsCount(b));
        EXPECT_EQ(a, b);
        EXPECT_EQ(ppsCount(a), 1);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
    }
}

// --- The holding cap counts what holding costs ------------------------------------------------

// 200,000 audio frames of 8 bytes (and as many empty ones) held behind a video stream that never
// gets a record: memory stays within the 64 MiB cap, and nothing that returned 0 is held (the
// video stream is dropped at the close and the audio drained).
TEST(HoldingCost, TinyFramesAreBoundedByTheirRealCost) {
    TempDir dir;
    LogCapture log;
    const std::string path = dir.File("tiny.mkv");
    const int64_t before = ResidentBytes();
    int64_t peak = before;
    int zeroTaken = 0, taken = 0;
    {
        HostMuxer host;
        auto v = testing_support::VideoParams(FourCC("H264"), 320, 240, 25, 1000000);
        auto a = testing_support::AudioParams(FourCC("AC3 "), 48000, 2, 192000);
        host.Add(STREAM_TYPE_VIDEO, 0, *v);
        host.Add(STREAM_TYPE_AUDIO, 1, *a);
        ASSERT_EQ(host.Open("MSKV", path), 1);
        Bytes eight(8, 0x0B);
        for (int i = 0; i < 200000; ++i) {
            MEDIA_FRAME m;
            std::memset(&m, 0, sizeof(m));
            m.llPts = m.llDts = i;  // 100 ns apart: the time cap is far away
            m.pAudioData = eight.data();
            m.nAudioSize = 8;
            m.nDuration = 1;
            if (host.Frame(1, m) > 0) ++taken;
            m.nAudioSize = 0;
            zeroTaken += host.Frame(1, m) != 0;
            if (i % 4096 == 0) peak = std::max(peak, ResidentBytes());
        }
        peak = std::max(peak, ResidentBytes());
    }
    const int64_t growth = peak - before;
    int heldAtDrain = -1;
    for (const std::wstring& l : log.Lines())
        if (l.find(L"Write Buffer Audio Data ,FrameNum =") != std::wstring::npos)
            heldAtDrain = std::wcstol(l.c_str() + l.find(L"FrameNum =") + 10, nullptr, 10);
    std::printf("figure: 200,000 held 8-byte frames: %lld MiB resident growth, %d frames drained, %d taken\n",
                (long long)(growth / kMiB), heldAtDrain, taken);
    EXPECT_EQ(zeroTaken, 0);
    EXPECT_LT(growth, 64 * kMiB + (kSanitized ? 192 : 32) * kMiB);
    EXPECT_EQ(heldAtDrain, taken) << "only frames that were taken are held";
}

// --- A stream added after the open ------------------------------------------------------------

// AddStreamInfo after InitMediaFile is refused with 0 and one line; the streams of the open are
// written as if it had never come.
TEST(LateStream, AddedAfterTheOpenIsRefusedAndBlocksNothing) {
    TempDir dir;
    LogCapture log;
    const std::string path = dir.File("late.mkv");
    HostStream audio = AacStream(0, 48, false);
    int added = -1;
    {
        HostMuxer host;
        auto a = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
        ASSERT_EQ(host.Add(STREAM_TYPE_AUDIO, 0, *a), 1);
        ASSERT_EQ(host.Open("MSKV", path), 1);
        auto v = testing_support::VideoParams(FourCC("H264"), 320, 240, 25, 1000000);
        added = host.Add(STREAM_TYPE_VIDEO, 1, *v);
        for (HostFrame& f : audio.frames) {
            MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_AUDIO);
            host.Frame(0, m);
        }
        std::printf("figure: late AddStreamInfo returned %d; audio written before the close: %s\n", added,
                    log.ContainsPrefix(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Write Header") ? "yes" : "no");
        EXPECT_TRUE(log.ContainsPrefix(L" MultiStreamFFMuxer::WriteEncodePacket Get Encoder Write Header"))
            << "the audio is not held for the late stream";
    }
    EXPECT_EQ(added, 0);
    EXPECT_TRUE(log.Contains(
        L"MultiStreamFFMuxer::AddEncodeStreamInfo stream added after InitMediaFile refused ,outStreamIndex =1 \n"));
    EXPECT_FALSE(log.ContainsPrefix(L"MultiStreamFFMuxer::WriteEncodePacket stream dropped"));
    ReadFile file = ReadBack(path);
    ASSERT_TRUE(file.ok);
    ASSERT_EQ(file.streams.size(), 1u);
    EXPECT_EQ(file.PacketsOf(0).size(), audio.frames.size());
}

// --- What a stream costs ----------------------------------------------------------------------

// A registered stream keeps what the muxer uses of the host's EncodeParam, not the whole 72,656
// bytes; a held stream (one tiny frame) costs at most 8 KB of its own.
TEST(StreamCost, RegisteredAndHeldStreamsStayUnderEightKilobytes) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps no mallinfo";
    TempDir dir;
    const int muxers = 200;
    std::vector<std::unique_ptr<HostMuxer>> hosts;
    auto v = testing_support::VideoParams(FourCC("H264"), 160, 120, 25, 1000000);
    auto a = testing_support::AudioParams(FourCC("AAC "), 48000, 2, 128000);
    auto t = testing_support::SubtitleParams(FourCC("SRT "));
    for (int i = 0; i < muxers; ++i) hosts.push_back(std::make_unique<HostMuxer>());
    const int64_t start = HeapInUse();
    for (auto& host : hosts) {
        host->Add(STREAM_TYPE_VIDEO, 0, *v);
        host->Add(STREAM_TYPE_AUDIO, 1, *a);
        host->Add(STREAM_TYPE_SUBPIC_INTERNAL, 2, *t);
    }
    const int64_t registered = (HeapInUse() - start) / (muxers * 3);
    for (int i = 0; i < muxers; ++i) ASSERT_EQ(hosts[std::size_t(i)]->Open("MSKV", dir.File(std::to_string(i) + ".mkv")), 1);
    const int64_t opened = HeapInUse();
    Bytes payload(100, 0x41);
    payload[0] = payload[1] = payload[2] = 0;
    payload[3] = 1;
    for (auto& host : hosts) {
        for (AV_STREAM_TYPE kind : {STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO, STREAM_TYPE_SUBPIC_INTERNAL}) {
            HostFrame f;
            f.payload = payload;
            MEDIA_FRAME m = ToMediaFrame(f, kind);
            EXPECT_EQ(host->Frame(kind == STREAM_TYPE_VIDEO ? 0 : kind == STREAM_TYPE_AUDIO ? 1 : 2, m), 100);
        }
    }
    const int64_t held = (HeapInUse() - opened) / (muxers * 3);
    std::printf("figure: per registered stream %lld bytes, per held stream %lld bytes more\n", (long long)registered,
                (long long)held);
    EXPECT_LE(registered, 8 * 1024);
    EXPECT_LE(held, 8 * 1024);
    hosts.clear();
}
