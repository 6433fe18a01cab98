// Video and audio codec-context settings, the ASS header, pcm_swap.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "muxer/CodecSettings.h"
#include "muxer/FFmpegHolders.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

// FFmpeg 6.1 renamed the profile constants to AV_PROFILE_* and later releases dropped the
// FF_PROFILE_* spellings.
#ifdef AV_PROFILE_UNKNOWN
constexpr int kProfileUnknown = AV_PROFILE_UNKNOWN;
#else
constexpr int kProfileUnknown = FF_PROFILE_UNKNOWN;
#endif

// No codec is given, so every field starts at libavcodec's generic defaults. The tests below
// therefore see just what the settings functions changed, and no encoder has to be present in the
// linked FFmpeg.
CodecContextPtr NewContext() { return CodecContextPtr(avcodec_alloc_context3(nullptr)); }

// Copies the dictionary into a sorted map, so a comparison does not depend on the order in which
// the options were set. A dictionary without entries gives an empty map.
std::map<std::string, std::string> Entries(const AVDictionary* dict) {
    std::map<std::string, std::string> out;
    // Null starts the walk at the first entry. Each lookup is handed the entry found last and goes
    // on behind it, until null ends the loop.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) out[e->key] = e->value;
    return out;
}

// The length comes from subtitle_header_size and not from a terminator, so a wrong size shows up
// as a wrong string.
std::string Header(const AVCodecContext* ctx) {
    return std::string(reinterpret_cast<const char*>(ctx->subtitle_header), std::size_t(ctx->subtitle_header_size));
}

}  // namespace

// Rates close to a 1001-based one get the exact fraction: 29.97, 29.97002997 and 29.9705 all
// become 1001/30000. Other rates are counted in 90000ths and rounded: 90000 / 25 = 3600, and 90000
// / 59.94 = 1501.5 becomes 1502, as 59.94 is not matched to a 1001 fraction.
TEST(VideoSettings, TimeBaseForEachRate) {
    struct Case {
        double rate;
        // The expected time base. A numerator of 0 over 90000 is the result for a rate that gives
        // no frame duration: zero, negative, not a number, infinite, or so small that the duration
        // does not fit an int (90000 / 1e-9 is 9e13).
        int num, den;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {29.97, 1001, 30000}, {29.97002997, 1001, 30000}, {29.9705, 1001, 30000}, {23.976, 1001, 24000},
        {7.992, 1001, 8000},  {25, 3600, 90000},           {30, 3000, 90000},     {59.94, 1502, 90000},
        {50, 1800, 90000},    {0, 0, 90000},                {-25, 0, 90000},       {nan, 0, 90000},
        {inf, 0, 90000},      {1e-9, 0, 90000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto ctx = NewContext();
        auto param = VideoParams(MakeFourCC("H264"), 1920, 1080, c.rate, 1);
        // Receives the encoder options through Out(). This test ignores them, but the call takes
        // the dictionary as an argument.
        Dictionary options;
        set_video_codec_param(ctx.get(), &param->Video, options.Out());
        EXPECT_EQ(ctx->time_base.num, c.num);
        EXPECT_EQ(ctx->time_base.den, c.den);
    }
}

// One row per FourCC and height, all at 25 frames per second and 5000000 bits per second, so a
// difference between rows comes from the codec or the height alone.
TEST(VideoSettings, FieldsAndOptionsPerCodec) {
    struct Case {
        const char* fourcc;
        int height;
        // An unknown FourCC ends as AV_CODEC_ID_NONE, yet size, bit rate, group length and pixel
        // format are still filled in, as the zzzz row shows.
        AVCodecID id;
        // Apart from H264 with 30 and ProRes with 0, the group length follows the height: 480
        // lines give 15, while 576 and 720 give 12, even though the frame rate is the same.
        int gop;
        AVPixelFormat pix;
        // The complete set of options expected, compared as a whole: an option too many fails the
        // row just as a missing one does.
        std::map<std::string, std::string> options;
        bool tail;  // thread_count, refs, sample_aspect_ratio set
        // ProRes numbers its flavours 0 to 4 from apco to ap4h. The other codecs leave the field
        // at FFmpeg's unknown value.
        int profile;
        // True where codec_tag must carry the FourCC itself, which here is the ProRes family.
        // Otherwise the tag stays 0.
        bool tag;
    };
    const Case cases[] = {
        {"H264", 480, AV_CODEC_ID_H264, 30, AV_PIX_FMT_YUV420P, {{"preset", "ultrafast"}, {"tune", "film"}}, true, kProfileUnknown, false},
        {"HEVC", 480, AV_CODEC_ID_HEVC, 15, AV_PIX_FMT_YUV420P, {{"preset", "ultrafast"}, {"tune", "fastdecode"}}, true, kProfileUnknown, false},
        {"HEVC", 576, AV_CODEC_ID_HEVC, 12, AV_PIX_FMT_YUV420P, {{"preset", "ultrafast"}, {"tune", "fastdecode"}}, true, kProfileUnknown, false},
        {"apco", 480, AV_CODEC_ID_PRORES, 0, AV_PIX_FMT_YUV422P10LE, {}, false, 0, true},
        {"apcs", 1080, AV_CODEC_ID_PRORES, 0, AV_PIX_FMT_YUV422P10LE, {}, false, 1, true},
        {"apcn", 1080, AV_CODEC_ID_PRORES, 0, AV_PIX_FMT_YUV422P10LE, {}, false, 2, true},
        {"apch", 1080, AV_CODEC_ID_PRORES, 0, AV_PIX_FMT_YUV422P10LE, {}, false, 3, true},
        {"ap4h", 1080, AV_CODEC_ID_PRORES, 0, AV_PIX_FMT_YUVA444P10LE, {{"profile", "4444"}}, false, 4, true},
        {"Xvid", 480, AV_CODEC_ID_MPEG4, 15, AV_PIX_FMT_YUV420P, {}, false, kProfileUnknown, false},
        {"AVHD", 576, AV_CODEC_ID_DNXHD, 12, AV_PIX_FMT_YUV420P, {}, false, kProfileUnknown, false},
        {"AV1 ", 480, AV_CODEC_ID_AV1, 15, AV_PIX_FMT_YUV420P, {}, false, kProfileUnknown, false},
        {"zzzz", 720, AV_CODEC_ID_NONE, 12, AV_PIX_FMT_YUV420P, {}, false, kProfileUnknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(c.height));
        auto ctx = NewContext();
        // Read before the settings are applied, so the rows without a tail are compared with the
        // defaults of the FFmpeg in use and not with fixed numbers.
        const int defaultThreads = ctx->thread_count, defaultRefs = ctx->refs;
        // The table stores plain pointers, so the cast restores the array type of five chars, four
        // characters and the closing zero. A row with a shorter string would be read past its end,
        // which is why AV1 is padded with a space.
        auto param = VideoParams(MakeFourCC(*reinterpret_cast<const char(*)[5]>(c.fourcc)), 720, c.height, 25, 5000000);
        Dictionary options;
        set_video_codec_param(ctx.get(), &param->Video, options.Out());
        EXPECT_EQ(ctx->codec_id, c.id);
        EXPECT_EQ(ctx->codec_type, AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(ctx->bit_rate, 5000000);
        EXPECT_EQ(ctx->width, 720);
        EXPECT_EQ(ctx->coded_width, 720);
        EXPECT_EQ(ctx->height, c.height);
        EXPECT_EQ(ctx->coded_height, c.height);
        EXPECT_EQ(ctx->gop_size, c.gop);
        EXPECT_EQ(ctx->pix_fmt, c.pix);
        EXPECT_EQ(Entries(options.Get()), c.options);
        EXPECT_EQ(ctx->profile, c.profile);
        EXPECT_EQ(ctx->codec_tag, c.tag ? param->Video.dwFourCC : 0u);
        if (c.tail) {
            EXPECT_EQ(ctx->thread_count, 1);
            EXPECT_EQ(ctx->refs, 1);
            EXPECT_EQ(ctx->sample_aspect_ratio.num, 1);
            EXPECT_EQ(ctx->sample_aspect_ratio.den, 1);
        } else {
            EXPECT_EQ(ctx->thread_count, defaultThreads);
            EXPECT_EQ(ctx->refs, defaultRefs);
            // A numerator of 0 is FFmpeg's way of saying that the aspect ratio is unknown, the
            // state of a fresh context.
            EXPECT_EQ(ctx->sample_aspect_ratio.num, 0);
        }
        if (c.id == AV_CODEC_ID_H264) {
            EXPECT_EQ(ctx->qmin, 2);
            EXPECT_EQ(ctx->qmax, 50);
            EXPECT_EQ(ctx->max_qdiff, 4);
            // The field is a float, so it is compared with a float literal and a small rounding
            // tolerance.
            EXPECT_FLOAT_EQ(ctx->qcompress, 0.6f);
        }
        // With no reordering delay, the decoder can show the frames in the order in which they are
        // stored.
        if (c.id == AV_CODEC_ID_HEVC) {
            EXPECT_EQ(ctx->has_b_frames, 0);
        }
    }
}

// Each row sets a bit rate and the VBR switch. The codec decides whether the constant-rate fields
// are filled, and the switch decides the quality fields and scales the tolerance.
TEST(AudioSettings, PerCodecAndRateControl) {
    struct Case {
        const char* fourcc;
        int bitrate;
        int vbr;
        AVCodecID id;
        AVSampleFormat format;
        // True where the four rc_ fields must all equal the bit rate. That is so for AC3 with VBR
        // off and on; the other codecs leave them at 0.
        bool cbrBlock;
        // With VBR the tolerance is ten times the bit rate: 192000 gives 1920000. A rate of zero
        // or less gives 4000000, and 214748365 * 10 = 2147483650 would pass INT_MAX, so it is held
        // there. Without VBR, AC3 gets its bit rate and the others keep the default.
        int tolerance;
    };
    const int defaultTolerance = NewContext()->bit_rate_tolerance;
    // The H264 row shows that a video FourCC is still looked up to its own codec id, while the
    // context is typed as audio all the same.
    const Case cases[] = {
        {"AAC ", 192000, 0, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, false, defaultTolerance},
        {"KAAC", 192000, 0, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, false, defaultTolerance},
        {"MAAC", 192000, 1, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, false, 1920000},
        {"AC3 ", 448000, 0, AV_CODEC_ID_AC3, AV_SAMPLE_FMT_FLTP, true, 448000},
        {"AC3 ", 448000, 1, AV_CODEC_ID_AC3, AV_SAMPLE_FMT_FLTP, true, 4480000},
        {"AAC ", 0, 1, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, false, 4000000},
        {"AAC ", -5, 1, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, false, 4000000},
        {"AAC ", 214748365, 1, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_S16, false, INT_MAX},
        {"H264", 1000, 0, AV_CODEC_ID_H264, AV_SAMPLE_FMT_S16, false, defaultTolerance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(c.bitrate) + " vbr " + std::to_string(c.vbr));
        auto ctx = NewContext();
        auto param = AudioParams(MakeFourCC(*reinterpret_cast<const char(*)[5]>(c.fourcc)), 48000, 2, c.bitrate, L"", c.vbr);
        set_audio_codec_param(ctx.get(), &param->Audio);
        EXPECT_EQ(ctx->codec_id, c.id);
        EXPECT_EQ(ctx->codec_type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(ctx->bit_rate, c.bitrate);
        EXPECT_EQ(ctx->sample_rate, 48000);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        // Only 0 means equal layouts: the function returns 1 for different ones and a negative
        // value for an error.
        EXPECT_EQ(av_channel_layout_compare(&ctx->ch_layout, &stereo), 0);
        EXPECT_EQ(ctx->sample_fmt, c.format);
        EXPECT_EQ(ctx->rc_max_rate, c.cbrBlock ? c.bitrate : 0);
        EXPECT_EQ(ctx->rc_min_rate, c.cbrBlock ? c.bitrate : 0);
        EXPECT_EQ(ctx->rc_buffer_size, c.cbrBlock ? c.bitrate : 0);
        EXPECT_EQ(ctx->rc_initial_buffer_occupancy, c.cbrBlock ? c.bitrate : 0);
        EXPECT_EQ(ctx->bit_rate_tolerance, c.tolerance);
        // Both sides are reduced to bool, because the mask yields the value of the flag's bit and
        // not 1.
        EXPECT_EQ(bool(ctx->flags & AV_CODEC_FLAG_QSCALE), bool(c.vbr));
        EXPECT_EQ(ctx->global_quality, c.vbr ? 23600 : 0);
    }
}

TEST(SubtitleHeader, DefaultStyleByteForByte) {
    auto ctx = NewContext();
    ASSERT_EQ(kelvo_ass_subtitle_header_default(ctx.get()), 0);
    const std::string expected =
        "[Script Info]\r\nScriptType: v4.00+\r\n\r\n[V4+ Styles]\r\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
        "Italic, Underline, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, "
        "Encoding\r\n"
        "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,1,1,0,2,10,10,10,0,0\r\n\r\n[Events]\r\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";
    EXPECT_EQ(Header(ctx.get()), expected);
    // The counted size leaves out the zero byte that the next line finds directly behind the text.
    // Both are needed: the size for readers that copy the header, the zero for those that treat it
    // as a C string.
    EXPECT_EQ(ctx->subtitle_header_size, 389 + 41);
    EXPECT_EQ(ctx->subtitle_header[ctx->subtitle_header_size], 0);
}

TEST(SubtitleHeader, FlagsAndColours) {
    auto ctx = NewContext();
    // Each colour fills two style fields and is printed as unsigned hex, so -1 becomes ffffffff. A
    // flag of 1 is written as -1, the ASS spelling of true, and 0 stays 0. The last argument lands
    // in the Alignment field.
    ASSERT_EQ(kelvo_ass_subtitle_header(ctx.get(), "Arial", 16, -1, 0x123, 1, 1, 0, 7), 0);
    EXPECT_NE(Header(ctx.get()).find("Style: Default,Arial,16,&Hffffffff,&Hffffffff,&H123,&H123,-1,-1,0,1,1,0,7,10,10,10,0,0\r\n"),
              std::string::npos);
    // A second header replaces the first.
    ASSERT_EQ(kelvo_ass_subtitle_header_default(ctx.get()), 0);
    EXPECT_EQ(ctx->subtitle_header_size, 430);
}

// The count is in 16-bit samples, not bytes: 2 swaps the first four bytes. Zero and negative
// counts must change nothing.
TEST(PcmSwap, Cases) {
    struct Case {
        int count;
        std::vector<uint8_t> after;
    };
    const Case cases[] = {{2, {2, 1, 4, 3, 5}}, {1, {2, 1, 3, 4, 5}}, {0, {1, 2, 3, 4, 5}}, {-1, {1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        // A fresh buffer for every row, with an odd fifth byte that would reveal a swap running
        // past the last sample.
        std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
        pcm_swap(bytes.data(), c.count);
        EXPECT_EQ(bytes, c.after) << c.count;
    }
}
