// Golden files: fixed synthetic packets through the plug-in, and the md5 of what comes out.
//
// MOV, MP4, ASS, SSA and SRT come out byte-identical from run to run, so each case pins the md5
// of the whole file. Matroska writes random segment and track UIDs, so its case pins an md5 over
// what a reader gets (streams with their codec, time base and extradata; then every packet with
// its stream, times, flags and bytes). The values hold for the libavformat major version below;
// other versions write other bytes (the muxer's name and version are in the file), so the test
// skips there. Set MSFF_GOLDEN_PRINT=1 to print the values of this build.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/md5.h>
}

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Scenario.h"
#include "TestSupport.h"
#include "Validate.h"

namespace {

using namespace e2e;

constexpr int kGoldenLavfMajor = 59;

std::string Md5Hex(const std::vector<uint8_t>& bytes) {
    uint8_t digest[16];
    av_md5_sum(digest, bytes.data(), int(bytes.size()));
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

void Append(std::vector<uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// An md5 over what a reader gets from the file, leaving out what the muxer randomises.
std::string ReadBackMd5(const std::string& path) {
    ReadFile file = ReadBack(path);
    if (!file.ok) return "unreadable";
    std::vector<uint8_t> digestInput;
    for (const ReadStream& s : file.streams) {
        Append(digestInput, s.codec + "|" + std::to_string(s.timeBaseNum) + "/" + std::to_string(s.timeBaseDen) + "|" +
                                s.language + "|");
        digestInput.insert(digestInput.end(), s.extradata.begin(), s.extradata.end());
        Append(digestInput, "\n");
    }
    for (const ReadPacket& p : file.packets) {
        Append(digestInput, std::to_string(p.stream) + "," + std::to_string(p.pts) + "," + std::to_string(p.dts) + "," +
                                (p.key ? "K" : "_") + "," + std::to_string(p.data.size()) + ",");
        digestInput.insert(digestInput.end(), p.data.begin(), p.data.end());
        Append(digestInput, "\n");
    }
    return Md5Hex(digestInput);
}

// The units of a 64x48 High-profile stream: its parameter sets, and slice-like payloads whose
// bytes are fixed patterns (the container layer never decodes them).
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x44, 0x7b, 0x01, 0x10, 0x00, 0x00,
                                   0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x22, 0x59, 0x60};
const std::vector<uint8_t> kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

std::vector<uint8_t> LengthPrefixedLE(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        uint32_t n = uint32_t(u.size());
        out.insert(out.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

HostStream GoldenVideo(int outIndex) {
    HostStream s;
    s.kind = STREAM_TYPE_VIDEO;
    s.fourcc = "H264";
    s.codec = "h264";
    s.outIndex = outIndex;
    s.width = 64;
    s.height = 48;
    s.fps = 25;
    s.bitrate = 200000;
    s.extradata = LengthPrefixedLE({kSps, kPps});
    for (int i = 0; i < 10; ++i) {
        HostFrame f;
        f.key = i % 5 == 0;
        f.pts = f.dts = int64_t(i) * 400000;  // 25 fps in 100 ns
        std::vector<uint8_t> slice = {uint8_t(f.key ? 0x65 : 0x41), 0x88, uint8_t(0x80 | i)};
        for (int k = 0; k < 40 + 7 * i; ++k) slice.push_back(uint8_t(k * 31 + i));
        f.payload = {0, 0, 0, 1};
        f.payload.insert(f.payload.end(), slice.begin(), slice.end());
        s.frames.push_back(std::move(f));
    }
    return s;
}

HostStream GoldenAudio(int outIndex) {
    HostStream s;
    s.kind = STREAM_TYPE_AUDIO;
    s.fourcc = "AAC ";
    s.codec = "aac";
    s.outIndex = outIndex;
    s.bitrate = 128000;
    s.language = L"eng";
    s.extradata = {0, 0, 0, 0, 0x11, 0x90};  // four skipped bytes, then AAC LC 48 kHz stereo
    for (int i = 0; i < 18; ++i) {
        HostFrame f;
        f.key = true;
        f.pts = f.dts = int64_t(i) * 213333;  // 1024 samples at 48 kHz
        f.duration = 213333;
        f.payload.assign(std::size_t(60 + 3 * i), uint8_t(0x21 + i));
        s.frames.push_back(std::move(f));
    }
    return s;
}

HostStream GoldenSubtitles(const char* fourcc, int outIndex, const std::vector<std::string>& cues) {
    HostStream s;
    s.kind = STREAM_TYPE_SUBPIC_INTERNAL;
    s.fourcc = fourcc;
    s.outIndex = outIndex;
    s.language = L"eng";
    for (std::size_t i = 0; i < cues.size(); ++i) {
        HostFrame f;
        f.key = true;
        f.pts = f.dts = int64_t(i) * 1500000 + 500000;
        f.durationMs = 120;
        f.payload.assign(cues[i].begin(), cues[i].end());
        s.frames.push_back(std::move(f));
    }
    return s;
}

std::vector<uint8_t> MovText(const std::string& text) {
    // Reserved first: g++ 12's -Warray-bounds misreads an insert behind a two-byte list (Release).
    std::vector<uint8_t> out;
    out.reserve(2 + text.size());
    out.push_back(uint8_t(text.size() >> 8));
    out.push_back(uint8_t(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct GoldenCase {
    const char* name;
    const char* container;
    const char* extension;
    bool wholeFile;         // md5 of the file; otherwise of the read-back
    const char* md5;
    std::vector<HostStream> (*streams)();
};

std::vector<HostStream> AvWithMovText() {
    return {GoldenVideo(0), GoldenAudio(1),
            GoldenSubtitles("MTEX", 2, {AsString(MovText("First cue")), AsString(MovText("Second cue"))})};
}
std::vector<HostStream> AvWithAss() {
    return {GoldenVideo(0), GoldenAudio(1),
            GoldenSubtitles("ASS ", 2, {"0,0,Default,,0,0,0,,First cue", "1,0,Default,,0,0,0,,Second cue"})};
}
std::vector<HostStream> AssOnly() {
    return {GoldenSubtitles("ASS ", 0, {"0,0,Default,,0,0,0,,First cue", "1,0,Default,,0,0,0,,Second cue"})};
}
std::vector<HostStream> SrtOnly() { return {GoldenSubtitles("SRT ", 0, {"First cue", "Second cue"})}; }

const GoldenCase kCases[] = {
    {"mov", "MSOV", "mov", true, "aee50e685d95cbf248cd1d291fec7e03", AvWithMovText},
    {"mp4", "MSP4", "mp4", true, "cdf480313d2ebbe584f62f1eb9b48a19", AvWithMovText},
    {"mkv", "MSKV", "mkv", false, "dd05d468c55e786f3ab9fcf20f1c52dc", AvWithAss},
    {"ass", "ASS ", "ass", true, "e3ec0e1db9b06ecc51e6f9d9d175b5b1", AssOnly},
    {"ssa", "SSA ", "ssa", true, "e3ec0e1db9b06ecc51e6f9d9d175b5b1", AssOnly},
    {"srt", "SRT ", "srt", true, "866e49b3bc90c82c4ec3867442df0277", SrtOnly},
};

TEST(GoldenFiles, BitExactPerContainer) {
    if (LIBAVFORMAT_VERSION_MAJOR != kGoldenLavfMajor)
        GTEST_SKIP() << "golden values are for libavformat " << kGoldenLavfMajor << ".x";
    const bool print = std::getenv("MSFF_GOLDEN_PRINT") != nullptr;
    testing_support::TempDir dir;
    for (const GoldenCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<HostStream> streams = c.streams();
        std::string path = dir.File(std::string("golden.") + c.extension);
        {
            HostMuxer host;
            Feed(host, streams, c.container, path, 0);
        }
        std::string md5 = c.wholeFile ? Md5Hex([&] {
            std::string bytes = Slurp(path);
            return std::vector<uint8_t>(bytes.begin(), bytes.end());
        }())
                                      : ReadBackMd5(path);
        if (print) std::printf("golden %s %s\n", c.name, md5.c_str());
        EXPECT_EQ(md5, c.md5);
        // The same packets again: the file must not change from run to run.
        std::vector<HostStream> again = c.streams();
        std::string second = dir.File(std::string("again.") + c.extension);
        {
            HostMuxer host;
            Feed(host, again, c.container, second, 0);
        }
        if (c.wholeFile) {
            EXPECT_EQ(Slurp(path), Slurp(second));
        } else {
            EXPECT_EQ(ReadBackMd5(second), md5);
        }
    }
}

}  // namespace
