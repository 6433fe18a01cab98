#include "muxer/PictureFacts.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "bitstream/H264Bitstream.h"
#include "bitstream/PictureHeaders.h"
#include "bitstream/ProResHeader.h"
#include "muxer/FFmpegHolders.h"

namespace {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

bool IsRecord(const AVCodecContext* ctx) { return ctx->extradata_size > 0 && ctx->extradata[0] == 1; }

bool NalCodec(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// The frame's own form as the stream decided it; without one (the fuzz target) the bytes decide.
bool FrameIsLengthPrefixed(const uint8_t* frame, std::size_t size, PayloadForm form) {
    return form == PayloadForm::Unknown ? h264::IsLengthPrefixed(frame, size) : form == PayloadForm::LengthPrefixed;
}

// The key frame in the form the decoder takes with this extradata: behind 4-byte lengths with a
// record (avcC, hvcC), Annex B otherwise. form is the frame's own, as the stream decided it.
std::vector<uint8_t> PacketFor(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size, PayloadForm form) {
    if (!NalCodec(ctx->codec_id)) return std::vector<uint8_t>(frame, frame + size);
    const bool lengths = FrameIsLengthPrefixed(frame, size, form);
    if (IsRecord(ctx)) {
        if (lengths) return size < 4 ? std::vector<uint8_t>{} : std::vector<uint8_t>(frame, frame + size);
        std::vector<uint8_t> out(h264::CopyTargetSize(size));
        out.resize(h264::CopyAnnexBToLengthPrefixed(frame, size, out.data()));
        return out;
    }
    if (!lengths) return std::vector<uint8_t>(frame, frame + size);
    std::vector<uint8_t> out(size);
    if (h264::CopyLengthPrefixedToAnnexB(frame, size, out.data()) != size) return {};
    return out;
}

// The key frame cut behind the start of its first picture data: the decoder reads every header
// (parameter sets, SEI, the slice or VOP header) and outputs its picture, concealing the rest;
// decoding the whole frame's entropy-coded data costs milliseconds (tens for 1080p HEVC) and
// tells nothing more. kPictureDataKept bytes of the first slice or VOP are kept.
constexpr std::size_t kPictureDataKept = 256;

bool IsPictureUnit(AVCodecID codec, uint8_t header) {
    if (codec == AV_CODEC_ID_H264) return (header & 0x1F) >= 1 && (header & 0x1F) <= 5;
    if (codec == AV_CODEC_ID_HEVC) return ((header >> 1) & 0x3F) < 32;
    return header == 0xB6;  // MPEG-4: a video object plane
}

// HEVC's decoder does not stop where the data ends: it would go on decoding what lies behind
// (every CTU of the picture). Bytes of all ones behind the cut make the arithmetic decoder's
// end-of-slice test come out true at a CTU boundary soon (64 bytes were not always enough).
constexpr std::size_t kHevcStopBytes = 1024;

void CutBehindFirstPicture(AVCodecID codec, bool lengthPrefixed, std::vector<uint8_t>& payload) {
    const std::size_t stop = codec == AV_CODEC_ID_HEVC ? kHevcStopBytes : 0;
    const std::size_t size = payload.size();
    const uint8_t* data = payload.data();
    if (lengthPrefixed) {
        std::size_t pos = 0;
        while (pos + 5 <= size) {
            std::size_t n = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                            std::size_t(data[pos + 2]) << 8 | data[pos + 3];
            if (n == 0 || n > size - pos - 4) return;
            if (IsPictureUnit(codec, data[pos + 4])) {
                if (n <= kPictureDataKept) return;
                const std::size_t kept = kPictureDataKept + stop;
                payload[pos] = 0, payload[pos + 1] = 0;
                payload[pos + 2] = uint8_t(kept >> 8), payload[pos + 3] = uint8_t(kept);
                payload.resize(pos + 4 + kPictureDataKept);
                payload.resize(pos + 4 + kept, 0xFF);
                return;
            }
            pos += 4 + n;
        }
        return;
    }
    for (std::size_t from = 0; from < size;) {
        const h264::StartCode code = h264::FindAnyStartCode(data, size, from);
        if (code.length == 0) return;
        const std::size_t unit = code.offset + code.length;
        if (unit < size && IsPictureUnit(codec, data[unit])) {
            if (size - unit > kPictureDataKept) {
                payload.resize(unit + kPictureDataKept);
                payload.resize(unit + kPictureDataKept + stop, 0xFF);
            }
            return;
        }
        from = unit;
    }
}

// One key frame through FFmpeg's decoder: the context then says what the stream's headers say,
// and the frame carries what its SEI or metadata say.
bool DecodeOne(const AVCodecContext* described, const std::vector<uint8_t>& payload, PictureFacts& facts) {
    if (payload.empty()) return false;
    const AVCodec* decoder = avcodec_find_decoder(described->codec_id);
    if (!decoder) return false;
    CodecContextPtr ctx(avcodec_alloc_context3(decoder));
    if (!ctx) return false;
    if (described->extradata_size > 0) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(std::size_t(described->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) return false;
        std::memcpy(ctx->extradata, described->extradata, std::size_t(described->extradata_size));
        ctx->extradata_size = described->extradata_size;
    }
    // Only the headers matter: one thread, and the pixel work a decoder lets us skip, skipped.
    ctx->thread_count = 1;
    ctx->skip_loop_filter = AVDISCARD_ALL;
    ctx->skip_idct = AVDISCARD_ALL;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;
    // The picture is cut behind its first slice's start: nothing of it is to be concealed.
    ctx->error_concealment = 0;
    // A frame the decoder finds fault with is the stream's business, not the host's log.
    ctx->log_level_offset = AV_LOG_DEBUG;
    if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) return false;
    PacketPtr pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!pkt || !frame || av_new_packet(pkt.get(), int(payload.size())) < 0) return false;
    std::memcpy(pkt->data, payload.data(), payload.size());
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return false;
    avcodec_send_packet(ctx.get(), nullptr);  // a decoder that delays output gives the frame now
    if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) return false;

    facts.decoded = true;
    facts.width = ctx->width;
    facts.height = ctx->height;
    facts.sampleAspect = ctx->sample_aspect_ratio.num > 0 ? ctx->sample_aspect_ratio : frame->sample_aspect_ratio;
    if (facts.sampleAspect.num <= 0 || facts.sampleAspect.den <= 0) facts.sampleAspect = AVRational{0, 1};
    facts.primaries = ctx->color_primaries;
    facts.transfer = ctx->color_trc;
    facts.matrix = ctx->colorspace;
    facts.range = ctx->color_range;
    facts.chromaLocation = ctx->chroma_sample_location;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    const bool interlaced = frame->flags & AV_FRAME_FLAG_INTERLACED;
    const bool topFirst = frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
    const bool interlaced = frame->interlaced_frame;
    const bool topFirst = frame->top_field_first;
#endif
    if (interlaced)
        facts.fieldOrder = topFirst ? AV_FIELD_TT : AV_FIELD_BB;
    else if (described->codec_id == AV_CODEC_ID_H264 || described->codec_id == AV_CODEC_ID_PRORES)
        facts.fieldOrder = AV_FIELD_PROGRESSIVE;  // their headers state progressive coding
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        if (sd->size >= sizeof(AVMasteringDisplayMetadata)) {
            std::memcpy(&facts.mastering, sd->data, sizeof(AVMasteringDisplayMetadata));
            facts.hasMastering = facts.mastering.has_primaries || facts.mastering.has_luminance;
        }
    }
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
        if (sd->size >= sizeof(AVContentLightMetadata)) {
            std::memcpy(&facts.lightLevel, sd->data, sizeof(AVContentLightMetadata));
            facts.hasLightLevel = true;
        }
    }
    return true;
}

// Stream side data as FFmpeg's muxers read it: from the codec parameters since FFmpeg 6.1
// (filled from the context's coded side data), from the stream before.
bool AddSideData(AVCodecContext* ctx, AVStream* st, AVPacketSideDataType type, const void* data, std::size_t size) {
    auto* copy = static_cast<uint8_t*>(av_malloc(size));
    if (!copy) return false;
    std::memcpy(copy, data, size);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    (void)st;
    if (!av_packet_side_data_add(&ctx->coded_side_data, &ctx->nb_coded_side_data, type, copy, size, 0)) {
        av_free(copy);
        return false;
    }
#else
    (void)ctx;
    if (av_stream_add_side_data(st, type, copy, size) < 0) {
        av_free(copy);
        return false;
    }
#endif
    return true;
}

}  // namespace

namespace {

// ProRes states every fact in its frame header, which FFmpeg's decoder reads (colour) or leaves
// unread (aspect ratio): read here, without decoding a picture of a megabyte or more. The
// colour codes sit at bytes 22 to 24 of the frame (14 to 16 of the header), in the numbering
// FFmpeg uses; ProRes is always limited range.
bool ProResFacts(const uint8_t* frame, std::size_t size, PictureFacts& facts) {
    prores::FrameHeader header;
    if (!prores::ParseFrameHeader(frame, size, header) || size < 25) return false;
    unsigned num = 0, den = 0;
    prores::SampleAspectRatio(header, num, den);
    facts.decoded = true;
    facts.sampleAspect = num && den ? AVRational{int(num), int(den)} : AVRational{0, 1};
    facts.width = int(header.width);
    facts.height = int(header.height);
    facts.fieldOrder = header.interlaceMode == 1   ? AV_FIELD_TT
                       : header.interlaceMode == 2 ? AV_FIELD_BB
                                                   : AV_FIELD_PROGRESSIVE;
    facts.primaries = AVColorPrimaries(frame[22]);
    facts.transfer = AVColorTransferCharacteristic(frame[23]);
    facts.matrix = AVColorSpace(frame[24]);
    facts.range = AVCOL_RANGE_MPEG;
    return true;
}

}  // namespace

namespace {

// The stream's headers turned into what FFmpeg's decoder of the codec reports for them: its
// defaults where the stream is silent, its checks of the aspect ratio. False for a colour code
// FFmpeg has no name for (decoders differ in what they make of it) and for a chroma siting code
// beyond the six there are.
bool FromHeaders(AVCodecID codec, const picture::Headers& h, PictureFacts& facts) {
    if (h.colourDescription &&
        (!av_color_primaries_name(AVColorPrimaries(h.primaries)) ||
         !av_color_transfer_name(AVColorTransferCharacteristic(h.transfer)) ||
         !av_color_space_name(AVColorSpace(h.matrix))))
        return false;
    if (h.chromaLocation && h.chromaLocationTop > 5) return false;
    facts.width = h.width;
    facts.height = h.height;
    AVRational sar{int(h.sarNum), int(h.sarDen)};
    // H.264 and HEVC set it as ff_set_sar does: an aspect the picture cannot take is none.
    if (codec != AV_CODEC_ID_MPEG4 && av_image_check_sar(unsigned(h.width), unsigned(h.height), sar) < 0)
        sar = AVRational{0, 1};
    facts.sampleAspect = sar.num > 0 && sar.den > 0 ? sar : AVRational{0, 1};
    const AVColorRange silentRange = codec == AV_CODEC_ID_HEVC ? AVCOL_RANGE_MPEG : AVCOL_RANGE_UNSPECIFIED;
    facts.range = h.signalType ? (h.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG) : silentRange;
    if (h.colourDescription) {
        facts.primaries = AVColorPrimaries(h.primaries);
        facts.transfer = AVColorTransferCharacteristic(h.transfer);
        facts.matrix = AVColorSpace(h.matrix);
    }
    // The transfer an alternative transfer message prefers, where FFmpeg knows it.
    if (h.alternativeTransfer && h.preferredTransfer != AVCOL_TRC_UNSPECIFIED &&
        av_color_transfer_name(AVColorTransferCharacteristic(h.preferredTransfer)))
        facts.transfer = AVColorTransferCharacteristic(h.preferredTransfer);
    // Siting: stated, or "left" where the decoder assumes it (HEVC: for 4:2:0 only).
    const AVChromaLocation stated = AVChromaLocation(h.chromaLocationTop + 1);
    if (codec == AV_CODEC_ID_HEVC)
        facts.chromaLocation = h.chromaFormat != 1 ? AVCHROMA_LOC_UNSPECIFIED : h.chromaLocation ? stated : AVCHROMA_LOC_LEFT;
    else
        facts.chromaLocation = h.chromaLocation ? stated : AVCHROMA_LOC_LEFT;
    switch (h.fieldOrder) {
    case picture::FieldOrder::Progressive: facts.fieldOrder = AV_FIELD_PROGRESSIVE; break;
    case picture::FieldOrder::TopFirst: facts.fieldOrder = AV_FIELD_TT; break;
    case picture::FieldOrder::BottomFirst: facts.fieldOrder = AV_FIELD_BB; break;
    case picture::FieldOrder::Unknown: facts.fieldOrder = AV_FIELD_UNKNOWN; break;
    }
    if (h.hasMastering) {
        // Coded G, B, R; FFmpeg's order is R, G, B. Chromaticity in 0.00002, luminance in 0.0001 cd/m2.
        static constexpr int kOrder[3] = {2, 0, 1};
        AVMasteringDisplayMetadata& m = facts.mastering;
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 2; ++c) m.display_primaries[i][c] = AVRational{h.displayPrimaries[kOrder[i]][c], 50000};
        m.white_point[0] = AVRational{h.whitePoint[0], 50000};
        m.white_point[1] = AVRational{h.whitePoint[1], 50000};
        m.max_luminance = AVRational{int(h.maxLuminance), 10000};
        m.min_luminance = AVRational{int(h.minLuminance), 10000};
        m.has_primaries = m.has_luminance = 1;
        facts.hasMastering = true;
    }
    if (h.hasLightLevel) {
        facts.lightLevel.MaxCLL = h.maxContentLight;
        facts.lightLevel.MaxFALL = h.maxFrameAverageLight;
        facts.hasLightLevel = true;
    }
    facts.decoded = true;
    return true;
}

}  // namespace

bool ReadPictureFactsFromHeaders(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size, PayloadForm form,
                                 PictureFacts& facts) {
    if (!ctx || !frame || size == 0) return false;
    const AVCodecID codec = ctx->codec_id;
    picture::Span config{ctx->extradata, ctx->extradata_size > 0 ? std::size_t(ctx->extradata_size) : 0,
                         IsRecord(ctx) ? picture::Layout::Record : picture::Layout::AnnexB};
    picture::Span key{frame, size, picture::Layout::AnnexB};
    if (NalCodec(codec) && FrameIsLengthPrefixed(frame, size, form)) key.layout = picture::Layout::Lengths;
    picture::Headers headers;
    bool read = false;
    if (codec == AV_CODEC_ID_H264) read = picture::ReadH264(config, key, headers);
    else if (codec == AV_CODEC_ID_HEVC) read = picture::ReadHevc(config, key, headers);
    else if (codec == AV_CODEC_ID_MPEG4) read = picture::ReadMpeg4(config, key, headers);
    PictureFacts found;
    if (!read || !FromHeaders(codec, headers, found)) return false;
    facts = found;
    return true;
}

PictureFacts ReadPictureFactsByDecoder(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size,
                                       PayloadForm form) {
    PictureFacts facts;
    if (!ctx || !frame || size == 0) return facts;
    const AVCodecID codec = ctx->codec_id;
    std::vector<uint8_t> payload = PacketFor(ctx, frame, size, form);
    if (NalCodec(codec) || codec == AV_CODEC_ID_MPEG4)
        CutBehindFirstPicture(codec, codec != AV_CODEC_ID_MPEG4 && IsRecord(ctx), payload);
    DecodeOne(ctx, payload, facts);
    return facts;
}

PictureFacts ReadPictureFacts(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size, PayloadForm form) {
    PictureFacts facts;
    if (!ctx || !frame || size == 0) return facts;
    if (ctx->codec_id == AV_CODEC_ID_PRORES && ProResFacts(frame, size, facts)) return facts;
    if (ReadPictureFactsFromHeaders(ctx, frame, size, form, facts)) return facts;
    return ReadPictureFactsByDecoder(ctx, frame, size, form);
}

bool ApplyPictureFacts(const PictureFacts& facts, AVCodecContext* ctx, AVStream* st) {
    if (!ctx) return false;
    // What the stream states, and nothing it does not: an aspect it leaves open stays open.
    ctx->sample_aspect_ratio = facts.sampleAspect;
    if (st) st->sample_aspect_ratio = facts.sampleAspect;
    if (facts.fieldOrder != AV_FIELD_UNKNOWN) ctx->field_order = facts.fieldOrder;
    if (facts.decoded) {
        ctx->color_primaries = facts.primaries;
        ctx->color_trc = facts.transfer;
        ctx->colorspace = facts.matrix;
        ctx->color_range = facts.range;
        ctx->chroma_sample_location = facts.chromaLocation;
    }
    if (facts.hasMastering)
        AddSideData(ctx, st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &facts.mastering, sizeof(facts.mastering));
    if (facts.hasLightLevel)
        AddSideData(ctx, st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &facts.lightLevel, sizeof(facts.lightLevel));
    if (facts.width <= 0 || facts.height <= 0) return false;
    if (facts.width == ctx->width && facts.height == ctx->height) return false;
    ctx->width = ctx->coded_width = facts.width;
    ctx->height = ctx->coded_height = facts.height;
    return true;
}
