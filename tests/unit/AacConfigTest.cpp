// The AudioSpecificConfig built from a host's record, against the one FFmpeg's AAC encoder
// writes for the same stream: every rate of the sampling frequency table, 1 to 8 channels in
// FFmpeg's default layout for the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "bitstream/AacConfig.h"
#include "muxer/FFmpegHolders.h"

namespace {

constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The encoder's config for the stream, with the flags given (empty when it does not open).
std::vector<uint8_t> EncoderConfig(int rate, int channels, int flags) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder) return {};
    CodecContextPtr ctx(avcodec_alloc_context3(encoder));
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 128000;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | flags;
    if (avcodec_open2(ctx.get(), encoder, nullptr) < 0) return {};
    return std::vector<uint8_t>(ctx->extradata, ctx->extradata + ctx->extradata_size);
}

#if LIBAVCODEC_VERSION_MAJOR >= 62
// The channel count FFmpeg's AAC decoder reads from a config (0 when it refuses it).
int DecodedChannels(const std::vector<uint8_t>& config) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!decoder || config.empty()) return 0;
    CodecContextPtr ctx(avcodec_alloc_context3(decoder));
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), ctx->extradata);
    ctx->extradata_size = int(config.size());
    if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) return 0;
    return ctx->ch_layout.nb_channels;
}
#endif

std::vector<uint8_t> Built(int rate, int channels, const char* comment) {
    std::vector<uint8_t> out(aac::kMaxAacConfigSize, 0xEE);
    out.resize(aac::AacLcConfig(rate, channels, comment, out.data()));
    return out;
}

}  // namespace

TEST(AacConfig, SameBytesAsFFmpegsEncoderForEveryRateAndChannelCount) {
    ASSERT_NE(avcodec_find_encoder(AV_CODEC_ID_AAC), nullptr);
    for (int rate : kRates)
        for (int channels = 1; channels <= 8; ++channels) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            // The encoder names itself in the program config element of 2.1 and 6.1; bit-exact
            // output names the library only.
            std::vector<uint8_t> encoder = EncoderConfig(rate, channels, 0);
            ASSERT_FALSE(encoder.empty());
#if LIBAVCODEC_VERSION_MAJOR >= 62
            // FFmpeg 8's encoder and later write 6.1 and 7.1 in newer forms (channel
            // configuration 12 for 7.1, another program config element for 6.1); the config
            // built here keeps the forms FFmpeg 5.1 to 7.1 write, which every reader knows: the
            // decoder of this FFmpeg reads the same channel count from both.
            if (channels >= 7) {
                EXPECT_EQ(DecodedChannels(Built(rate, channels, LIBAVCODEC_IDENT)), channels);
                EXPECT_EQ(DecodedChannels(encoder), channels);
                continue;
            }
#endif
            EXPECT_EQ(Built(rate, channels, LIBAVCODEC_IDENT), encoder);
            EXPECT_EQ(Built(rate, channels, "Lavc"), EncoderConfig(rate, channels, AV_CODEC_FLAG_BITEXACT));
        }
}

TEST(AacConfig, NoConfigWithoutATableRateOrAChannelCountOfOneToEight) {
    uint8_t out[aac::kMaxAacConfigSize];
    for (int rate : {0, -48000, 47999, 50000, 192000}) EXPECT_EQ(aac::AacLcConfig(rate, 2, "Lavc", out), 0u) << rate;
    for (int channels : {0, -1, 9, 64}) EXPECT_EQ(aac::AacLcConfig(48000, channels, "Lavc", out), 0u) << channels;
    EXPECT_EQ(aac::AacLcConfig(48000, 2, "Lavc", nullptr), 0u);
    EXPECT_EQ(aac::SampleRateIndex(48000), 3);
    EXPECT_EQ(aac::SampleRateIndex(7350), 12);
    EXPECT_EQ(aac::SampleRateIndex(44000), -1);
    // The two common cases, as every AAC-LC reader knows them.
    EXPECT_EQ(Built(48000, 2, nullptr), (std::vector<uint8_t>{0x11, 0x90, 0x56, 0xE5, 0x00}));
    EXPECT_EQ(Built(44100, 2, nullptr), (std::vector<uint8_t>{0x12, 0x10, 0x56, 0xE5, 0x00}));
    // A comment longer than the element's 255 bytes is cut there.
    const std::string longComment(400, 'x');
    EXPECT_EQ(Built(48000, 3, longComment.c_str()).size(), Built(48000, 3, std::string(255, 'x').c_str()).size());
}
