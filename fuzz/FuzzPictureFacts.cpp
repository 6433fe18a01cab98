// Picture facts from any frame bytes: the ProRes frame header in a buffer of exactly their size
// (the aspect ratio it yields is reduced and within its codes' range); the header readers of
// H.264, HEVC and MPEG-4 video on the bytes split into a configuration (in each layout) and a
// frame, each in a buffer of exactly its size; and the whole reading for H.264 and ProRes,
// whose payload is rewritten for the decoder first (Annex B or 4-byte lengths, with and without
// an avcC).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "bitstream/PictureHeaders.h"
#include "bitstream/ProResHeader.h"
#include "muxer/FFmpegHolders.h"
#include "muxer/PictureFacts.h"

namespace {

unsigned Gcd(unsigned a, unsigned b) {
    while (b) {
        unsigned t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    prores::FrameHeader header;
    if (prores::ParseFrameHeader(exact.get(), size, header)) {
        unsigned num = 0, den = 0;
        prores::SampleAspectRatio(header, num, den);
        if ((num == 0) != (den == 0)) std::abort();
        if (num && Gcd(num, den) != 1) std::abort();
        if (header.interlaceMode > 3 || header.aspectRatio > 15) std::abort();
    }
    // The first byte says where the configuration ends and the frame begins.
    if (size > 1) {
        const std::size_t split = 1 + std::size_t(data[0]) * (size - 1) / 256;
        const std::size_t configSize = split - 1, frameSize = size - split;
        std::unique_ptr<uint8_t[]> config(new uint8_t[configSize ? configSize : 1]);
        std::unique_ptr<uint8_t[]> frame(new uint8_t[frameSize ? frameSize : 1]);
        std::memcpy(config.get(), data + 1, configSize);
        std::memcpy(frame.get(), data + split, frameSize);
        for (picture::Layout configLayout : {picture::Layout::AnnexB, picture::Layout::Record})
            for (picture::Layout frameLayout : {picture::Layout::AnnexB, picture::Layout::Lengths}) {
                const picture::Span c{config.get(), configSize, configLayout}, f{frame.get(), frameSize, frameLayout};
                picture::Headers h;
                if (picture::ReadH264(c, f, h) && (h.width <= 0 || h.height <= 0)) std::abort();
                if (picture::ReadHevc(c, f, h) && (h.width <= 0 || h.height <= 0)) std::abort();
                if (picture::ReadMpeg4(c, f, h) && (h.width <= 0 || h.height <= 0)) std::abort();
            }
    }
    static const uint8_t kAvcC[] = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x07, 0x67, 0x42, 0xC0,
                                    0x1E, 0x95, 0xA0, 0x50, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
    for (AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_PRORES}) {
        for (bool record : {false, true}) {
            if (record && codec != AV_CODEC_ID_H264) continue;
            CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
            if (!ctx) return 0;
            ctx->codec_type = AVMEDIA_TYPE_VIDEO;
            ctx->codec_id = codec;
            if (record) {
                ctx->extradata = static_cast<uint8_t*>(av_mallocz(sizeof(kAvcC) + AV_INPUT_BUFFER_PADDING_SIZE));
                if (!ctx->extradata) return 0;
                std::memcpy(ctx->extradata, kAvcC, sizeof(kAvcC));
                ctx->extradata_size = int(sizeof(kAvcC));
            }
            PictureFacts facts = ReadPictureFacts(ctx.get(), exact.get(), size);
            if (facts.sampleAspect.num < 0 || facts.sampleAspect.den <= 0) std::abort();
            ApplyPictureFacts(facts, ctx.get(), nullptr);
        }
    }
    return 0;
}
