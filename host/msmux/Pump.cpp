/*
 * Moves packets from an opened input into a file written by the plug-in, without re-encoding video
 * or audio; text subtitles are decoded and encoded again. PlanStreams decides per input stream
 * which codec code it gets or why it is dropped, and puts the result in a Session. WriteFile then
 * registers the streams, opens the file, sends codec headers, feeds packets through SendVideo,
 * SendAudio or SendSubtitle, and closes. A Plan carries the state of one stream through all of
 * this, and the Writer wraps the plug-in's function table and counts what it took or refused.
 */
#include "Pump.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "AssHeader.h"
#include "ContainerCheck.h"
#include "FFmpegPtr.h"
#include "FourCC.h"
#include "HostBitstream.h"
#include "OutputFile.h"
#include "PluginLoader.h"
#include "Progress.h"

namespace msmux {

using hostkit::Accepts;
using hostkit::AdtsHeaderSize;
using hostkit::Bytes;
using hostkit::FourCC;
using hostkit::FourCCText;
using hostkit::LengthPrefixedToAnnexB;
using hostkit::Narrow;
using hostkit::NormaliseAnnexB;
using hostkit::ParseAvcC;
using hostkit::ParseHvcC;
using hostkit::PluginExtraData;
using hostkit::SplitAnnexB;
using hostkit::Units;

namespace {

// The plug-in's time unit is 100 ns, so one second is 10000000.
constexpr AVRational kHostTime{1, 10000000};

using Context = hostkit::CodecContextPtr;

// Selects how the payload is prepared: H264 and Hevc go over with start codes, Aac loses its ADTS
// header, Subtitle is converted, and Plain passes unchanged.
enum class Handling { H264, Hevc, Plain, Aac, Subtitle };

// One carried stream. PlanStreams fills in the routing and timing fields; WriteFile and the Send
// functions change the rest as packets pass, so a Plan serves for a single run.
struct Plan {
    int input = 0;
    int output = 0;
    AV_STREAM_TYPE kind = STREAM_TYPE_VIDEO;
    uint32_t fourcc = 0;
    Handling handling = Handling::Plain;
    AVRational timeBase{1, 1};
    int lengthSize = 0;        // NAL length size of length-prefixed input; 0 for Annex B
    // Stays false for H.264 until an SPS and a PPS have both been found; while it is false,
    // SendVideo may search packets for them.
    bool extraDataSent = false;
    // Decoding times for inputs that store none (Matroska): constant frame spacing, started
    // early enough for the stream's reordering.
    int64_t frameDuration = 0;  // in timeBase
    int reorderDepth = 0;
    int64_t firstPts = AV_NOPTS_VALUE;
    int64_t videoPackets = 0;
    Units collected;           // H.264 sets found in-band while no extradata is known
    // audio grouping
    Bytes pending;
    // One byte count per packet held in pending, in order, so their sum is the size of pending.
    // Empty means that no group has been started.
    std::vector<int> sizes;
    int64_t pendingPts = 0;
    int64_t pendingDuration = 0;
    // subtitles
    Context decoder, encoder;
    StreamReport report;
};

std::string KindName(AV_STREAM_TYPE kind) {
    return kind == STREAM_TYPE_VIDEO ? "video" : kind == STREAM_TYPE_AUDIO ? "audio" : "subtitle";
}

bool IsTextSubtitle(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_SSA:
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_TEXT:
    case AV_CODEC_ID_MOV_TEXT:
    case AV_CODEC_ID_WEBVTT:
        return true;
    default:
        return false;
    }
}

// The ProRes FourCC from the input's codec tag, else from its profile.
uint32_t ProResFourCC(const AVCodecParameters* par) {
    // A known tag wins over the profile, since it names the variant directly. Otherwise the
    // profile is an index, so 3 gives apch, and a profile outside 0 to 4, unknown ones included,
    // ends at apcn.
    for (const char* code : {"apco", "apcs", "apcn", "apch", "ap4h"})
        if (par->codec_tag == FourCC(code)) return par->codec_tag;
    static const char* kByProfile[] = {"apco", "apcs", "apcn", "apch", "ap4h"};
    if (par->profile >= 0 && par->profile <= 4) return FourCC(kByProfile[par->profile]);
    return FourCC("apcn");
}

// The first candidate FourCC that the format's list accepts, or 0.
uint32_t Pick(const ENCODER_ENTRY* list, std::initializer_list<const char*> candidates) {
    // List order is preference: with {"MTEX", "ASS "} a format that accepts both gets MTEX.
    for (const char* c : candidates)
        if (Accepts(list, FourCC(c))) return FourCC(c);
    return 0;
}

const char* SubtitleEncoderFor(uint32_t fourcc) {
    if (fourcc == FourCC("MTEX")) return "mov_text";
    if (fourcc == FourCC("SRT ")) return "subrip";
    return "ass";
}

// Which FourCC the format takes for an input stream; 0 when it cannot hold it.
uint32_t MapStream(const AVCodecParameters* par, const FILE_FORMAT_INFO& format, AV_STREAM_TYPE& kind,
                   Handling& handling) {
    // Zero is the sole sign of refusal. kind and handling are set as soon as the media type is
    // recognised, even when the codec is then refused, so callers must test the result before they
    // use them.
    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        kind = STREAM_TYPE_VIDEO;
        handling = Handling::Plain;
        switch (par->codec_id) {
        case AV_CODEC_ID_H264:
            handling = Handling::H264;
            return Pick(format.pVideoEncoders, {"H264"});
        case AV_CODEC_ID_HEVC:
            handling = Handling::Hevc;
            return Pick(format.pVideoEncoders, {"HEVC"});
        case AV_CODEC_ID_MPEG4:
            return Pick(format.pVideoEncoders, {"MP4V"});
        case AV_CODEC_ID_PRORES: {
            uint32_t code = ProResFourCC(par);
            // The variant is not exchanged for another one the format might take, because the code
            // has to describe the data as it is.
            return Accepts(format.pVideoEncoders, code) ? code : 0;
        }
        case AV_CODEC_ID_DNXHD:
            return Pick(format.pVideoEncoders, {"AVHD"});
        case AV_CODEC_ID_AV1:
            return Pick(format.pVideoEncoders, {"AV1 ", "VA1 "});
        default:
            return 0;
        }
    case AVMEDIA_TYPE_AUDIO:
        kind = STREAM_TYPE_AUDIO;
        handling = Handling::Plain;
        if (par->codec_id == AV_CODEC_ID_AAC) {
            handling = Handling::Aac;
            return Pick(format.pAudioEncoders, {"AAC "});
        }
        if (par->codec_id == AV_CODEC_ID_AC3) return Pick(format.pAudioEncoders, {"AC3 "});
        return 0;
    case AVMEDIA_TYPE_SUBTITLE:
        kind = STREAM_TYPE_SUBPIC_INTERNAL;
        handling = Handling::Subtitle;
        // Bitmap subtitles stop here: the text encoders used later cannot be fed with pictures.
        if (!IsTextSubtitle(par->codec_id)) return 0;
        // SubRip for SRT files, and SubRip input stays SubRip where the container holds it (MKV);
        // mov_text for MOV and MP4; ASS for everything else, SubRip into .ass and .ssa included
        // (their muxer takes ASS events only).
        if (format.dwFourCC == FourCC("SRT ")) return Pick(format.pSubpicEncoders, {"SRT "});
        if (format.dwFourCC == FourCC("ASS ") || format.dwFourCC == FourCC("SSA "))
            return Pick(format.pSubpicEncoders, {"ASS "});
        if (par->codec_id == AV_CODEC_ID_SUBRIP || par->codec_id == AV_CODEC_ID_TEXT) {
            if (uint32_t code = Pick(format.pSubpicEncoders, {"MTEX", "SRT "})) return code;
        }
        return Pick(format.pSubpicEncoders, {"MTEX", "ASS "});
    default:
        return 0;
    }
}

// The decoder is opened first because the encoder needs its script header, which exists only after
// opening. False means that a codec is missing or did not open; PlanStreams then drops the stream.
bool OpenSubtitleCodecs(Plan& plan, const AVCodecParameters* par) {
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    const AVCodec* encoder = avcodec_find_encoder_by_name(SubtitleEncoderFor(plan.fourcc));
    if (!decoder || !encoder) return false;
    plan.decoder.reset(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(plan.decoder.get(), par);
    plan.decoder->pkt_timebase = plan.timeBase;
    if (avcodec_open2(plan.decoder.get(), decoder, nullptr) < 0) return false;
    plan.encoder.reset(avcodec_alloc_context3(encoder));
    const char* header = plan.decoder->subtitle_header ? reinterpret_cast<const char*>(plan.decoder->subtitle_header)
                                                       : hostkit::kDefaultAssHeader;
    std::size_t length = plan.decoder->subtitle_header ? std::size_t(plan.decoder->subtitle_header_size)
                                                       : std::strlen(hostkit::kDefaultAssHeader);
    // Allocated with FFmpeg's own allocator because the codec context frees it. The extra zeroed
    // byte ends the text but is not counted in subtitle_header_size.
    plan.encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(length + 1));
    std::memcpy(plan.encoder->subtitle_header, header, length);
    plan.encoder->subtitle_header_size = int(length);
    // Milliseconds, the unit in which AVSubtitle gives its display times.
    plan.encoder->time_base = AVRational{1, 1000};
    return avcodec_open2(plan.encoder.get(), encoder, nullptr) >= 0;
}

// Owns one plug-in handle. The calls must come in the order Add for the streams, Open, ExtraData
// and Frame, Close.
class Writer {
public:
    Writer(const MULTISTREAM_FUNCS& funcs) : m_funcs(funcs), m_handle(funcs.pfnCreate()) {}
    ~Writer() { Close(); }
    // May be called twice: the handle is cleared, so the destructor does nothing after an explicit
    // Close and still releases it when WriteFile returns early.
    void Close() {
        if (m_handle) m_funcs.pfnClose(m_handle);
        m_handle = nullptr;
    }
    void Add(Plan& plan, const AVCodecParameters* par, AVRational rate, const std::string& language) {
        auto param = std::make_unique<EncodeParam>();
        // Fields that are not set below reach the plug-in as zero.
        std::memset(param.get(), 0, sizeof(EncodeParam));
        std::wstring wideLanguage(language.begin(), language.end());
        wideLanguage.resize(std::min<std::size_t>(wideLanguage.size(), 15));
        if (plan.kind == STREAM_TYPE_VIDEO) {
            param->Video.dwFourCC = plan.fourcc;
            param->Video.nWidth = par->width;
            param->Video.nHeight = par->height;
            // An unknown rate is passed as 25, so that the plug-in does not get zero or a division
            // by zero. Packet times are not derived from this value.
            param->Video.dFrameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
            // FFmpeg's bit rate has 64 bits and the field is an int, so large values are capped
            // before the cast.
            param->Video.nBitrate = int(std::min<int64_t>(par->bit_rate, INT32_MAX));
        } else if (plan.kind == STREAM_TYPE_AUDIO) {
            param->Audio.dwFourCC = plan.fourcc;
            param->Audio.nSampleRate = par->sample_rate;
            param->Audio.nChannels = par->ch_layout.nb_channels;
            param->Audio.nBitrate = int(std::min<int64_t>(par->bit_rate, INT32_MAX));
            std::wcsncpy(param->Audio.szLanguage, wideLanguage.c_str(), 15);
        } else {
            param->Subpic.dwFourCC = plan.fourcc;
            std::wcsncpy(param->Subpic.szLanguage, wideLanguage.c_str(), 15);
        }
        m_funcs.pfnAddStreamInfo(m_handle, plan.kind, 0, plan.input, plan.output, *param);
    }
    int Open(uint32_t container, const std::string& path) {
        std::wstring wide;
        // The host's text is UTF-32: decode the UTF-8 path.
        const auto* p = reinterpret_cast<const unsigned char*>(path.c_str());
        while (*p) {
            uint32_t c = *p++;
            // The lead byte tells how many continuation bytes follow and how many of its own bits
            // count. For C3 A9 extra is 1 and the mask 0x1F, leaving 3; then 3 << 6 | 0x29 gives
            // U+00E9. The loop stops at a byte that is no continuation, so a cut sequence cannot
            // run past the terminating zero.
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            c &= extra ? (0x3F >> extra) : 0xFF;
            for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i) c = c << 6 | (*p++ & 0x3F);
            wide.push_back(wchar_t(c));
        }
        return m_funcs.pfnInit(m_handle, container, wide.c_str());
    }
    void ExtraData(const Plan& plan, Bytes bytes) {
        m_funcs.pfnWriteExtraData(m_handle, plan.output, bytes.data(), int(bytes.size()));
    }
    // Counts one call as one frame even when it carries a group of audio packets; packets then
    // adds the size of the group. A return of zero means that the whole call was refused.
    int Frame(Plan& plan, MEDIA_FRAME& frame, int* sizes, std::size_t bytes, long packets = 1) {
        int result = m_funcs.pfnWriteEncodeFrame(m_handle, plan.output, &frame, sizes);
        plan.report.frames++;
        plan.report.bytes += (long long)bytes;
        plan.report.accepted += result;
        if (result == 0) plan.report.refused++;
        if (result > 0) plan.report.packets += packets;
        return result;
    }

private:
    MULTISTREAM_FUNCS m_funcs;
    void* m_handle;
};

MEDIA_FRAME EmptyFrame() {
    MEDIA_FRAME frame;
    std::memset(&frame, 0, sizeof(frame));
    return frame;
}

int64_t HostTime(int64_t value, AVRational tb) {
    // A missing time becomes 0, because the plug-in's field has no marker for it. With a time base
    // of 1/1000, 1500 becomes 15000000.
    return value == AV_NOPTS_VALUE ? 0 : av_rescale_q(value, tb, kHostTime);
}

// Whether H.264 parameter sets hold both an SPS (type 7) and a PPS (type 8).
bool HasSpsAndPps(const Units& sets) {
    bool sps = false, pps = false;
    for (const Bytes& set : sets) {
        // The low five bits of the first byte are the NAL type: 0x67 gives 7 and 0x68 gives 8.
        sps |= !set.empty() && (set[0] & 0x1F) == 7;
        pps |= !set.empty() && (set[0] & 0x1F) == 8;
    }
    return sps && pps;
}

// The H.264 extradata of the input: an avcC record or Annex B parameter sets.
void TakeVideoExtraData(Plan& plan, const AVCodecParameters* par) {
    if (par->extradata_size <= 0) return;
    Units sets;
    int lengthSize = 0;
    // The parser's result also tells how the packets are framed. When it accepts the record,
    // packets carry length prefixes of lengthSize bytes; when it does not, the bytes are split as
    // Annex B and plan.lengthSize stays 0.
    bool record = plan.handling == Handling::H264 ? ParseAvcC(par->extradata, std::size_t(par->extradata_size), sets, lengthSize)
                                                  : ParseHvcC(par->extradata, std::size_t(par->extradata_size), sets, lengthSize);
    if (record) {
        plan.lengthSize = lengthSize;
    } else {
        sets = SplitAnnexB(par->extradata, std::size_t(par->extradata_size));
    }
    if (!sets.empty()) plan.collected = sets;
}

// Four-byte NAL lengths become four-byte start codes where they stand: the same size, so a
// packet msmux owns alone needs no copy. False (nothing changed) when the lengths do not tile
// the packet exactly.
bool LengthsToStartCodesInPlace(uint8_t* data, std::size_t size) {
    // A first pass only checks, so that a packet that fails is left untouched for the copying
    // path. Lengths 2 and 4 in a packet of 14 bytes move pos from 0 to 6 to 14, which fits
    // exactly.
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        std::size_t n = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 | std::size_t(data[pos + 2]) << 8 |
                        data[pos + 3];
        // The loop condition guarantees four bytes here, so the subtraction cannot wrap, and
        // comparing this way avoids an overflow of pos + n.
        if (n > size - pos - 4) return false;
        pos += 4 + n;
    }
    if (pos != size) return false;
    for (pos = 0; pos < size;) {
        // The length must be read before the start code overwrites it, as it is needed to find the
        // next unit.
        std::size_t n = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 | std::size_t(data[pos + 2]) << 8 |
                        data[pos + 3];
        data[pos] = data[pos + 1] = data[pos + 2] = 0;
        data[pos + 3] = 1;
        pos += 4 + n;
    }
    return true;
}

// Prepares the bytes, then the times, then sends one frame. data points either into the packet or
// into payload, a buffer the caller reuses between packets, so both must stay unchanged until the
// plug-in call returns.
void SendVideo(Writer& writer, Plan& plan, AVPacket* pkt, Bytes& payload) {
    payload.clear();
    const uint8_t* data = payload.data();
    std::size_t size = 0;
    if (plan.handling == Handling::H264 || plan.handling == Handling::Hevc) {
        // The parameter sets travel as extradata, from which the plug-in builds the avcC or
        // hvcC: the frames go over as the input holds them.
        if (plan.lengthSize == 4 && av_packet_make_writable(pkt) >= 0 &&
            LengthsToStartCodesInPlace(pkt->data, std::size_t(pkt->size))) {
            // The packet may share its buffer with other references, so it was made writable
            // before the lengths were overwritten. With other length sizes the start codes would
            // not fit in place and the unit bytes go to payload.
            data = pkt->data;
            size = std::size_t(pkt->size);
        } else {
            if (plan.lengthSize)
                LengthPrefixedToAnnexB(pkt->data, std::size_t(pkt->size), plan.lengthSize, payload);
            else
                NormaliseAnnexB(pkt->data, std::size_t(pkt->size), payload);
            data = payload.data();
            size = payload.size();
        }
        if (plan.handling == Handling::H264 && !plan.extraDataSent) {
            // No extradata known yet: take the parameter sets from the stream itself.
            if (!HasSpsAndPps(plan.collected)) {
                for (const Bytes& unit : SplitAnnexB(data, size)) {
                    // Units are read after conversion, so this works alike for both kinds of
                    // input. WriteFile sends the sets once this call is done.
                    int type = unit.empty() ? 0 : unit[0] & 0x1F;
                    if (type == 7 || type == 8) plan.collected.push_back(unit);
                }
            }
        }
    } else if (av_packet_make_writable(pkt) >= 0) {
        data = pkt->data;  // the payload must be writable; the packet lives until the call returns
        size = std::size_t(pkt->size);
    } else {
        // Making the packet writable needs memory; when that fails, the reused buffer takes a copy
        // instead.
        payload.assign(pkt->data, pkt->data + pkt->size);
        data = payload.data();
        size = payload.size();
    }
    MEDIA_FRAME frame = EmptyFrame();
    frame.pData = const_cast<uint8_t*>(data);
    frame.nDataSize = int(size);
    frame.bKeyFrame = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t dts = pkt->dts;
    if (plan.firstPts == AV_NOPTS_VALUE) plan.firstPts = pts;
    // With a first pts of 0, a frame duration of 40 and a depth of 2, packets get -80, -40, 0, 40
    // and so on. Starting early keeps the decoding time from passing the pts of reordered frames.
    // Packets that bring their own dts keep it, but are counted too, so the spacing stays aligned.
    if (dts == AV_NOPTS_VALUE && plan.frameDuration > 0 && plan.firstPts != AV_NOPTS_VALUE)
        dts = plan.firstPts + (plan.videoPackets - plan.reorderDepth) * plan.frameDuration;
    // Without a frame rate nothing can be computed, and the pts stands in for the decoding time.
    if (dts == AV_NOPTS_VALUE) dts = pts;
    ++plan.videoPackets;
    frame.llPts = HostTime(pts, plan.timeBase);
    frame.llDts = HostTime(dts, plan.timeBase);
    writer.Frame(plan, frame, nullptr, size);
}

// Sends the collected packets as one frame and starts a new group. Nothing happens when none are
// waiting, so WriteFile can call it for each audio stream at the end.
void FlushAudio(Writer& writer, Plan& plan) {
    if (plan.sizes.empty()) return;
    MEDIA_FRAME frame = EmptyFrame();
    frame.pAudioData = plan.pending.data();
    frame.nAudioSize = int(plan.pending.size());
    frame.llPts = frame.llDts = plan.pendingPts;
    frame.nDuration = int(plan.pendingDuration);
    frame.bKeyFrame = 1;
    std::vector<int> list;
    // A group passes its count followed by the sizes: packets of 100, 120 and 90 bytes give {3,
    // 100, 120, 90}. A single packet needs no list, as nAudioSize already tells its length.
    if (plan.sizes.size() > 1) {
        list.push_back(int(plan.sizes.size()));
        list.insert(list.end(), plan.sizes.begin(), plan.sizes.end());
    }
    writer.Frame(plan, frame, list.empty() ? nullptr : list.data(), plan.pending.size(), long(plan.sizes.size()));
    plan.pending.clear();
    plan.sizes.clear();
}

void SendAudio(Writer& writer, Plan& plan, const AVPacket* pkt, int group) {
    // The ADTS header is cut off since it is framing, not part of the AAC data.
    std::size_t skip = plan.handling == Handling::Aac ? AdtsHeaderSize(pkt->data, std::size_t(pkt->size)) : 0;
    if (plan.sizes.empty()) {
        // The first packet of a group sets its time; later ones only add to the duration.
        plan.pendingPts = HostTime(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, plan.timeBase);
        plan.pendingDuration = 0;
    }
    plan.pending.insert(plan.pending.end(), pkt->data + skip, pkt->data + pkt->size);
    plan.sizes.push_back(int(std::size_t(pkt->size) - skip));
    plan.pendingDuration += av_rescale_q(pkt->duration, plan.timeBase, kHostTime);
    // A group of 1 or less sends each packet by itself. Larger groups leave a remainder at the end
    // of the input, which WriteFile flushes.
    if (int(plan.sizes.size()) >= group) FlushAudio(writer, plan);
}

// One packet gives at most one frame. A packet that does not decode, or that yields no text, is
// left out without an entry in the report.
void SendSubtitle(Writer& writer, Plan& plan, AVPacket* pkt) {
    AVSubtitle sub;
    int got = 0;
    if (avcodec_decode_subtitle2(plan.decoder.get(), &sub, &got, pkt) < 0 || !got) return;
    uint8_t buffer[1 << 16];
    int size = sub.num_rects ? avcodec_encode_subtitle(plan.encoder.get(), buffer, sizeof(buffer), &sub) : 0;
    if (size > 0) {
        MEDIA_FRAME frame = EmptyFrame();
        frame.pData = buffer;
        frame.nDataSize = size;
        frame.bKeyFrame = 1;
        // start_display_time is in milliseconds relative to the packet, and 10000 units of 100 ns
        // make one millisecond.
        frame.llPts = frame.llDts = HostTime(pkt->pts, plan.timeBase) + int64_t(sub.start_display_time) * 10000;
        // UINT32_MAX marks an open end. Then, or when the end is not after the start, the packet's
        // duration is used: start 0 and end 2000 give 2000 ms.
        uint32_t shown = sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX
                             ? sub.end_display_time - sub.start_display_time
                             : uint32_t(av_rescale_q(pkt->duration, plan.timeBase, AVRational{1, 1000}));
        frame.nDurationMs = int(shown);
        writer.Frame(plan, frame, nullptr, std::size_t(size));
    }
    avsubtitle_free(&sub);
}

std::string Describe(const AVCodecParameters* par) {
    const char* type = av_get_media_type_string(par->codec_type);
    return std::string(type ? type : "data") + " " + avcodec_get_name(par->codec_id);
}

// The parameters of what the stream becomes in the file: the input's own, or for subtitles
// those of the encoder that rewrites them.
bool CheckAgainstContainer(const Plan& plan, const AVCodecParameters* par, const AVOutputFormat* muxer,
                           std::string& reason) {
    // Without a muxer, or without encoder parameters, nothing can be tested and reason stays
    // empty. PlanStreams goes by reason, so the stream is then kept.
    if (!muxer) return true;
    if (plan.handling != Handling::Subtitle) return hostkit::ContainerCanHold(muxer, par, reason);
    hostkit::CodecParametersPtr written(avcodec_parameters_alloc());
    if (!written || avcodec_parameters_from_context(written.get(), plan.encoder.get()) < 0) return true;
    return hostkit::ContainerCanHold(muxer, written.get(), reason);
}

// Subtitle script header (ASS/SSA styles, PlayRes) as extradata, behind the four bytes the
// plug-in skips.
Bytes SubtitleExtraData(const Plan& plan) {
    const AVCodecContext* encoder = plan.encoder.get();
    if (!encoder || !encoder->subtitle_header || encoder->subtitle_header_size <= 0) return {};
    // Other subtitle codes get no header, even though the encoder was given one to open with.
    if (plan.fourcc != FourCC("ASS ") && plan.fourcc != FourCC("SSA ")) return {};
    Bytes bytes = {0, 0, 0, 0};
    bytes.insert(bytes.end(), encoder->subtitle_header, encoder->subtitle_header + encoder->subtitle_header_size);
    return bytes;
}

}  // namespace

// plans is indexed by input stream number and holds null for a dropped stream; outputs is both the
// count of carried streams and the next output number.
struct Session {
    std::vector<std::unique_ptr<Plan>> plans;
    int outputs = 0;
};

// The deletion sits here because Session must be a complete type for its plans to be destroyed.
void SessionFree::operator()(Session* session) const {
    delete session;
}

// Builds the texts from the counters on demand: dropped streams first, then streams with refused
// frames, then the lines already in lost.
std::vector<std::string> PumpReport::Warnings() const {
    std::vector<std::string> lines;
    for (const DroppedStream& d : dropped)
        lines.push_back("stream " + std::to_string(d.inputIndex) + " (" + d.what + ") is not carried: " + d.reason);
    for (const StreamReport& s : streams)
        if (s.refused > 0)
            lines.push_back("stream " + std::to_string(s.inputIndex) + " (" + s.kind + " [" + s.fourcc + "]): " +
                            std::to_string(s.refused) + " of " + std::to_string(s.frames) +
                            " frames were refused by the plug-in");
    lines.insert(lines.end(), lost.begin(), lost.end());
    return lines;
}

// Tests a stream from the cheapest question to the dearest, and the first reason found is the one
// reported. Subtitle codecs must be open before the container check, which reads the encoder's
// parameters. A dropped stream is recorded in the report, so the caller learns the reasons even
// when no session comes back.
SessionPtr PlanStreams(PacketSource& source, const FILE_FORMAT_INFO& format, const PumpOptions& options,
                       PumpReport& report) {
    SessionPtr session(new Session);
    session->plans.resize(std::size_t(source.StreamCount()));
    const std::string formatName = Narrow(format.szShortName);
    // A format with neither video nor audio codecs is a plain subtitle file, where the first
    // stream that fits takes the single place.
    bool textOnly = !format.pVideoEncoders && !format.pAudioEncoders;
    for (int i = 0; i < source.StreamCount(); ++i) {
        const AVCodecParameters* par = source.Params(i);
        auto plan = std::make_unique<Plan>();
        plan->input = i;
        plan->timeBase = source.TimeBase(i);
        plan->fourcc = MapStream(par, format, plan->kind, plan->handling);
        std::string reason;
        if (!plan->fourcc) {
            reason = "the " + formatName + " format has no codec for " + avcodec_get_name(par->codec_id);
        } else if (textOnly && session->outputs >= 1) {
            reason = "a " + formatName + " file holds one stream";
        } else if (plan->handling == Handling::Subtitle && !OpenSubtitleCodecs(*plan, par)) {
            reason = "its subtitles cannot be converted";
        } else {
            CheckAgainstContainer(*plan, par, options.muxer, reason);
        }
        if (!reason.empty()) {
            report.dropped.push_back({i, Describe(par), reason});
            continue;
        }
        if (plan->kind == STREAM_TYPE_VIDEO) {
            AVRational rate = source.FrameRate(i);
            // The rate is inverted to a duration: 25/1 becomes 1/25 s, which is 40 in a time base
            // of 1/1000. An unknown rate leaves it 0 and so turns off computed decoding times.
            if (rate.num > 0 && rate.den > 0) plan->frameDuration = av_rescale_q(1, av_inv_q(rate), plan->timeBase);
            // Never below 2, so that a stream that declares no delay but reorders frames still
            // gets early enough decoding times.
            plan->reorderDepth = std::max(par->video_delay, 2);
        }
        // Output numbers have no gaps: when input 1 of 0, 1 and 2 is dropped, input 2 becomes
        // output 1.
        plan->output = session->outputs++;
        plan->report.inputIndex = i;
        plan->report.fourcc = FourCCText(plan->fourcc);
        plan->report.kind = KindName(plan->kind);
        plan->report.type = par->codec_type;
        session->plans[std::size_t(i)] = std::move(plan);
    }
    if (session->outputs == 0) return nullptr;
    return session;
}

// Returns 0 on success or after a stop, 2 when reading failed and 4 when the file could not be
// opened. It consumes the session's state and the source's packets, so both serve for one call.
// After a read error the file is still closed and the report filled.
int WriteFile(Session& session, PacketSource& source, const FILE_FORMAT_INFO& format, const std::string& path,
              const PumpOptions& options, PumpReport& report, std::string& error) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Plan>>& plans = session.plans;
    Writer writer(format.Funcs);
    // The streams are all announced before Open, so that the plug-in knows the full set when it
    // creates the file.
    for (auto& plan : plans)
        if (plan) writer.Add(*plan, source.Params(plan->input), source.FrameRate(plan->input), source.Language(plan->input));
    if (!writer.Open(format.dwFourCC, path)) {
        error = "the plug-in could not open the file";
        return 4;
    }
    for (auto& plan : plans) {
        if (!plan) continue;
        const AVCodecParameters* par = source.Params(plan->input);
        if (plan->handling == Handling::H264 || plan->handling == Handling::Hevc) {
            TakeVideoExtraData(*plan, par);
        } else if (plan->kind == STREAM_TYPE_SUBPIC_INTERNAL) {
            Bytes header = SubtitleExtraData(*plan);
            if (!header.empty()) writer.ExtraData(*plan, header);
            // Only a header the input brought is checked in the file afterwards; a decoder's
            // stand-in holds nothing of the user's.
            bool fromInput = (par->codec_id == AV_CODEC_ID_ASS || par->codec_id == AV_CODEC_ID_SSA) &&
                             par->extradata_size > 0;
            // The four filler bytes are taken off again, leaving the script text as it should be
            // found in the file.
            if (fromInput && header.size() > 4) plan->report.scriptHeader.assign(header.begin() + 4, header.end());
        } else if (par->extradata_size > 0) {
            // Other codecs: the plug-in skips four leading bytes of what it is given.
            Bytes bytes = {0, 0, 0, 0};
            bytes.insert(bytes.end(), par->extradata, par->extradata + par->extradata_size);
            writer.ExtraData(*plan, bytes);
        }
    }

    hostkit::PacketPtr pkt(av_packet_alloc());
    Bytes payload;
    Progress progress(options.progress, source.Duration(), path);
    int64_t firstTime = INT64_MAX, lastTime = INT64_MIN;  // microseconds
    // HEVC is settled in one go, with whatever sets the input had, since packets are not searched
    // for them. H.264 waits for a complete pair, so an early call may do nothing and later packets
    // can try again.
    auto sendH264ExtraData = [&](Plan& plan) {
        if (HasSpsAndPps(plan.collected) || plan.handling == Handling::Hevc) {
            if (!plan.collected.empty()) writer.ExtraData(plan, PluginExtraData(plan.collected));
            plan.extraDataSent = !plan.collected.empty() || plan.handling == Handling::Hevc;
        }
    };
    // Sets known from the input go out before the first frame; the loop below handles H.264
    // streams that carry them in-band.
    for (auto& plan : plans)
        if (plan && (plan->handling == Handling::H264 || plan->handling == Handling::Hevc)) sendH264ExtraData(*plan);
    // The stop flag is tested between packets, so a stop lets the current one finish and then
    // takes the normal path through the flush and the close.
    while (!StopRequested() && source.Read(pkt.get())) {
        // A dropped stream, or an index beyond the planned ones, gives null: its bytes count as
        // input read but are not sent.
        Plan* plan = pkt->stream_index >= 0 && pkt->stream_index < int(plans.size())
                         ? plans[std::size_t(pkt->stream_index)].get()
                         : nullptr;
        report.inputBytes += pkt->size;
        if (plan && pkt->size > 0) {
            if (plan->kind == STREAM_TYPE_VIDEO) {
                SendVideo(writer, *plan, pkt.get(), payload);
                if (plan->handling == Handling::H264 && !plan->extraDataSent) sendH264ExtraData(*plan);
            } else if (plan->kind == STREAM_TYPE_AUDIO) {
                SendAudio(writer, *plan, pkt.get(), options.groupAudio);
            } else {
                SendSubtitle(writer, *plan, pkt.get());
            }
            if (pkt->dts != AV_NOPTS_VALUE)
                progress.Update(av_rescale_q(pkt->dts, plan->timeBase, AVRational{1, 1000000}));
            // The span runs from the earliest start to the latest end over all streams, compared
            // in microseconds because their time bases differ.
            int64_t start = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (start != AV_NOPTS_VALUE) {
                int64_t begin = av_rescale_q(start, plan->timeBase, AVRational{1, 1000000});
                int64_t end = av_rescale_q(start + std::max<int64_t>(pkt->duration, 0), plan->timeBase, AVRational{1, 1000000});
                firstTime = std::min(firstTime, begin);
                lastTime = std::max(lastTime, end);
            }
        }
        av_packet_unref(pkt.get());
    }
    report.interrupted = StopRequested();
    // When no packet had a time, the two keep their extreme start values, the test fails and
    // mediaSeconds is left as it was.
    if (lastTime > firstTime) report.mediaSeconds = double(lastTime - firstTime) / 1e6;
    // Audio groups that were not filled must go out before Close, or the last packets would be
    // missing.
    for (auto& plan : plans)
        if (plan && plan->kind == STREAM_TYPE_AUDIO) FlushAudio(writer, *plan);
    // Closed explicitly, before the clock is read, so that the time the plug-in needs to finish
    // the file is part of the reported seconds.
    writer.Close();
    progress.Finish();
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& plan : plans)
        if (plan) report.streams.push_back(plan->report);
    // After a stop, a read error is taken as a consequence of the interrupt and not reported as a
    // failure.
    if (!report.interrupted && !source.Error().empty()) {
        error = source.Error();
        return 2;
    }
    return 0;
}

}  // namespace msmux
