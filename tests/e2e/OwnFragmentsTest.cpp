// Crash-safe and hybrid MP4/MOV write their fragments with the output's own writer: every file
// must be byte for byte the file FFmpeg's fragmenting muxer writes for the same frames
// (TOVAN_MSFF_FRAGMENTS=ffmpeg leaves the fragments to it), before and after the hybrid close.
// After the close the two files also come from the two ways of building the regular moov: FFmpeg's
// standard muxer fed every packet beside the fragments, and the moov written from the samples
// the output's own fragment writer recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Scenario.h"
#include "TestSupport.h"
#include "Validate.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace e2e;
using testing_support::TempDir;

namespace {

constexpr int64_t kSecond = 10000000;  // host time units

class Environment {
public:
    Environment(const char* mode, const char* fragments) {
        setenv("TOVAN_MSFF_MODE", mode, 1);
        if (fragments)
            setenv("TOVAN_MSFF_FRAGMENTS", fragments, 1);
        else
            unsetenv("TOVAN_MSFF_FRAGMENTS");
    }
    ~Environment() {
        unsetenv("TOVAN_MSFF_MODE");
        unsetenv("TOVAN_MSFF_FRAGMENTS");
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
};

std::vector<HostStream> WithTimesMoved(std::vector<HostStream> streams, std::size_t which, int64_t by) {
    for (HostFrame& f : streams[which].frames) {
        f.pts += by;
        f.dts += by;
        for (ExpectedPacket& p : f.expected) {
            p.pts += by;
            p.dts += by;
        }
    }
    return streams;
}

// Each frame's times moved by its own amount (host units): late or early frames, long gaps.
std::vector<HostStream> WithFrameTimes(std::vector<HostStream> streams, std::size_t which,
                                       const std::function<int64_t(std::size_t)>& by) {
    std::vector<HostFrame>& frames = streams[which].frames;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int64_t shift = by(i);
        frames[i].pts += shift;
        frames[i].dts += shift;
        for (ExpectedPacket& p : frames[i].expected) {
            p.pts += shift;
            p.dts += shift;
        }
    }
    return streams;
}

// HEVC frames in Annex B as a loose writer makes them: zeros before the first code, three-byte
// codes, a zero byte behind the first unit and two at the frame's end.
std::vector<HostStream> LooseHevc() {
    std::vector<HostStream> streams{HevcStream(0, 24), AacStream(1, 48, true)};
    for (HostFrame& f : streams[0].frames) {
        std::vector<std::vector<uint8_t>> units = SplitAnnexB(f.payload);
        if (units.empty()) continue;
        units[0].push_back(0);
        std::vector<uint8_t> payload{0, 0};
        const std::vector<uint8_t> joined = JoinAnnexB(units, true);
        payload.insert(payload.end(), joined.begin(), joined.end());
        payload.push_back(0);
        payload.push_back(0);
        f.payload = payload;
    }
    return streams;
}

struct Case {
    const char* name;
    std::function<std::vector<HostStream>()> streams;
    bool readers;  // also check the file with every outside reader
    // Hands the frames over itself (else Feed): the streams are registered and opened.
    std::function<void(HostMuxer&, std::vector<HostStream>&)> feed = nullptr;
    // Its key-frame intervals outgrow the mode's byte bound: more fragments than key frames.
    bool pastTheByteBound = false;
};

// An encoder restarted at another size after a second: the second half's parameter sets come
// through WriteExtraData after the header and go in band at its first key frame.
void FeedRestart(HostMuxer& host, std::vector<HostStream>& streams) {
    static const EncodedStream second = EncodeVideo("libx264", 160, 96, 25, 25, 0);
    HostStream& first = streams[0];
    host.ExtraData(0, first.extradata);
    int64_t end = 0;
    for (HostFrame& f : first.frames) {
        MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
        first.results.push_back(host.Frame(0, m));
        end = std::max(end, f.pts + 400000);
    }
    HostStream later = H264StreamFrom(second, 0);
    host.ExtraData(0, later.extradata);
    for (HostFrame& f : later.frames) {
        f.pts += end;
        f.dts += end;
        MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
        first.results.push_back(host.Frame(0, m));
    }
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"h264_aac", [] { return std::vector<HostStream>{H264Stream(0, 24), AacStream(1, 48, true)}; }, true},
        {"bframes_many_fragments",
         [] {
             static const EncodedStream video = EncodeVideo("libx264", 640, 360, 25, 125, 2);
             static const EncodedStream audio = EncodeAac(236);
             return std::vector<HostStream>{H264StreamFrom(video, 0), AacStreamFrom(audio, 1, 236)};
         },
         true},
        {"audio_only_second_fragments",
         [] {
             static const EncodedStream audio = EncodeAac(236);
             return std::vector<HostStream>{AacStreamFrom(audio, 0, 236)};
         },
         true},
        {"two_audio_tracks",
         [] {
             static const EncodedStream audio = EncodeAac(120);
             return std::vector<HostStream>{H264Stream(0, 48), AacStreamFrom(audio, 1, 120), AacStreamFrom(audio, 2, 120, true)};
         },
         false},
        {"audio_before_video",
         [] { return WithTimesMoved({H264Stream(0, 48), AacStream(1, 96, false)}, 0, kSecond / 3); }, false},
        {"negative_start",
         [] {
             return WithTimesMoved(WithTimesMoved({H264Stream(0, 48), AacStream(1, 96, false)}, 0, -kSecond / 2), 1,
                                   -kSecond / 2 - 213333);
         },
         false},
        {"h264_new_sets_mid_stream",
         [] {
             static const EncodedStream video = EncodeVideo("libx264", 320, 240, 25, 25, 0);
             return std::vector<HostStream>{H264StreamFrom(video, 0)};
         },
         false, FeedRestart},
        {"hevc_annex_b", [] { return std::vector<HostStream>{HevcStream(0, 24), AacStream(1, 48, true)}; },
         true},
        {"hevc_loose_annex_b", LooseHevc, false},
        // What the regular index of the hybrid close derives from the samples: every picture a
        // sync sample (no stss); HEVC with composition offsets; both tracks starting late (edit
        // lists with an empty edit, durations from time zero); 44.1 kHz audio (other roundings);
        // audio whose times step by less than its durations now and then (the standard muxer
        // keeps them, the fragments move a fragment's first sample); audio hours apart (a media
        // duration past 32 bits); a track that never gets a sample (no trak in the regular moov).
        {"all_key_frames",
         [] {
             static const EncodedStream video = EncodeVideoWith("libx264", 320, 240, 25, 50, 1, "bframes=0");
             return std::vector<HostStream>{H264StreamFrom(video, 0), AacStream(1, 96, false)};
         },
         false},
        {"hevc_bframes",
         [] {
             static const EncodedStream video = EncodeVideoWith("libx265", 320, 240, 25, 50, 25, "bframes=3");
             return std::vector<HostStream>{HevcStreamFrom(video, 0), AacStream(1, 96, false)};
         },
         false},
        {"late_start",
         [] {
             return WithTimesMoved(WithTimesMoved({H264Stream(0, 48), AacStream(1, 96, false)}, 0, 3 * kSecond / 2), 1,
                                   3 * kSecond / 2 + 120000);
         },
         false},
        {"aac_44100",
         [] {
             static const EncodedStream audio = EncodeAac(120, 44100);
             return std::vector<HostStream>{H264Stream(0, 48), AacStreamFrom(audio, 1, 120)};
         },
         false},
        {"audio_jitter",
         [] {
             static const EncodedStream audio = EncodeAac(236);
             return WithFrameTimes({AacStreamFrom(audio, 0, 236)}, 0,
                                   [](std::size_t i) { return i % 7 == 3 ? int64_t(-300) : int64_t(0); });
         },
         false},
        {"audio_track_without_samples",
         [] {
             std::vector<HostStream> streams{H264Stream(0, 48), AacStream(1, 4, false)};
             streams[1].frames.clear();
             return streams;
         },
         false},
        {"audio_hours_apart",
         [] {
             return WithFrameTimes({AacStream(0, 6, false)}, 0,
                                   [](std::size_t i) { return int64_t(i) * 6 * 3600 * kSecond; });
         },
         false},
        // 4 s of 640x360 at about 2.7 Mb/s with B-frames, a key frame every 2 s: each interval
        // (about 680 KB) is cut by its bytes too, mid-interval and by either track's packet.
        {"gops_past_the_byte_bound",
         [] {
             static const EncodedStream video = EncodeVideoWith("libx264", 640, 360, 25, 100, 50, "qp=5:bframes=2");
             static const EncodedStream audio = EncodeAac(188);
             return std::vector<HostStream>{H264StreamFrom(video, 0), AacStreamFrom(audio, 1, 188)};
         },
         true, nullptr, true},
    };
    return cases;
}

struct Container {
    const char* fourcc;
    const char* ext;
};

// The file as a kill leaves it once some fragments are in: everything before the last moof (its
// fragment, the last, in memory still, and no index behind it). Outside readers must read it,
// every frame decoding, and keep some but not all of the frames.
void ExpectKilledFileReads(const TempDir& dir, const std::string& bytes, const Container& container,
                           const std::vector<HostStream>& fed) {
    std::size_t at = 0, lastMoof = 0;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                              uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
        if (size < 8) break;
        if (bytes.compare(at + 4, 4, "moof") == 0) lastMoof = at;
        at += size;
    }
    ASSERT_GT(lastMoof, 0u);
    const std::string path = dir.File(std::string("killed.") + container.ext);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, lastMoof, out), lastMoof);
    std::fclose(out);
    SCOPED_TRACE(path);
    const std::vector<int> counts = FfprobePacketCounts(path, int(fed.size()));
    ASSERT_EQ(counts.size(), fed.size());
    for (std::size_t i = 0; i < fed.size(); ++i) {
        EXPECT_GT(counts[i], 0) << "stream " << i;
        EXPECT_LT(counts[i], int(fed[i].frames.size())) << "stream " << i;
    }
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
    EXPECT_TRUE(GstreamerPlays(path, false, false));
    int status = -1;
    const std::string json = RunCommand("mkvmerge -J '" + path + "'", &status);
    EXPECT_EQ(status, 0) << json;
}

std::string Write(const TempDir& dir, const Case& c, const Container& container, const char* mode,
                  const char* fragments, std::vector<HostStream>* fed) {
    Environment env(mode, fragments);
    std::vector<HostStream> streams = c.streams();
    HostMuxer host;
    const std::string path =
        dir.File(std::string(c.name) + "-" + mode + (fragments ? "-ffmpeg." : "-own.") + container.ext);
    if (c.feed) {
        for (HostStream& s : streams) {
            auto param = s.kind == STREAM_TYPE_VIDEO
                             ? testing_support::VideoParams(FourCC(s.fourcc.c_str()), s.width, s.height, s.fps, s.bitrate)
                             : testing_support::AudioParams(FourCC(s.fourcc.c_str()), 48000, 2, s.bitrate);
            EXPECT_EQ(host.Add(s.kind, s.outIndex, *param), 1);
        }
        EXPECT_EQ(host.Open(container.fourcc, path), 1);
        c.feed(host, streams);
        host.Close();
    } else {
        Feed(host, streams, container.fourcc, path, 0);
    }
    for (const HostStream& s : streams)
        for (int result : s.results) EXPECT_GT(result, 0) << c.name << " stream " << s.outIndex;
    if (fed) *fed = streams;
    return path;
}

}  // namespace

// The table: every case, MP4 and MOV, crash-safe and hybrid. On libavformat 59 (FFmpeg 5.1),
// whose rules the writer follows, the bytes are the same; another libavformat keeps its own
// muxer's fragments, so the two files are the same there too.
TEST(OwnFragments, EveryCaseIsTheFileFFmpegsMuxerWrites) {
    const Container containers[] = {{"MSP4", "mp4"}, {"MSOV", "mov"}};
    for (const Case& c : Cases()) {
        for (const Container& container : containers) {
            for (const char* mode : {"crash-safe", "hybrid"}) {
                SCOPED_TRACE(std::string(c.name) + " " + container.ext + " " + mode);
                TempDir dir;
                const std::string theirs = Slurp(Write(dir, c, container, mode, "ffmpeg", nullptr));
                std::vector<HostStream> fed;
                const std::string path = Write(dir, c, container, mode, nullptr, &fed);
                const std::string ours = Slurp(path);
                ASSERT_GT(theirs.size(), 1000u);
                ASSERT_EQ(ours.size(), theirs.size());
                std::size_t first = 0;
                while (first < ours.size() && ours[first] == theirs[first]) ++first;
                EXPECT_EQ(first, ours.size()) << "first differing byte at " << first;
                if (c.readers && std::string(mode) == "crash-safe") ExpectFile(path, container.fourcc, fed);
                if (c.pastTheByteBound && std::string(mode) == "crash-safe") {
                    const std::vector<std::string> boxes = TopLevelBoxes(ours);
                    const auto keys = std::count_if(fed[0].frames.begin(), fed[0].frames.end(),
                                                    [](const HostFrame& f) { return f.key; });
                    EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), keys + 1);
                    ExpectKilledFileReads(dir, ours, container, fed);
                } else if (c.pastTheByteBound) {  // the hybrid close made those fragments a regular file
                    const std::vector<std::string> boxes = TopLevelBoxes(ours);
                    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
                    ExpectFile(path, container.fourcc, fed);
                }
            }
        }
    }
}

// A recording of several fragments: a moof before each mdat, its sequence numbers from 1 in order,
// and nothing after the last box.
TEST(OwnFragments, SequenceNumbersRunFromOne) {
    TempDir dir;
    std::vector<HostStream> fed;
    const Case& c = Cases()[1];
    const std::string bytes = Slurp(Write(dir, c, {"MSP4", "mp4"}, "crash-safe", nullptr, &fed));
    std::size_t at = 0;
    uint32_t expected = 1;
    int moofs = 0;
    auto be32 = [&](std::size_t p) {
        return uint32_t(uint8_t(bytes[p])) << 24 | uint32_t(uint8_t(bytes[p + 1])) << 16 |
               uint32_t(uint8_t(bytes[p + 2])) << 8 | uint32_t(uint8_t(bytes[p + 3]));
    };
    while (at + 8 <= bytes.size()) {
        const uint32_t size = be32(at);
        ASSERT_GE(size, 8u);
        if (bytes.compare(at + 4, 4, "moof") == 0) {
            ASSERT_EQ(bytes.compare(at + 12, 4, "mfhd"), 0);
            EXPECT_EQ(be32(at + 20), expected++);
            EXPECT_EQ(bytes.compare(at + size + 4, 4, "mdat"), 0);
            ++moofs;
        }
        at += size;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_GE(moofs, 10);
}
