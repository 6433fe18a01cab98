// Every picture fact in a written file comes from the stream: real encoders' output with its
// facts set (sample aspect ratio, colour, range, field order, HDR10 mastering display and light
// level) goes through the plug-in, and the file says what FFmpeg's own muxer writes for the same
// packets from codec parameters that carry those facts, as `ffmpeg -c copy` keeps them: the
// same pasp, tkhd, colr, fiel, mdcv and clli boxes (MP4/MOV), the same Matroska display size,
// Colour, FieldOrder and MasteringMetadata (mkvinfo, mkvmerge -J), the same ffprobe fields.
// Set MSFF_PICTURE_PRINT=1 to print each row's facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include "Browser.h"
#include "Reference.h"
#include "Scenario.h"
#include "TestSupport.h"

using namespace e2e;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

// One row: an encoder told the facts, and the containers the stream is written to.
struct FactsRow {
    const char* name;
    const char* encoder;
    const char* fourcc;
    int width, height;
    AVPixelFormat format;
    AVRational sar;  // the stream's sample aspect ratio
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace matrix;
    AVColorRange range;
    bool interlaced;             // top field first
    bool hdr10;                  // mastering display and content light level SEI
    std::vector<const char*> containers;
    const char* probedSar;       // ffprobe's sample_aspect_ratio of the file
};

// The HDR10 mastering display and light level the encoder is told (x265's notation: chromaticity
// in 0.00002 steps, luminance in 0.0001 cd/m2).
constexpr const char* kMasterDisplay = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)";

AVMasteringDisplayMetadata Hdr10Mastering() {
    AVMasteringDisplayMetadata m{};
    const int chroma = 50000, luma = 10000;
    m.display_primaries[0][0] = AVRational{34000, chroma};
    m.display_primaries[0][1] = AVRational{16000, chroma};
    m.display_primaries[1][0] = AVRational{13250, chroma};
    m.display_primaries[1][1] = AVRational{34500, chroma};
    m.display_primaries[2][0] = AVRational{7500, chroma};
    m.display_primaries[2][1] = AVRational{3000, chroma};
    m.white_point[0] = AVRational{15635, chroma};
    m.white_point[1] = AVRational{16450, chroma};
    m.min_luminance = AVRational{50, luma};
    m.max_luminance = AVRational{10000000, luma};
    m.has_primaries = m.has_luminance = 1;
    return m;
}

struct Encoded {
    EncodedStream stream;
    std::unique_ptr<AVCodecParameters, ParFree> par;
};

void MarkInterlaced(AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    frame->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
    frame->interlaced_frame = 1;
    frame->top_field_first = 1;
#endif
}

std::unique_ptr<Encoded> Encode(const FactsRow& row, int frames) {
    const AVCodec* codec = avcodec_find_encoder_by_name(row.encoder);
    if (!codec) return nullptr;
    const bool x264 = std::strcmp(row.encoder, "libx264") == 0, x265 = std::strcmp(row.encoder, "libx265") == 0;
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = row.width;
    ctx->height = row.height;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->pix_fmt = row.format;
    ctx->gop_size = 12;
    ctx->max_b_frames = x264 || x265 ? 2 : 0;
    ctx->thread_count = 1;
    ctx->sample_aspect_ratio = row.sar;
    ctx->color_primaries = row.primaries;
    ctx->color_trc = row.transfer;
    ctx->colorspace = row.matrix;
    ctx->color_range = row.range;
    if (std::strcmp(row.encoder, "prores_ks") != 0) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (row.interlaced) {
        ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        ctx->field_order = AV_FIELD_TT;
    }
    AVDictionary* options = nullptr;
    if (x264) av_dict_set(&options, "preset", "ultrafast", 0);
    if (x265) {
        av_dict_set(&options, "preset", "ultrafast", 0);
        std::string params = "log-level=error";
        if (row.hdr10) params += std::string(":hdr10=1:master-display=") + kMasterDisplay + ":max-cll=1000,400";
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    }
    int ret = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (ret < 0) return nullptr;

    auto out = std::make_unique<Encoded>();
    out->par.reset(avcodec_parameters_alloc());
    avcodec_parameters_from_context(out->par.get(), ctx.get());
    out->stream.timeBaseNum = 1;
    out->stream.timeBaseDen = 25;
    if (ctx->extradata_size > 0) out->stream.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    frame->format = row.format;
    frame->width = row.width;
    frame->height = row.height;
    av_frame_get_buffer(frame, 0);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(row.format);
    const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
    auto drain = [&]() {
        while (avcodec_receive_packet(ctx.get(), pkt) == 0) {
            EncodedPacket p;
            p.data.assign(pkt->data, pkt->data + pkt->size);
            p.pts = pkt->pts;
            p.dts = pkt->dts;
            p.key = pkt->flags & AV_PKT_FLAG_KEY;
            out->stream.packets.push_back(std::move(p));
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; ++i) {
        av_frame_make_writable(frame);
        for (int plane = 0; plane < 3; ++plane) {
            const int lines = plane == 0 ? row.height : AV_CEIL_RSHIFT(row.height, desc->log2_chroma_h);
            for (int y = 0; y < lines; ++y)
                for (int x = 0; x < frame->linesize[plane] / bytes; ++x) {
                    const unsigned v = unsigned(x + y + i * 3 + plane * 40) & 0xFF;
                    if (bytes == 2)
                        reinterpret_cast<uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] = uint16_t(v * 4);
                    else
                        frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(v);
                }
        }
        if (row.interlaced) MarkInterlaced(frame);
        // Some encoders (ProRes) take the colour from each picture, not the context.
        frame->color_primaries = row.primaries;
        frame->color_trc = row.transfer;
        frame->colorspace = row.matrix;
        frame->color_range = row.range;
        frame->pts = i;
        avcodec_send_frame(ctx.get(), frame);
        drain();
    }
    avcodec_send_frame(ctx.get(), nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return out;
}

// ProRes frame header, byte 21: aspect_ratio_information (high nibble) and frame_rate_code.
// prores_ks leaves the aspect unknown (0); a camera's or an editor's encoder states it, here
// 16:9 for the 1440x1080 picture (pixels 4:3).
void StateProResAspect16By9(EncodedStream& stream) {
    for (EncodedPacket& p : stream.packets)
        if (p.data.size() > 21) p.data[21] = uint8_t((p.data[21] & 0x0F) | 0x30);
}

uint32_t Be32(const std::string& d, std::size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint8_t(d[at + 3]);
}

std::string Hex(const std::string& d, std::size_t from, std::size_t to) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = from; i < to && i < d.size(); ++i) {
        out.push_back(digits[uint8_t(d[i]) >> 4]);
        out.push_back(digits[uint8_t(d[i]) & 15]);
    }
    return out;
}

// The boxes of MP4/MOV that carry picture facts, in file order: tkhd's size, the sample
// entry's size, and pasp, colr, fiel, mdcv, clli byte for byte.
void WalkBoxes(const std::string& d, std::size_t from, std::size_t end, bool inStsd, std::vector<std::string>& out) {
    std::size_t at = from;
    while (at + 8 <= end) {
        uint64_t size = Be32(d, at);
        const std::string type = d.substr(at + 4, 4);
        std::size_t header = 8;
        if (size == 1 && at + 16 <= end) {
            size = uint64_t(Be32(d, at + 8)) << 32 | Be32(d, at + 12);
            header = 16;
        }
        if (size == 0) size = end - at;
        if (size < header || at + size > end) return;
        const std::size_t body = at + header, stop = at + std::size_t(size);
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            WalkBoxes(d, body, stop, false, out);
        } else if (type == "stsd") {
            WalkBoxes(d, body + 8, stop, true, out);
        } else if (inStsd && stop - body >= 78) {
            out.push_back("entry " + type + " " + std::to_string(uint8_t(d[body + 24]) << 8 | uint8_t(d[body + 25])) +
                          "x" + std::to_string(uint8_t(d[body + 26]) << 8 | uint8_t(d[body + 27])));
            WalkBoxes(d, body + 78, stop, false, out);
        } else if (type == "tkhd" && stop - body >= 8) {
            out.push_back("tkhd " + std::to_string(Be32(d, stop - 8) >> 16) + "x" + std::to_string(Be32(d, stop - 4) >> 16));
        } else if (type == "pasp" || type == "colr" || type == "fiel" || type == "mdcv" || type == "clli") {
            out.push_back(type + " " + Hex(d, body, stop));
        }
        at = stop;
    }
}

std::vector<std::string> BoxFacts(const std::string& path) {
    const std::string d = Slurp(path);
    std::vector<std::string> out;
    WalkBoxes(d, 0, d.size(), false, out);
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

bool Has(const std::string& line, const char* what) { return line.find(what) != std::string::npos; }

// mkvinfo's lines for the video track's picture elements.
std::vector<std::string> MkvinfoFacts(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(RunCommand("mkvinfo '" + path + "'"))) {
        for (const char* what : {"Pixel width", "Pixel height", "Display width", "Display height", "Display unit",
                                 "Interlaced", "Field order", "olour", "olor", "light", "luminance", "coordinate",
                                 "astering", "siting"})
            if (Has(line, what)) {
                out.push_back(line.substr(line.find('+')));
                break;
            }
    }
    return out;
}

// mkvmerge -J's video properties of the picture.
std::vector<std::string> MkvmergeFacts(const std::string& path) {
    const std::string json = RunCommand("mkvmerge -J '" + path + "'");
    std::vector<std::string> out;
    for (const char* key : {"pixel_dimensions", "display_dimensions", "display_unit", "color_primaries",
                            "color_transfer_characteristics", "color_matrix_coefficients", "color_range",
                            "max_content_light", "max_frame_light", "max_luminance", "min_luminance",
                            "chromaticity_coordinates", "white_color_coordinates"}) {
        const std::string tag = std::string("\"") + key + "\": ";
        std::size_t at = json.find(tag);
        if (at == std::string::npos) continue;
        std::size_t end = json.find_first_of(",}\n", at + tag.size());
        out.push_back(std::string(key) + "=" + json.substr(at + tag.size(), end - at - tag.size()));
    }
    return out;
}

std::vector<std::string> ProbeFacts(const std::string& path) {
    return Lines(RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=width,height,sample_aspect_ratio,display_aspect_ratio,color_range,color_space,"
                            "color_transfer,color_primaries,field_order:stream_side_data "
                            "-of default=nw=1 '" + path + "'"));
}

// ffprobe's width and height of the video stream.
std::vector<std::string> Probe(const std::string& path) {
    return Lines(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of default=nw=1 '" +
                            path + "'"));
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "; ";
    return out;
}

const char* FormatOf(const char* container) {
    if (std::strcmp(container, "MSP4") == 0) return "mp4";
    if (std::strcmp(container, "MSOV") == 0) return "mov";
    return "matroska";
}

// The side data a stream that carries HDR10 metadata gets when copied: its mastering display
// and light level, at the stream.
void AddHdr10SideData(AVStream* st) {
    AVMasteringDisplayMetadata mastering = Hdr10Mastering();
    AVContentLightMetadata light{};
    light.MaxCLL = 1000;
    light.MaxFALL = 400;
    auto* m = static_cast<uint8_t*>(av_memdup(&mastering, sizeof(mastering)));
    auto* l = static_cast<uint8_t*>(av_memdup(&light, sizeof(light)));
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    av_packet_side_data_add(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                            AV_PKT_DATA_MASTERING_DISPLAY_METADATA, m, sizeof(mastering), 0);
    av_packet_side_data_add(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                            AV_PKT_DATA_CONTENT_LIGHT_LEVEL, l, sizeof(light), 0);
#else
    av_stream_add_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, m, sizeof(mastering));
    av_stream_add_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, l, sizeof(light));
#endif
}

// The chroma siting avformat_find_stream_info reports for the stream: its decoder's, after the
// first key frame (H.264 and HEVC state "left" for 4:2:0 where the VUI is silent).
AVChromaLocation DecodedChromaLocation(const AVCodecParameters* par, const EncodedStream& enc) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), par);
    ctx->thread_count = 1;
    if (!codec || avcodec_open2(ctx.get(), codec, nullptr) < 0 || enc.packets.empty()) return AVCHROMA_LOC_UNSPECIFIED;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    av_new_packet(pkt, int(enc.packets[0].data.size()));
    std::memcpy(pkt->data, enc.packets[0].data.data(), enc.packets[0].data.size());
    avcodec_send_packet(ctx.get(), pkt);
    avcodec_send_packet(ctx.get(), nullptr);
    avcodec_receive_frame(ctx.get(), frame);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ctx->chroma_sample_location;
}

Bytes Skip4(const Bytes& extradata) {
    Bytes stored(4 + extradata.size(), 0);  // sized up front (GCC 12 -Warray-bounds, as in HeadersTest)
    if (!extradata.empty()) std::memcpy(stored.data() + 4, extradata.data(), extradata.size());
    return stored;
}

const FactsRow kRows[] = {
    {"H.264 1440x1080 SAR 4:3", "libx264", "H264", 1440, 1080, AV_PIX_FMT_YUV420P, {4, 3}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, false, false, {"MSP4", "MSOV", "MSKV"}, "4:3"},
    {"H.264 720x480 SAR 10:11 BT.601", "libx264", "H264", 720, 480, AV_PIX_FMT_YUV420P, {10, 11}, AVCOL_PRI_SMPTE170M,
     AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, false, false, {"MSP4", "MSKV"}, "10:11"},
    {"HEVC HDR10 PQ BT.2020", "libx265", "HEVC", 320, 240, AV_PIX_FMT_YUV420P10LE, {1, 1}, AVCOL_PRI_BT2020,
     AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, false, true, {"MSP4", "MSOV", "MSKV"}, "1:1"},
    {"HEVC HLG BT.2020", "libx265", "HEVC", 320, 240, AV_PIX_FMT_YUV420P10LE, {1, 1}, AVCOL_PRI_BT2020,
     AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, false, false, {"MSP4", "MSKV"}, "1:1"},
    {"H.264 BT.709 full range", "libx264", "H264", 320, 240, AV_PIX_FMT_YUV420P, {1, 1}, AVCOL_PRI_BT709,
     AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, false, false, {"MSP4", "MSOV", "MSKV"}, "1:1"},
    {"H.264 720x480 interlaced TFF", "libx264", "H264", 720, 480, AV_PIX_FMT_YUV420P, {8, 9}, AVCOL_PRI_SMPTE170M,
     AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, true, false, {"MSP4", "MSKV"}, "8:9"},
    {"ProRes 1440x1080 SAR 4:3 interlaced TFF", "prores_ks", "apcn", 1440, 1080, AV_PIX_FMT_YUV422P10LE, {4, 3},
     AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, true, false, {"MSOV", "MSKV"}, "4:3"},
    {"MPEG-4 720x480 SAR 10:11", "mpeg4", "Xvid", 720, 480, AV_PIX_FMT_YUV420P, {10, 11}, AVCOL_PRI_UNSPECIFIED,
     AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, false, false, {"MSP4", "MSKV"}, "10:11"},
};

}  // namespace

TEST(PictureFacts, EachFileSaysWhatTheStreamSays) {
    const bool print = std::getenv("MSFF_PICTURE_PRINT") != nullptr;
    for (const FactsRow& row : kRows) [&] {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Encoded> enc = Encode(row, 6);
        ASSERT_NE(enc, nullptr) << "encoder " << row.encoder;
        const bool prores = std::strcmp(row.encoder, "prores_ks") == 0;
        const bool mpeg4 = std::strcmp(row.encoder, "mpeg4") == 0;
        const bool hevc = std::strcmp(row.encoder, "libx265") == 0;
        if (prores) StateProResAspect16By9(enc->stream);
        // What a copy keeps of the stream: the facts, with the field order its headers state
        // (H.264 and ProRes code frames or fields explicitly; HEVC and MPEG-4 leave progressive
        // unsaid), as avformat_find_stream_info reports them.
        AVCodecParameters* par = enc->par.get();
        if (!row.interlaced) par->field_order = prores || !(hevc || mpeg4) ? AV_FIELD_PROGRESSIVE : AV_FIELD_UNKNOWN;
        par->chroma_location = DecodedChromaLocation(par, enc->stream);
        for (const char* container : row.containers) [&] {
            SCOPED_TRACE(container);
            TempDir dir;
            const char* format = FormatOf(container);
            const bool matroska = std::strcmp(format, "matroska") == 0;
            HostStream s;
            s.kind = STREAM_TYPE_VIDEO;
            s.fourcc = row.fourcc;
            s.width = row.width;
            s.height = row.height;
            s.frames = HostFrames(enc->stream);
            if (!prores) s.extradata = mpeg4 ? Skip4(enc->stream.extradata) : HostExtraData(enc->stream.extradata);
            std::vector<HostStream> streams{s};
            const std::string path = dir.File(std::string("ours.") + format);
            {
                HostMuxer host;
                Feed(host, streams, container, path, 0);
            }
            const std::string reference = dir.File(std::string("ref.") + format);
            uint32_t tag = 0;
            if (!matroska && hevc) tag = MKTAG('h', 'v', 'c', '1');
            if (!matroska && prores) tag = MKTAG('a', 'p', 'c', 'n');
            WriteReference(reference, format, par, tag, enc->stream, HostFrames(enc->stream), [&](AVStream* st) {
                st->sample_aspect_ratio = par->sample_aspect_ratio;
                if (row.hdr10) AddHdr10SideData(st);
            });

            const std::vector<std::string> oursProbe = ProbeFacts(path), refProbe = ProbeFacts(reference);
            if (print) std::printf("[%s %s] ffprobe ours: %s\n", row.name, format, Joined(oursProbe).c_str());
            EXPECT_EQ(oursProbe, refProbe) << "ours: " << Joined(oursProbe) << "\nreference: " << Joined(refProbe);
            EXPECT_TRUE(std::find(oursProbe.begin(), oursProbe.end(), std::string("sample_aspect_ratio=") + row.probedSar) !=
                        oursProbe.end())
                << Joined(oursProbe);
            if (matroska) {
                const std::vector<std::string> ours = MkvinfoFacts(path), theirs = MkvinfoFacts(reference);
                const std::vector<std::string> oursJ = MkvmergeFacts(path), theirsJ = MkvmergeFacts(reference);
                if (print) std::printf("[%s %s] mkvinfo ours: %s\n[%s %s] mkvmerge ours: %s\n", row.name, format,
                                       Joined(ours).c_str(), row.name, format, Joined(oursJ).c_str());
                EXPECT_EQ(ours, theirs) << "ours: " << Joined(ours) << "\nreference: " << Joined(theirs);
                EXPECT_EQ(oursJ, theirsJ) << "ours: " << Joined(oursJ) << "\nreference: " << Joined(theirsJ);
            } else {
                const std::vector<std::string> ours = BoxFacts(path), theirs = BoxFacts(reference);
                if (print) std::printf("[%s %s] boxes ours: %s\n", row.name, format, Joined(ours).c_str());
                EXPECT_EQ(ours, theirs) << "ours: " << Joined(ours) << "\nreference: " << Joined(theirs);
            }
        }();
    }();
}

namespace {

EncodeParam HostVideoParam(const char* fourcc, int width, int height) {
    EncodeParam param;
    std::memset(&param, 0, sizeof(param));
    param.Video.dwFourCC = FourCC(fourcc);
    param.Video.nWidth = width;
    param.Video.nHeight = height;
    param.Video.dFrameRate = 25;
    param.Video.nBitrate = 1000000;
    return param;
}

// Hands over frames whose times start at offset (100 ns).
void FeedFrames(HostMuxer& host, std::vector<HostFrame> frames, int64_t offset) {
    for (HostFrame& f : frames) {
        f.pts += offset;
        f.dts += offset;
        MEDIA_FRAME m = ToMediaFrame(f, STREAM_TYPE_VIDEO);
        host.Frame(0, m);
    }
}

int DecodedFrames(const std::string& path) {
    std::string out = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                 "-of csv=p=0 '" + path + "' 2>/dev/null");
    return std::atoi(out.c_str());
}

// The size of each decoded picture, in order, as "WxH" (ffmpeg's decoder, errors logged).
std::vector<std::string> DecodedSizes(const std::string& path) {
    std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0:s=x '" +
                                 path + "' 2>/dev/null");
    std::vector<std::string> sizes;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        // A frame's side data adds fields after its size: "320x240x...".
        const std::string line = out.substr(at, end - at);
        const std::size_t second = line.find('x', line.find('x') + 1);
        if (end > at) sizes.push_back(line.substr(0, second));
        at = end + 1;
    }
    return sizes;
}

const wchar_t kInBandLine[] =
    L"MultiStreamFFMuxer::WritExtraData  new parameter sets after the header ,nStreamIndex = 0 : written in band at the next key frame \n";

}  // namespace

// An encoder restarted at another size after a second: its new parameter sets come through
// WriteExtraData after the header and reach the file in band at the next key frame (one line
// says so), so every frame of both halves decodes without an error, each half at its own size.
// H.264 and HEVC; HEVC in MP4/MOV ('hvc1') also where the muxer leaves parameter sets out of the
// samples (FFmpeg 9): the new sets then get a sample entry of their own.
TEST(PictureFacts, NewParameterSetsMidStreamGoInBand) {
    struct Case {
        const char* encoder;
        const char* fourcc;
        const char* container;
        const char* file;
        bool secondAsRecord;  // the new sets handed over as an hvcC record, not as units
        const char* mode = "";  // TOVAN_MSFF_MODE
    };
    for (const Case& c : {Case{"libx264", "H264", "MSP4", "restart.mp4", false},
                          Case{"libx264", "H264", "MSKV", "restart.mkv", false},
                          Case{"libx265", "HEVC", "MSP4", "restart-hevc.mp4", false},
                          Case{"libx265", "HEVC", "MSOV", "restart-hevc.mov", false},
                          Case{"libx265", "HEVC", "MSP4", "restart-hevc-crash-safe.mp4", false, "crash-safe"},
                          Case{"libx265", "HEVC", "MSOV", "restart-hevc-crash-safe.mov", false, "crash-safe"},
                          Case{"libx265", "HEVC", "MSP4", "restart-hevc-hybrid.mp4", false, "hybrid"},
                          Case{"libx265", "HEVC", "MSKV", "restart-hevc.mkv", false},
                          Case{"libx265", "HEVC", "MSKV", "restart-hevc-hvcc.mkv", true}}) [&] {
        SCOPED_TRACE(c.file);
        const EncodedStream first = EncodeVideo(c.encoder, 320, 240, 25, 25, 0);
        const EncodedStream second = EncodeVideo(c.encoder, 160, 96, 25, 25, 0);
        TempDir dir;
        std::vector<uint8_t> secondSets = HostExtraData(second.extradata);
        if (c.secondAsRecord) {
            // The hvcC record FFmpeg's MP4 muxer makes of the second encoder's header.
            const std::string ref = dir.File("ref.mp4");
            {
                HostMuxer host;
                EncodeParam refParam = HostVideoParam(c.fourcc, 160, 96);
                ASSERT_EQ(host.Add(STREAM_TYPE_VIDEO, 0, refParam), 1);
                ASSERT_EQ(host.Open("MSP4", ref), 1);
                host.ExtraData(0, secondSets);
                FeedFrames(host, HostFrames(second), 0);
            }
            const ReadFile read = ReadBack(ref);
            ASSERT_TRUE(read.ok);
            secondSets = read.streams[0].extradata;
            ASSERT_GT(secondSets.size(), 23u);
            ASSERT_EQ(secondSets[0], 1);
        }
        const std::string path = dir.File(c.file);
        LogCapture log;
        if (*c.mode) setenv("TOVAN_MSFF_MODE", c.mode, 1);
        {
            HostMuxer host;
            EncodeParam param = HostVideoParam(c.fourcc, 320, 240);
            ASSERT_EQ(host.Add(STREAM_TYPE_VIDEO, 0, param), 1);
            ASSERT_EQ(host.Open(c.container, path), 1);
            host.ExtraData(0, HostExtraData(first.extradata));
            FeedFrames(host, HostFrames(first), 0);
            host.ExtraData(0, secondSets);
            FeedFrames(host, HostFrames(second), 25 * 400000);
        }
        unsetenv("TOVAN_MSFF_MODE");
        EXPECT_EQ(log.Count(kInBandLine), 1);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
        EXPECT_EQ(DecodedFrames(path), int(first.packets.size() + second.packets.size()));
        std::vector<std::string> sizes(first.packets.size(), "320x240");
        sizes.insert(sizes.end(), second.packets.size(), "160x96");
        EXPECT_EQ(DecodedSizes(path), sizes) << "the second half is decoded with its own parameter sets";
    }();
}

// One handle, two files: the second stream is 640x360 while the host's record still says
// 1280x720. The second file's sample entry, tkhd and Matroska track follow the stream's SPS,
// and one line says the host's size was not taken.
TEST(PictureFacts, ReusedHandleTakesTheSizeOfTheNewStream) {
    const EncodedStream big = EncodeVideo("libx264", 1280, 720, 25, 5, 0);
    const EncodedStream small = EncodeVideo("libx264", 640, 360, 25, 5, 0);
    const std::wstring line =
        L"MultiStreamFFMuxer::WriteEncodePacket picture size from the stream ,outStreamIndex =0 ,640x360 ,host 1280x720 \n";
    for (const char* container : {"MSP4", "MSKV"}) [&] {
        SCOPED_TRACE(container);
        TempDir dir;
        const bool matroska = std::strcmp(container, "MSKV") == 0;
        const std::string firstPath = dir.File(matroska ? "first.mkv" : "first.mp4");
        const std::string secondPath = dir.File(matroska ? "second.mkv" : "second.mp4");
        LogCapture log;
        {
            HostMuxer host;
            EncodeParam param = HostVideoParam("H264", 1280, 720);
            ASSERT_EQ(host.Add(STREAM_TYPE_VIDEO, 0, param), 1);
            ASSERT_EQ(host.Open(container, firstPath), 1);
            host.ExtraData(0, HostExtraData(big.extradata));
            FeedFrames(host, HostFrames(big), 0);
            ASSERT_EQ(host.Open(container, secondPath), 1);
            host.ExtraData(0, HostExtraData(small.extradata));
            FeedFrames(host, HostFrames(small), 0);
        }
        EXPECT_EQ(log.Count(line), 1);
        EXPECT_EQ(Probe(secondPath), std::vector<std::string>({"width=640", "height=360"}));
        EXPECT_EQ(Probe(firstPath), std::vector<std::string>({"width=1280", "height=720"}));
        if (matroska) {
            const std::vector<std::string> facts = MkvinfoFacts(secondPath);
            EXPECT_NE(std::find(facts.begin(), facts.end(), "+ Pixel width: 640"), facts.end()) << Joined(facts);
            EXPECT_NE(std::find(facts.begin(), facts.end(), "+ Pixel height: 360"), facts.end()) << Joined(facts);
        } else {
            const std::vector<std::string> boxes = BoxFacts(secondPath);
            EXPECT_NE(std::find(boxes.begin(), boxes.end(), "tkhd 640x360"), boxes.end()) << Joined(boxes);
            EXPECT_NE(std::find(boxes.begin(), boxes.end(), "entry avc1 640x360"), boxes.end()) << Joined(boxes);
        }
        EXPECT_EQ(FfmpegDecodeErrors(secondPath), "");
    }();
}

namespace {

// The page reports the size the browser gives the picture once it knows the file's header.
const char* kSizePage = R"(<!doctype html><html><body><video id="v" src="/clip.mp4" muted preload="auto"></video>
<script>
const v = document.getElementById('v');
function report(what) { fetch('/report?' + what).catch(() => {}); }
v.addEventListener('error', () => report('error=' + (v.error ? v.error.code : 0)));
v.addEventListener('loadeddata', () => report('width=' + v.videoWidth + '&height=' + v.videoHeight));
</script></body></html>)";

}  // namespace

// H.264 1440x1080 with pixels 4:3 in its SPS: headless Chromium shows the MP4 at 1920x1080.
TEST(PictureFacts, HeadlessChromiumShowsTheAnamorphicMp4At1920x1080) {
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (scripts/deps.sh installs it): browser size not checked";
    const std::string noSandbox = NoSandboxReason(chromium);
    std::unique_ptr<Encoded> enc = Encode(kRows[0], 12);
    ASSERT_NE(enc, nullptr);
    TempDir dir;
    const std::string path = dir.File("anamorphic.mp4");
    HostStream s;
    s.kind = STREAM_TYPE_VIDEO;
    s.fourcc = "H264";
    s.width = 1440;
    s.height = 1080;
    s.frames = HostFrames(enc->stream);
    s.extradata = HostExtraData(enc->stream.extradata);
    std::vector<HostStream> streams{s};
    {
        HostMuxer host;
        Feed(host, streams, "MSP4", path, 0);
    }
    const std::string report = PlayInChromium(chromium, kSizePage, path, dir, "anamorphic", !noSandbox.empty());
    ASSERT_FALSE(report.empty()) << "the page reported nothing within " << PageWaitSeconds() << " s";
    EXPECT_EQ(report, "/report?width=1920&height=1080");
}

// A stream whose first frame is not a key frame is described without one, and one line says
// so; every frame it hands over is still written.
TEST(PictureFacts, NoKeyFrameBeforeTheHeaderIsSaid) {
    const EncodedStream enc = EncodeVideo("libx264", 320, 240, 25, 24, 0);
    std::vector<HostFrame> frames = HostFrames(enc);
    ASSERT_TRUE(frames[0].key);
    frames.erase(frames.begin());  // the host starts behind the first key frame
    ASSERT_FALSE(frames[0].key);
    TempDir dir;
    const std::string path = dir.File("late-key.mkv");
    LogCapture log;
    {
        HostMuxer host;
        EncodeParam param = HostVideoParam("H264", 320, 240);
        ASSERT_EQ(host.Add(STREAM_TYPE_VIDEO, 0, param), 1);
        ASSERT_EQ(host.Open("MSKV", path), 1);
        host.ExtraData(0, HostExtraData(enc.extradata));
        FeedFrames(host, frames, 0);
    }
    EXPECT_EQ(log.Count(L"MultiStreamFFMuxer::WriteEncodePacket no key frame before the header ,outStreamIndex =0 : aspect, colour and field order not known \n"),
              1);
    EXPECT_EQ(FfprobePacketCounts(path, 1), std::vector<int>{int(frames.size())});
}
