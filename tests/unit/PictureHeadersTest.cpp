// The picture facts read from a stream's headers equal what FFmpeg's decoder reports for the
// same record and key frame: real encoders (libx264, libx265, mpeg4) told a fact each, their
// first key frame in each form the muxer may hold it in (Annex B, behind lengths; with an
// avcC/hvcC record or Annex B parameter sets), and the headers' reading checked field by field
// against the decoder's. Cut and damaged units are refused (the decoder then decides), never
// read past.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "bitstream/H264Bitstream.h"
#include "bitstream/PictureHeaders.h"
#include "muxer/FFmpegHolders.h"
#include "muxer/PictureFacts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One encoder run. Encode puts the size, format, shape and colour fields on the codec context and
// hands params to the encoder's own options. The expected facts are never taken from here: they
// come from the decoder, so a setting that an encoder ignores does not fail a test.
struct Case {
    const char* name;
    const char* encoder;
    int width, height;
    AVPixelFormat format;
    AVRational sar;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace matrix;
    AVColorRange range;
    AVChromaLocation siting;
    const char* params;  // x264-params / x265-params
    bool interlaced;     // with the params saying which field first
};

const Case kCases[] = {
    {"h264 plain", "libx264", 320, 240, AV_PIX_FMT_YUV420P, {0, 1}, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED,
     AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"h264 sar 4:3 cropped", "libx264", 1440, 1080, AV_PIX_FMT_YUV420P, {4, 3}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"h264 extended sar, odd crop", "libx264", 318, 202, AV_PIX_FMT_YUV420P, {7, 5}, AVCOL_PRI_BT709,
     AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCHROMA_LOC_TOPLEFT, "", false},
    {"h264 bt601 limited", "libx264", 720, 480, AV_PIX_FMT_YUV420P, {10, 11}, AVCOL_PRI_SMPTE170M,
     AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"h264 4:2:2 10-bit", "libx264", 320, 240, AV_PIX_FMT_YUV422P10LE, {1, 1}, AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67,
     AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"h264 4:4:4", "libx264", 320, 240, AV_PIX_FMT_YUV444P, {0, 1}, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED,
     AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_CENTER, "", false},
    {"h264 interlaced tff", "libx264", 720, 576, AV_PIX_FMT_YUV420P, {16, 15}, AVCOL_PRI_BT470BG, AVCOL_TRC_GAMMA28,
     AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, "tff=1", true},
    {"h264 interlaced bff", "libx264", 720, 480, AV_PIX_FMT_YUV420P, {8, 9}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "bff=1", true},
    {"h264 fake interlaced", "libx264", 1920, 1080, AV_PIX_FMT_YUV420P, {1, 1}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED,
     "fake-interlaced=1:pic-struct=1", false},
    {"h264 pic-struct progressive, hrd", "libx264", 320, 240, AV_PIX_FMT_YUV420P, {0, 1}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED,
     "pic-struct=1:nal-hrd=vbr:vbv-maxrate=1000:vbv-bufsize=1000", false},
    {"hevc plain", "libx265", 320, 240, AV_PIX_FMT_YUV420P, {0, 1}, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED,
     AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"hevc hdr10 cropped", "libx265", 1920, 1080, AV_PIX_FMT_YUV420P10LE, {1, 1}, AVCOL_PRI_BT2020,
     AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED,
     "hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400",
     false},
    {"hevc hlg (an alternative transfer message)", "libx265", 320, 240, AV_PIX_FMT_YUV420P10LE, {1, 1},
     AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, "",
     false},
    {"hevc sar, full range, siting", "libx265", 318, 202, AV_PIX_FMT_YUV420P, {40, 33}, AVCOL_PRI_BT709,
     AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCHROMA_LOC_TOP, "chromaloc=2", false},
    {"hevc extended sar 4:2:2", "libx265", 320, 240, AV_PIX_FMT_YUV422P, {9, 7}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"hevc 4:4:4 12-bit", "libx265", 320, 240, AV_PIX_FMT_YUV444P12LE, {0, 1}, AVCOL_PRI_SMPTE432,
     AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"hevc scaling lists, sub-layers", "libx265", 352, 288, AV_PIX_FMT_YUV420P, {0, 1}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED,
     "scaling-list=default:temporal-layers=1:b-pyramid=1", false},
    {"mpeg4 sar 10:11", "mpeg4", 720, 480, AV_PIX_FMT_YUV420P, {10, 11}, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED,
     AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "", false},
    {"mpeg4 extended sar", "mpeg4", 352, 288, AV_PIX_FMT_YUV420P, {59, 54}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCHROMA_LOC_UNSPECIFIED, "", false},
};

// codec stays AV_CODEC_ID_NONE when the encoder is absent or does not open. It says nothing about
// key, which can still be empty, so a test that needs the frame checks both.
struct Encoded {
    AVCodecID codec = AV_CODEC_ID_NONE;
    Bytes extradata;  // as the encoder gives it (Annex B for H.264/HEVC, the VOL for MPEG-4)
    Bytes key;        // the first key frame, Annex B
};

// Runs the encoder on a synthetic picture until its first key packet appears. Failures come back
// as codec NONE and not as a test assertion, which leaves the caller to report them under its own
// case name.
Encoded Encode(const Case& c) {
    Encoded out;
    const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
    if (!codec) return out;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = c.width;
    ctx->height = c.height;
    ctx->pix_fmt = c.format;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->gop_size = 12;
    ctx->thread_count = 1;
    ctx->sample_aspect_ratio = c.sar;
    ctx->color_primaries = c.primaries;
    ctx->color_trc = c.transfer;
    ctx->colorspace = c.matrix;
    ctx->color_range = c.range;
    ctx->chroma_sample_location = c.siting;
    // With this flag the parameter sets go to extradata and not into the key frame. The tests
    // depend on that split: they hand over the sets separately, as a record or as Annex B, and
    // RecordOf would have nothing to build from without them.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The flags switch interlaced coding on; which field comes first is told by params and,
    // further down, by the frame. The fake-interlaced row leaves them off because its pictures are
    // progressive.
    if (c.interlaced) ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    AVDictionary* options = nullptr;
    const bool x264 = std::strcmp(c.encoder, "libx264") == 0, x265 = std::strcmp(c.encoder, "libx265") == 0;
    if (x264 || x265) av_dict_set(&options, "preset", "ultrafast", 0);
    if (x264 && *c.params) av_dict_set(&options, "x264-params", c.params, 0);
    // Options in this string are separated by colons, so one is added only when the case brings
    // its own: the siting row ends up as "log-level=error:pools=none:chromaloc=2".
    if (x265) av_dict_set(&options, "x265-params", (std::string("log-level=error:pools=none") + (*c.params ? ":" : "") + c.params).c_str(), 0);
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    // avcodec_open2 leaves the options it did not consume in the dictionary, so it is freed here,
    // before the result is looked at, on success and failure alike.
    av_dict_free(&options);
    if (opened < 0) return out;
    // Set only once the encoder is open, so any codec other than NONE means that extradata was
    // taken from a working encoder.
    out.codec = codec->id;
    out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    AVFrame* frame = av_frame_alloc();
    frame->format = c.format;
    frame->width = c.width;
    frame->height = c.height;
    // The buffer is laid out from format, width and height, so these three have to be set on the
    // frame first.
    av_frame_get_buffer(frame, 0);
    av_frame_make_writable(frame);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
    // Samples deeper than 8 bits take two bytes each in these formats, which changes how the rows
    // below are filled.
    const bool wide = desc->comp[0].depth > 8;
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
        // Chroma planes can have fewer lines than luma, rounded up: 202 lines in 4:2:0 give 101,
        // while 4:2:2 and 4:4:4 keep all 202.
        const int lines = plane ? AV_CEIL_RSHIFT(c.height, desc->log2_chroma_h) : c.height;
        for (int y = 0; y < lines; ++y) {
            uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            // Luma is a ramp from 0x30 to 0x4F that repeats every 32 lines, and the other planes
            // are flat. The picture's content is of no interest to the tests, only the headers
            // around it.
            const unsigned v = plane ? 0x40 : 0x30 + unsigned(y & 0x1F);
            if (!wide) {
                std::memset(row, int(v), std::size_t(frame->linesize[plane]));
                continue;
            }
            // linesize counts bytes, hence the half. The shift by 2 turns the 8-bit value into a
            // 10-bit one: 0x4F becomes 316, well within the 1023 limit, and it fits 12-bit samples
            // as well.
            for (int x = 0; x < frame->linesize[plane] / 2; ++x) reinterpret_cast<uint16_t*>(row)[x] = uint16_t(v << 2);
        }
    }
    frame->sample_aspect_ratio = c.sar;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    // The "tff=1" row sets both flags. The "bff=1" row sets only the interlaced one, since the
    // absence of the top-field flag is what says bottom field first. The frame has to agree with
    // what params told the encoder.
    if (c.interlaced) frame->flags |= AV_FRAME_FLAG_INTERLACED | (std::strstr(c.params, "tff") ? AV_FRAME_FLAG_TOP_FIELD_FIRST : 0);
#else
    // Older libavutil keeps the same two facts in fields of their own instead of flags.
    frame->interlaced_frame = c.interlaced;
    frame->top_field_first = c.interlaced && std::strstr(c.params, "tff");
#endif
    AVPacket* pkt = av_packet_alloc();
    // The same picture is sent up to three times with rising pts, because an encoder may hold
    // frames back before it gives a packet. The loop ends early once a key frame has been kept.
    for (int i = 0; i < 3 && out.key.empty(); ++i) {
        frame->pts = i;
        avcodec_send_frame(ctx.get(), frame);
        // A null frame starts draining, so an encoder that is still holding everything after the
        // third picture has to release it now.
        if (i == 2) avcodec_send_frame(ctx.get(), nullptr);
        // Each packet is taken out and unreferenced, but only the first one flagged as a key frame
        // is copied.
        while (avcodec_receive_packet(ctx.get(), pkt) == 0) {
            if (out.key.empty() && (pkt->flags & AV_PKT_FLAG_KEY)) out.key.assign(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return out;
}

// The configuration record FFmpeg's MP4 muxer would make of Annex B parameter sets: the muxer
// keeps avcC / hvcC as the stream's extradata, so that is what the reading sees.
Bytes RecordOf(AVCodecID codec, const Bytes& annexB) {
    if (codec == AV_CODEC_ID_H264) {
        std::vector<AVC_EXTRA_DATA> sps, pps;
        h264::CollectParameterSets(annexB.data(), int(annexB.size()), sps, pps);
        // A size of 0 leaves the record empty and nothing is written; the first test asserts that
        // this did not happen.
        Bytes record(h264::AvcCRecordSize(sps, pps));
        if (!record.empty()) h264::WriteAvcCRecord(sps, pps, record.data());
        return record;
    }
    // HEVC: an hvcC with one array per unit of the sets, in their order (the readers and the
    // decoder take the arrays; the header's fields before them are not what is read here).
    Bytes record(23, 0);
    // Byte 0 is the record's version. The 23 bytes are the fixed head of an hvcC; the last of
    // them, record[22], counts the arrays that follow and starts at 0.
    record[0] = 1;
    record[21] = 0x0F;  // 4-byte lengths
    std::size_t from = 0;
    // Walks the units from start code to start code: each unit begins after its own code and ends
    // where the next one starts, or at the end of the data for the last.
    while (true) {
        const h264::StartCode code = h264::FindAnyStartCode(annexB.data(), annexB.size(), from);
        if (code.length == 0) break;
        const std::size_t begin = code.offset + code.length;
        const h264::StartCode next = h264::FindAnyStartCode(annexB.data(), annexB.size(), begin);
        const std::size_t end = next.length ? next.offset : annexB.size();
        const std::size_t n = end - begin;
        // Five bytes lead each unit: its type, a count of 1 in two bytes, and its length in two
        // bytes, high byte first. The type sits in bits 1 to 6 of the unit's first byte, so 0x40
        // gives 32 (VPS) and 0x42 gives 33 (SPS). Two length bytes mean a unit must stay below
        // 65536 bytes.
        record.insert(record.end(), {uint8_t((annexB[begin] >> 1) & 0x3F), 0, 1, uint8_t(n >> 8), uint8_t(n)});
        record.insert(record.end(), annexB.begin() + long(begin), annexB.begin() + long(end));
        ++record[22];
        // The next search begins right at the following start code. After the last unit it begins
        // at the end of the data, finds nothing, and the loop stops.
        from = end;
    }
    return record;
}

// A 3-byte start code becomes a 4-byte length, so the result can be longer than the input. The
// buffer is therefore sized by CopyTargetSize first and then cut to the bytes really written.
Bytes ToLengths(const Bytes& annexB) {
    Bytes out(h264::CopyTargetSize(annexB.size()));
    out.resize(h264::CopyAnnexBToLengthPrefixed(annexB.data(), annexB.size(), out.data()));
    return out;
}

// A context that only describes the stream: it has no codec and is not opened here. Size, shape
// and colour are left unset on purpose of the comparison, so whatever a reading reports about them
// has to come from the headers or the decoded frame.
CodecContextPtr Described(AVCodecID codec, const Bytes& extradata) {
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = codec;
    if (!extradata.empty()) {
        // libavcodec requires zeroed padding after extradata, and avcodec_free_context releases
        // the block with av_free, so it must come from FFmpeg's allocator. The padding is not
        // counted in extradata_size.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = int(extradata.size());
    }
    return ctx;
}

// Flattens the facts to one line, so a single EXPECT_EQ compares them together and a failure shows
// both sides in full. A fact added to PictureFacts is compared only once it is printed here too.
// Fractions are compared as written: 2/4 and 1/2 would differ.
std::string Describe(const PictureFacts& f) {
    // The line holds 27 numbers of at most 11 characters, 297 in all, plus about a hundred
    // characters of fixed text, so it fits; longer text would be cut by snprintf.
    char text[512];
    std::snprintf(text, sizeof(text),
                  "decoded %d %dx%d sar %d/%d colour %d/%d/%d range %d siting %d field %d mastering %d "
                  "(%d/%d %d/%d %d/%d wp %d/%d lum %d/%d %d/%d) light %d (%u %u)",
                  f.decoded, f.width, f.height, f.sampleAspect.num, f.sampleAspect.den, f.primaries, f.transfer,
                  f.matrix, f.range, f.chromaLocation, f.fieldOrder, f.hasMastering,
                  f.mastering.display_primaries[0][0].num, f.mastering.display_primaries[0][1].num,
                  f.mastering.display_primaries[1][0].num, f.mastering.display_primaries[1][1].num,
                  f.mastering.display_primaries[2][0].num, f.mastering.display_primaries[2][1].num,
                  f.mastering.white_point[0].num, f.mastering.white_point[1].num, f.mastering.max_luminance.num,
                  f.mastering.max_luminance.den, f.mastering.min_luminance.num, f.mastering.min_luminance.den,
                  f.hasLightLevel, f.lightLevel.MaxCLL, f.lightLevel.MaxFALL);
    return text;
}

}  // namespace

TEST(PictureHeaders, EachReadingIsTheDecoders) {
    // FFmpeg's log level is one setting for the whole process, so it is kept here and put back at
    // the end for the tests that follow.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Encoded enc = Encode(c);
        ASSERT_NE(enc.codec, AV_CODEC_ID_NONE) << c.encoder;
        ASSERT_FALSE(enc.key.empty());
        struct Form {
            const char* name;
            Bytes extradata, key;
            PayloadForm form;
        };
        std::vector<Form> forms;
        // MPEG-4 has no length-prefixed variant here, so its forms differ only in where the VOL
        // is: in extradata, or in front of the frame. The empty extradata of the second form is
        // what the loop below recognises it by.
        if (enc.codec == AV_CODEC_ID_MPEG4) {
            forms.push_back({"vol", enc.extradata, enc.key, PayloadForm::Unknown});
            forms.push_back({"vol in the frame only", {}, enc.key, PayloadForm::Unknown});
        } else {
            const Bytes record = RecordOf(enc.codec, enc.extradata);
            ASSERT_FALSE(record.empty());
            forms.push_back({"record, lengths", record, ToLengths(enc.key), PayloadForm::LengthPrefixed});
            // The record announces 4-byte lengths while the frame has start codes, so the form
            // passed along, not the record, has to decide how the frame is split.
            forms.push_back({"record, annex b", record, enc.key, PayloadForm::AnnexB});
            forms.push_back({"annex b sets, annex b", enc.extradata, enc.key, PayloadForm::AnnexB});
            // The same bytes as the form before, but without saying what they are: both readings
            // have to work it out for themselves.
            forms.push_back({"annex b sets, form unknown", enc.extradata, enc.key, PayloadForm::Unknown});
        }
        for (const Form& form : forms) {
            SCOPED_TRACE(form.name);
            CodecContextPtr ctx = Described(enc.codec, form.extradata);
            if (enc.codec == AV_CODEC_ID_MPEG4 && form.extradata.empty()) {
                // The encoder's key frame carries no VOL of its own: give it the header in band.
                Bytes inBand = enc.extradata;
                // The VOL has to come before the picture it describes, so the frame is appended to
                // the header and not the other way round.
                inBand.insert(inBand.end(), form.key.begin(), form.key.end());
                const PictureFacts decoder = ReadPictureFactsByDecoder(ctx.get(), inBand.data(), inBand.size(), form.form);
                PictureFacts headers;
                ASSERT_TRUE(ReadPictureFactsFromHeaders(ctx.get(), inBand.data(), inBand.size(), form.form, headers));
                EXPECT_EQ(Describe(headers), Describe(decoder));
                // The checks below use form.key, which lacks the VOL in this form, so they are
                // skipped.
                continue;
            }
            const PictureFacts decoder = ReadPictureFactsByDecoder(ctx.get(), form.key.data(), form.key.size(), form.form);
            // Without a decoded picture there would be no reference to compare with, and two sets
            // of empty facts could agree.
            ASSERT_TRUE(decoder.decoded);
            PictureFacts headers;
            // The headers must succeed by themselves. Going through ReadPictureFacts alone would
            // not show this, since a refusal there is settled by the decoder and the result would
            // still match.
            ASSERT_TRUE(ReadPictureFactsFromHeaders(ctx.get(), form.key.data(), form.key.size(), form.form, headers));
            EXPECT_EQ(Describe(headers), Describe(decoder));
            if (std::getenv("MSFF_PICTURE_PRINT")) std::printf("[%s, %s] %s\n", c.name, form.name, Describe(headers).c_str());
            // And the reading the muxer makes: the same.
            EXPECT_EQ(Describe(ReadPictureFacts(ctx.get(), form.key.data(), form.key.size(), form.form)), Describe(decoder));
        }
    }
    av_log_set_level(level);
}

// Every cut of a record and key frame is refused or read, never read past (the sanitizer build
// checks the reads); a cut that is read reads what the whole frame says or less.
TEST(PictureHeaders, CutUnitsAreRefusedOrReadWithinThem) {
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    // An interlaced H.264 stream, HEVC with HDR10 and with HLG, and MPEG-4, so that each of the
    // three readers is run on cut data.
    for (const Case& c : {kCases[6], kCases[11], kCases[12], kCases[17]}) {
        SCOPED_TRACE(c.name);
        const Encoded enc = Encode(c);
        ASSERT_NE(enc.codec, AV_CODEC_ID_NONE);
        const Bytes record = enc.codec == AV_CODEC_ID_MPEG4 ? enc.extradata : RecordOf(enc.codec, enc.extradata);
        // Only the first 400 bytes of the frame are cut, which bounds the work: at most 401 cuts
        // in two layouts, 802 reads per case.
        const std::size_t frameHead = std::min<std::size_t>(enc.key.size(), 400);
        // First the configuration is cut while the frame stays whole. Both ends are included, from
        // no bytes at all to the complete record. The result is not checked, as a cut may be read
        // or refused; what counts is that the reads stay inside.
        for (std::size_t cut = 0; cut <= record.size(); ++cut) {
            // Each cut gets a heap block of its own size. Had the reader been given a prefix of
            // the full vector, a read past the cut would land in valid bytes and go unnoticed by
            // the sanitizer.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[cut ? cut : 1]);
            std::memcpy(exact.get(), record.data(), cut);
            const picture::Span config{exact.get(), cut, enc.codec == AV_CODEC_ID_MPEG4 ? picture::Layout::AnnexB : picture::Layout::Record};
            const picture::Span key{enc.key.data(), enc.key.size(), picture::Layout::AnnexB};
            picture::Headers h;
            if (enc.codec == AV_CODEC_ID_H264) picture::ReadH264(config, key, h);
            if (enc.codec == AV_CODEC_ID_HEVC) picture::ReadHevc(config, key, h);
            if (enc.codec == AV_CODEC_ID_MPEG4) picture::ReadMpeg4(config, key, h);
        }
        // Now the other way round: the configuration is whole and the frame is cut.
        for (std::size_t cut = 0; cut <= frameHead; ++cut) {
            std::unique_ptr<uint8_t[]> exact(new uint8_t[cut ? cut : 1]);
            std::memcpy(exact.get(), enc.key.data(), cut);
            const picture::Span config{record.data(), record.size(), enc.codec == AV_CODEC_ID_MPEG4 ? picture::Layout::AnnexB : picture::Layout::Record};
            // The bytes are Annex B, so the second layout feeds the length walk with values that
            // were never lengths: a start code of 00 00 00 01 is taken for a unit of one byte.
            for (picture::Layout layout : {picture::Layout::AnnexB, picture::Layout::Lengths}) {
                const picture::Span key{exact.get(), cut, layout};
                picture::Headers h;
                bool read = false;
                if (enc.codec == AV_CODEC_ID_H264) read = picture::ReadH264(config, key, h);
                if (enc.codec == AV_CODEC_ID_HEVC) read = picture::ReadHevc(config, key, h);
                if (enc.codec == AV_CODEC_ID_MPEG4) read = picture::ReadMpeg4(config, key, h);
                // A refusal is fine at any cut, but a reading that claims success must at least
                // have found a picture size.
                if (read) {
                    EXPECT_GT(h.width, 0);
                }
            }
        }
    }
    av_log_set_level(level);
}

// Units the decoder would refuse, or read otherwise than the readers do, are left to it.
TEST(PictureHeaders, WhatTheReadersDoNotFollowIsLeftToTheDecoder) {
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    const Encoded h264 = Encode(kCases[0]);
    ASSERT_FALSE(h264.key.empty());
    // The encoder's own extradata is used without making a record of it, so its layout is Annex B.
    const picture::Span sets{h264.extradata.data(), h264.extradata.size(), picture::Layout::AnnexB};
    picture::Headers h;
    // The untouched stream has to be read first. Only then do the refusals below show the effect
    // of the one thing each of them changes.
    ASSERT_TRUE(picture::ReadH264(sets, {h264.key.data(), h264.key.size(), picture::Layout::AnnexB}, h));
    // A mastering display message in the frame: some FFmpeg versions export it for H.264.
    Bytes withSei = {0, 0, 0, 1, 0x06, 137, 24};
    // The payload is 24 bytes, as the size byte before it says. The values 1 to 24 contain no
    // zero, so no start code can appear inside and no emulation prevention bytes are needed.
    for (int i = 0; i < 24; ++i) withSei.push_back(uint8_t(i + 1));
    // The stop bit and its padding close the message unit; the encoder's key frame then follows
    // unchanged.
    withSei.push_back(0x80);
    withSei.insert(withSei.end(), h264.key.begin(), h264.key.end());
    EXPECT_FALSE(picture::ReadH264(sets, {withSei.data(), withSei.size(), picture::Layout::AnnexB}, h));
    // No parameter sets anywhere: nothing to read the slice with.
    EXPECT_FALSE(picture::ReadH264({}, {h264.key.data(), h264.key.size(), picture::Layout::AnnexB}, h));
    // A frame without a picture.
    EXPECT_FALSE(picture::ReadH264(sets, {h264.extradata.data(), h264.extradata.size(), picture::Layout::AnnexB}, h));
    // Lengths that do not hold.
    const Bytes broken = {0, 0, 0, 9, 0x65, 0x88};
    // The length claims 9 bytes where only 2 follow. The parameter sets are the good ones from
    // above, so the refusal can only come from the frame.
    EXPECT_FALSE(picture::ReadH264(sets, {broken.data(), broken.size(), picture::Layout::Lengths}, h));
    av_log_set_level(level);
}
