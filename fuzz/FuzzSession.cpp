// A whole host session decided by the input: streams of every kind and FourCC, an open into a
// temporary folder for any container, extradata, frames of every kind with any sizes, times and
// flags, and always a close at the end. Nothing may crash or leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "plugin/MultiStreamFFInterface.h"

namespace {

// Turns the fuzzer's bytes into choices, read front to back through m_pos. Once the bytes run out,
// Byte yields 0 and Bytes a short or empty vector, so a step that began with input left can finish
// on defined values. The same input gives the same session again.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t Word() { return uint32_t(Byte()) << 8 | Byte(); }
    uint64_t Wide() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
        return value;
    }
    // Host times over the whole 64-bit range: mostly the ordinary ones around zero, then the
    // edges of the range and anything at all.
    int64_t Time() {
        static const int64_t kEdges[] = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, INT64_MAX / 2, INT64_MIN / 2,
                                         -1, 0, 1, int64_t(1) << 62, -(int64_t(1) << 62)};
        // Six of the eight cases take the default, which runs from -100000 (Word 0, 10 ms before
        // zero in 100-ns units) to 655250000 (Word 65535, about 65.5 s).
        switch (Byte() % 8) {
        case 0: return kEdges[Byte() % (sizeof(kEdges) / sizeof(kEdges[0]))];
        case 1: return int64_t(Wide());
        default: return int64_t(Word()) * 10000 - 100000;
        }
    }
    // A 32-bit duration: ordinary ones, or any value, negative and extreme included.
    int Duration(int unit) {
        // Eight bytes are consumed, but only the last four survive the cut to 32 bits.
        if (Byte() % 4 == 0) return int(uint32_t(Wide()));
        return int(Word()) * unit;
    }
    // Up to n bytes of the input itself.
    std::vector<uint8_t> Bytes(std::size_t n) {
        // m_pos stops at m_size, so the subtraction cannot wrap: with 10 bytes left, a request for
        // 600 takes 10.
        std::size_t take = std::min(n, m_size - std::min(m_pos, m_size));
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + take);
        m_pos += take;
        return out;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// The session code indexes these tables with literal moduli (10, 4, 5, 8 and 10, in this order),
// so a table that changes length needs its modulus changed too.
const char* const kVideo[] = {"H264", "h264", "HEVC", "MP4V", "apch", "ap4h", "AVHD", "VA1 ", "AV1 ", "zzzz"};
const char* const kAudio[] = {"AAC ", "AC3 ", "KAAC", "zzzz"};
const char* const kSubtitles[] = {"SRT ", "ASS ", "SSA ", "MTEX", "TXET"};
const char* const kContainers[] = {"MSOV", "MSP4", "MSKV", "ASS ", "SSA ", "SRT ", "H264", "\0\0\0\0"};
const int kKinds[] = {2, 3, 4, 5, 2, 3, 4, 7, 0, 9};

// The cast views the text as an array of five chars, so each entry needs four characters plus the
// terminator; that is why short codes are padded with a space.
uint32_t Code(const char* text) { return MakeFourCC(*reinterpret_cast<const char(*)[5]>(text)); }

std::string g_folder;

}  // namespace

// libFuzzer calls this once before the first input. mkdtemp fills in the X's in place, hence the
// writable array.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    char pattern[] = "/tmp/msff-fuzz-XXXXXX";
    g_folder = mkdtemp(pattern) ? pattern : "/tmp";
    return 0;
}

// Each step spends one byte on choosing a call, and at most 64 steps run. Apart from registering
// and opening, calls come in any order, so frames and extradata also arrive before the open.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    void* muxer = CreateMediaFileMultiStream();
    std::vector<int> kinds;
    bool opened = false;
    std::string path = g_folder + "/session";
    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        switch (in.Byte() % 6) {
        case 0: {  // register a stream
            // Registration stops at the open and at five streams, while later steps draw indices 0
            // to 6, so some calls name a stream that was never registered.
            if (opened || kinds.size() >= 5) break;
            auto param = std::make_unique<EncodeParam>();
            std::memset(param.get(), 0, sizeof(EncodeParam));
            int kind = kKinds[in.Byte() % 10];
            // One byte picks from all three codec tables, whatever the kind: 13 gives MP4V, "AC3 "
            // and MTEX.
            uint8_t pick = in.Byte();
            param->Video.dwFourCC = Code(kVideo[pick % 10]);
            param->Video.nWidth = 16 * (1 + in.Byte() % 8);
            param->Video.nHeight = 16 * (1 + in.Byte() % 8);
            param->Video.dFrameRate = in.Byte() % 4 == 0 ? 0.0 : 10.0 + in.Byte() % 50;
            param->Video.nBitrate = int(in.Word()) * 100;
            param->Audio.dwFourCC = Code(kAudio[pick % 4]);
            param->Audio.nSampleRate = in.Byte() % 2 ? 48000 : 44100;
            param->Audio.nChannels = 1 + in.Byte() % 2;
            param->Audio.nBitrate = 128000;
            param->Audio.bVariableBitrate = in.Byte() % 2;
            std::wcscpy(param->Audio.szLanguage, in.Byte() % 2 ? L"zho" : L"");
            param->Subpic.dwFourCC = Code(kSubtitles[pick % 5]);
            AddStreamInfoMultiStream(muxer, AV_STREAM_TYPE(kind), 0, int(kinds.size()), in.Byte() % 6, *param);
            kinds.push_back(kind);
            break;
        }
        case 1: {  // open
            if (opened) break;
            const char* container = kContainers[in.Byte() % 8];
            std::wstring wide(path.begin(), path.end());
            InitMediaFileMultiStream(muxer, Code(container), wide.c_str());
            // Set whatever the open returned, so a failed open is followed by more calls but never
            // by a second open.
            opened = true;
            break;
        }
        case 2: {  // extradata
            int index = in.Byte() % 7;
            // Lengths reach 1099, to fall on both sides of the 1024 bytes the plug-in accepts.
            std::vector<uint8_t> bytes = in.Bytes(in.Word() % 1100);
            WriteExtraDataMultiStream(muxer, index, bytes.empty() ? nullptr : bytes.data(), int(bytes.size()));
            break;
        }
        case 3:
        case 4: {  // a frame, video/subtitle or audio view
            int index = in.Byte() % 7;
            std::vector<uint8_t> payload = in.Bytes(in.Word() % 600);
            // Arbitrary bytes seldom begin with a start code, so about half the payloads of four
            // bytes or more get one.
            if (in.Byte() % 2 && payload.size() >= 4) payload[0] = payload[1] = payload[2] = 0, payload[3] = 1;
            MEDIA_FRAME frame;
            std::memset(&frame, 0, sizeof(frame));
            uint8_t flags = in.Byte();
            if (flags & 1) {
                frame.pAudioData = payload.empty() ? nullptr : payload.data();
                frame.nAudioSize = flags & 2 ? -int(payload.size()) : int(payload.size());
                frame.nDuration = in.Duration(100);
            } else {
                // Bit 4 passes a null pointer but keeps the size, so the two can disagree; bit 2
                // negates the size in either view.
                frame.pData = flags & 4 ? nullptr : (payload.empty() ? nullptr : payload.data());
                frame.nDataSize = flags & 2 ? -int(payload.size()) : int(payload.size());
            }
            frame.bKeyFrame = flags & 8;
            frame.llPts = in.Time();
            frame.llDts = flags & 16 ? frame.llPts : in.Time();
            frame.nDurationMs = in.Duration(1);
            std::vector<int> sizes;
            if (flags & 32) {
                int count = in.Byte() % 5;
                // The first entry is the count, negated by bit 64, and that many sizes follow,
                // from -100 to 65435; their sum need not match the payload.
                sizes.push_back(flags & 64 ? -count : count);
                for (int k = 0; k < count; ++k) sizes.push_back(int(in.Word()) - 100);
            }
            WriteEncodeFrameMultiStream(muxer, index, &frame, sizes.empty() ? nullptr : sizes.data());
            break;
        }
        default:
            WriteEncodeFrameMultiStream(muxer, in.Byte() % 7, nullptr, nullptr);
            break;
        }
    }
    // No path returns earlier, so each muxer is closed, and its file is removed only after that.
    CloseMediaFileMultiStream(muxer);
    std::remove(path.c_str());
    return 0;
}
