// The fragments of a crash-safe MP4/MOV; what is written and why it matches FFmpeg's own muxer is
// described in FragmentWriter.h. The rules below are libavformat 59's: its generic packet layer
// (durations guessed, times made up or checked, the shift to a zero start) and movenc's
// fragmenting (sample times, the cut at a key frame, at frag_size bytes or after frag_duration,
// the boxes).
#include "muxer/FragmentWriter.h"
#include "muxer/BoxBytes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace {

constexpr uint32_t kSampleDependsNo = 0x02000000;           // a sync sample
constexpr uint32_t kSampleDependsYesNonSync = 0x01010000;   // any other
constexpr uint32_t kTfhdFlags = 0x020000 | 0x08 | 0x10 | 0x20;  // base is moof; default duration, size, flags
constexpr uint32_t kTrunDataOffset = 0x1, kTrunFirstFlags = 0x4, kTrunDuration = 0x100, kTrunSize = 0x200,
                   kTrunFlags = 0x400, kTrunCts = 0x800;

using boxbytes::Put32;
using boxbytes::Put64;
using boxbytes::PutType;
// A box's size field, once the box is complete.
void PatchSize(std::vector<uint8_t>& out, std::size_t at) { AV_WB32(out.data() + at, uint32_t(out.size() - at)); }
std::size_t OpenBox(std::vector<uint8_t>& out, const char* type) {
    const std::size_t at = out.size();
    Put32(out, 0);
    PutType(out, type);
    return at;
}

bool IsAnnexB(const AVCodecParameters* par) {
    return par->extradata_size > 6 && (AV_RB24(par->extradata) == 1 || AV_RB32(par->extradata) == 1);
}

// The first 00 00 01 in [p, end), one zero earlier when a zero stands before it (a 4-byte code),
// else end: libavformat's start-code search, which leaves a code in the last three bytes unseen.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end) {
    const uint8_t* const from = p;
    const uint8_t* found = end;
    for (; p + 3 < end; ++p) {
        if (p[2] > 1) {
            p += 2;
            continue;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            found = p;
            break;
        }
    }
    if (from < found && found < end && !found[-1]) --found;
    return found;
}

// libavformat's Annex B to length-prefixed rewrite (ff_avc_parse_nal_units): every unit between
// start codes behind a 4-byte length, leading zeros skipped. Writes at out (room for
// size + size / 3 + 4 bytes), returns the bytes written.
std::size_t AnnexBUnits(const uint8_t* in, std::size_t size, uint8_t* out) {
    const uint8_t* const end = in + size;
    const uint8_t* start = FindStartCode(in, end);
    uint8_t* const begin = out;
    for (;;) {
        while (start < end && !*(start++)) {
        }
        if (start == end) break;
        const uint8_t* unitEnd = FindStartCode(start, end);
        const std::size_t n = std::size_t(unitEnd - start);
        AV_WB32(out, uint32_t(n));
        std::memcpy(out + 4, start, n);
        out += 4 + n;
        start = unitEnd;
    }
    return std::size_t(out - begin);
}

bool IsAdts(const uint8_t* data, int size) { return size > 2 && (AV_RB16(data) & 0xfff0) == 0xfff0; }

// libavformat's rule for the key flag it sets on every packet of a codec without inter frames.
bool IntraOnly(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    if (!d) return false;
    if ((d->type == AVMEDIA_TYPE_VIDEO || d->type == AVMEDIA_TYPE_AUDIO) && !(d->props & AV_CODEC_PROP_INTRA_ONLY))
        return false;
    return true;
}

int64_t MovFlag(const AVOutputFormat* format, const char* name) {
    if (!format->priv_class) return 0;
    const AVClass* cls = format->priv_class;
    const AVOption* option = av_opt_find(&cls, name, "movflags", 0, AV_OPT_SEARCH_FAKE_OBJ);
    return option && option->type == AV_OPT_TYPE_CONST ? option->default_val.i64 : 0;
}

// A private option of the muxer as a number; fallback when this FFmpeg has no such option.
int64_t OptionOf(const AVFormatContext* ctx, const char* name, int64_t fallback) {
    int64_t value = 0;
    if (!ctx->priv_data || av_opt_get_int(ctx->priv_data, name, 0, &value) < 0) return fallback;
    return value;
}

bool HasTimecode(const AVDictionary* metadata) { return av_dict_get(metadata, "timecode", nullptr, 0) != nullptr; }

// libavformat's FFFrac: a time that advances by fractions of a unit.
void FracAdd(int64_t* val, int64_t* num, int64_t den, int64_t incr) {
    int64_t n = *num + incr;
    if (n < 0) {
        *val += n / den;
        n %= den;
        if (n < 0) {
            n += den;
            --*val;
        }
    } else if (n >= den) {
        *val += n / den;
        n %= den;
    }
    *num = n;
}

// One taken sample in its track's record, with its times before the shift to a zero start (the
// standard muxer beside gets them unshifted) and its duration as libavformat completed it; false
// when there is no memory for it.
inline bool RecordSample(RecordedTrack& r, int64_t dts, int64_t pts, int64_t duration, uint32_t size, bool sync) {
    std::vector<RecordedTrack::Sample>& samples = r.samples;
    if (samples.empty()) {
        r.startDts = dts;
        r.endPts = pts + duration;
    } else {
        // The standard muxer's check against the sample before: such a sample moves just behind
        // it and loses its pts.
        const int64_t ref = samples.back().dts;
        if (dts < ref || uint64_t(dts - ref) >= uint64_t(INT_MAX)) pts = dts = ref + 1;
        r.endPts = std::max(r.endPts, pts + duration);
    }
    if (size & RecordedTrack::kSync) return false;
    if (samples.size() == samples.capacity()) {
        try {
            samples.reserve(std::max<std::size_t>(4096, samples.capacity() * 2));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    samples.push_back({dts, int32_t(pts - dts), size | (sync ? RecordedTrack::kSync : 0)});
    r.trackDuration = dts - r.startDts + duration;
    r.syncSamples += sync ? 1 : 0;
    r.compositionOffsets |= pts != dts;
    return true;
}

}  // namespace

bool FragmentWriter::KnowsThisLibavformat() {
    return LIBAVFORMAT_VERSION_MAJOR == 59 && (avformat_version() >> 16) == 59;
}

bool FragmentWriter::Takes(const AVFormatContext* ctx, const char** why) {
    const char* unused = nullptr;
    if (!why) why = &unused;
    // The rules here are libavformat 59's; another libavformat keeps its own muxer's fragments.
    if (!KnowsThisLibavformat()) return *why = "libavformat version", false;
    if (!ctx || !ctx->oformat || !ctx->priv_data || !ctx->pb) return *why = "no output", false;
    const char* name = ctx->oformat->name;
    if (std::strcmp(name, "mp4") != 0 && std::strcmp(name, "mov") != 0) return *why = "format", false;
    if (ctx->nb_chapters || HasTimecode(ctx->metadata)) return *why = "chapters or timecode", false;
    if (ctx->output_ts_offset || ctx->avoid_negative_ts != AVFMT_AVOID_NEG_TS_MAKE_ZERO)
        return *why = "time offsets", false;
    if (ctx->flush_packets != 1) return *why = "not flushed per packet", false;
    const int64_t wanted = MovFlag(ctx->oformat, "frag_keyframe") | MovFlag(ctx->oformat, "empty_moov") |
                           MovFlag(ctx->oformat, "default_base_moof");
    const int64_t flags = OptionOf(ctx, "movflags", -1);
    // Beside the mode's three, only the muxer's own "fragmented" bit (1 << 1) may be set.
    if (flags < 0 || !wanted || (flags & wanted) != wanted || (flags & ~(wanted | 2)) != 0)
        return *why = "movflags", false;
    if (OptionOf(ctx, "min_frag_duration", 0) || OptionOf(ctx, "frag_interleave", 0) ||
        OptionOf(ctx, "ism_lookahead", 0) || OptionOf(ctx, "write_prft", 0) ||
        OptionOf(ctx, "use_stream_ids_as_track_ids", 0))
        return *why = "fragment options", false;
    if (ctx->nb_streams == 0) return *why = "no streams", false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (st->time_base.num <= 0 || st->time_base.den <= 0) return *why = "time base", false;
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC || HasTimecode(st->metadata)) return *why = "stream kind", false;
        if (par->codec_id == AV_CODEC_ID_H264) {
            // Behind avcC the muxer copies each frame as it is (Annex B would be rewritten).
            if (par->extradata_size < 7 || !par->extradata || par->extradata[0] != 1) return *why = "H.264 form", false;
            if (par->codec_tag && par->codec_tag != MKTAG('a', 'v', 'c', '1')) return *why = "H.264 tag", false;
        } else if (par->codec_id == AV_CODEC_ID_HEVC) {
            // Behind hvcC each frame is copied as it is; with an Annex B header the muxer takes
            // the frames for Annex B too and puts a 4-byte length before each unit (AnnexBUnits).
            if (!par->extradata || par->extradata_size < 7 || (par->extradata[0] != 1 && !IsAnnexB(par)))
                return *why = "HEVC form", false;
            if (par->codec_tag && par->codec_tag != MKTAG('h', 'v', 'c', '1') && par->codec_tag != MKTAG('h', 'e', 'v', '1'))
                return *why = "HEVC tag", false;
        } else if (par->codec_id == AV_CODEC_ID_AAC) {
            if (par->sample_rate <= 0) return *why = "sample rate", false;
        } else {
            return *why = "codec", false;
        }
    }
    return true;
}

void FragmentWriter::Reset() {
    m_ctx = nullptr;
    m_tracks.clear();
    m_offsetKnown = false;
    m_hasVideo = false;
    m_maxFragmentDuration = 0;
    m_maxFragmentSize = 0;
    m_mdatSize = 0;
    m_sequence = 1;
    m_recording = m_recordLost = false;
    m_records.clear();
}

void FragmentWriter::Record() {
    if (!m_ctx) return;
    m_recording = true;
    m_recordLost = false;
    try {
        m_records.assign(m_tracks.size(), RecordedTrack());
    } catch (const std::bad_alloc&) {
        m_recordLost = true;
        return;
    }
    for (std::size_t i = 0; i < m_tracks.size(); ++i) {
        const AVStream* st = m_tracks[i].st;
        RecordedTrack& r = m_records[i];
        r.timescale = st->time_base.num == 1 ? st->time_base.den : 0;
        r.bitRate = st->codecpar->bit_rate;
        r.video = m_tracks[i].video;
    }
}

bool FragmentWriter::TakeRecords(std::vector<RecordedTrack>* records) {
    if (!m_recording || m_recordLost) return false;
    records->swap(m_records);
    m_records.clear();
    m_recording = false;
    return true;
}


void FragmentWriter::Start(AVFormatContext* ctx) {
    Reset();
    m_tracks.resize(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        Track& t = m_tracks[i];
        t.st = ctx->streams[i];
        t.id = i + 1;
        t.video = t.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        t.aac = t.st->codecpar->codec_id == AV_CODEC_ID_AAC;
        t.annexB = t.st->codecpar->codec_id == AV_CODEC_ID_HEVC && IsAnnexB(t.st->codecpar);
        t.intraOnly = IntraOnly(t.st->codecpar->codec_id);
        const AVRational tb = t.st->time_base;
        t.ptsDen = t.video ? int64_t(tb.num) * tb.den : int64_t(tb.num) * t.st->codecpar->sample_rate;
        t.ptsNum = t.ptsDen >> 1;  // libavformat's frac_init(0, 0, den)
        // Each audio step is then a whole number of units: the fraction never changes, so the
        // step can wait until a packet without times asks for it.
        t.wholeSteps = !t.video && t.ptsDen > 0 && tb.den % t.ptsDen == 0;
        if (t.video) m_hasVideo = true;
    }
    m_maxFragmentDuration = OptionOf(ctx, "frag_duration", 0);
    m_maxFragmentSize = OptionOf(ctx, "frag_size", 0);
    m_sequence = uint32_t(OptionOf(ctx, "fragment_index", 1));
    m_ctx = ctx;
}

void FragmentWriter::SettleMadeUpTime(Track& t) {
    if (t.pendingSize < 0) return;
    const int frameSize = av_get_audio_frame_duration2(t.st->codecpar, t.pendingSize);
    if (frameSize >= 0) FracAdd(&t.ptsVal, &t.ptsNum, t.ptsDen, int64_t(t.st->time_base.den) * frameSize);
    t.pendingSize = -1;
}

int64_t FragmentWriter::ClusterDuration(const Track& t, std::size_t i) const {
    if (i >= t.samples.size()) return 0;
    const int64_t next = i + 1 == t.samples.size() ? t.trackDuration + t.startDts : t.samples[i + 1].dts;
    const int64_t d = next - t.samples[i].dts;
    return d < 0 || d > INT_MAX ? 0 : d;
}

uint32_t FragmentWriter::SampleFlags(const Sample& s) { return s.sync ? kSampleDependsNo : kSampleDependsYesNonSync; }

bool FragmentWriter::CheckTimes(const Track& t, int64_t* dts, int64_t* pts, int64_t duration) const {
    int64_t ref = *dts;  // the first packet is not checked
    if (!t.samples.empty())
        ref = t.samples.back().dts;
    else if (t.startDts != AV_NOPTS_VALUE)
        ref = t.startDts + t.trackDuration;
    const uint64_t step = uint64_t(*dts - ref);
    if (*dts < ref || step >= uint64_t(INT_MAX)) {
        // movenc moves such a packet just behind the last one and drops its pts
        *dts = ref + 1;
        *pts = AV_NOPTS_VALUE;
    }
    return duration >= 0 && duration <= INT_MAX;
}

bool FragmentWriter::Reserve(Track& t, std::size_t size) {
    if (t.capacity - t.fill >= size) return true;
    const std::size_t used = t.fill - t.begin;
    if (t.begin && t.capacity - used >= size) {  // the fragment's bytes move to the front
        std::memmove(t.bytes.get(), t.bytes.get() + t.begin, used);
        t.begin = 0;
        t.fill = used;
        return true;
    }
    const std::size_t capacity = std::max<std::size_t>(t.capacity ? t.capacity * 2 : 256 * 1024, used + size);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) return false;
    if (used) std::memcpy(grown.get(), t.bytes.get() + t.begin, used);
    t.bytes = std::move(grown);
    t.capacity = capacity;
    t.begin = 0;
    t.fill = used;
    return true;
}

uint8_t* FragmentWriter::Room(int stream, std::size_t size) {
    if (!m_ctx || stream < 0 || unsigned(stream) >= m_tracks.size()) return nullptr;
    Track& t = m_tracks[stream];
    if (!Reserve(t, size)) return nullptr;
    t.staged = true;
    return t.bytes.get() + t.fill;
}

int FragmentWriter::Append(Track& t, const uint8_t* data, std::size_t size) {
    const bool inPlace = t.staged && t.bytes && data == t.bytes.get() + t.fill && t.capacity - t.fill >= size;
    t.staged = false;
    if (inPlace) {
        t.fill += size;
        return 0;
    }
    // A payload built in the room of a fragment that was cut before it was written: it moves
    // to the front (Flush left the buffer empty behind it, so there is room without growing).
    const bool inside = t.bytes && data >= t.bytes.get() && data < t.bytes.get() + t.capacity;
    if (inside && t.capacity - t.fill < size) return AVERROR(EINVAL);
    if (!inside && !Reserve(t, size)) return AVERROR(ENOMEM);
    std::memmove(t.bytes.get() + t.fill, data, size);
    t.fill += size;
    return 0;
}

int FragmentWriter::Write(const AVPacket* packet) {
    if (!m_ctx || !packet) return AVERROR(EINVAL);
    if (packet->stream_index < 0 || unsigned(packet->stream_index) >= m_tracks.size()) return AVERROR(EINVAL);
    Track& t = m_tracks[packet->stream_index];
    AVStream* st = t.st;
    const AVCodecParameters* par = st->codecpar;
    int64_t pts = packet->pts, dts = packet->dts, duration = packet->duration;
    int flags = packet->flags;
    // Not modelled: an empty packet, and the first AAC packet in ADTS form (FFmpeg would put a
    // bitstream filter in front of the muxer). The writers never hand over either.
    if (!packet->data || packet->size <= 0 || (t.aac && t.frames == 0 && IsAdts(packet->data, packet->size)))
        return AVERROR_PATCHWELCOME;
    if (t.intraOnly) flags |= AV_PKT_FLAG_KEY;

    // libavformat: a missing duration is guessed.
    if (duration < 0) duration = 0;
    if (!duration) {
        if (t.video) {
            if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
                duration = av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
            else if (st->time_base.num * 1000LL > st->time_base.den)
                duration = 1;
        } else {
            const int frameSize = av_get_audio_frame_duration2(st->codecpar, packet->size);
            if (frameSize && par->sample_rate)
                duration = av_rescale_q(frameSize, AVRational{1, par->sample_rate}, st->time_base);
        }
    }
    // libavformat: missing times are made up, times are checked.
    const int delay = par->video_delay;
    if (pts == AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && delay == 0) pts = dts;
    if ((pts == 0 || pts == AV_NOPTS_VALUE) && dts == AV_NOPTS_VALUE && !delay) {
        SettleMadeUpTime(t);
        dts = pts = t.ptsVal;
    }
    if (pts != AV_NOPTS_VALUE && dts == AV_NOPTS_VALUE && delay == 0) dts = pts;
    if (pts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE) return AVERROR_PATCHWELCOME;  // reordering guessed: not modelled
    if (t.curDts && ((!(m_ctx->oformat->flags & AVFMT_TS_NONSTRICT) && t.curDts >= dts) || t.curDts > dts))
        return AVERROR(EINVAL);
    if (pts < dts) return AVERROR(EINVAL);
    t.curDts = dts;
    t.ptsVal = dts;
    if (t.video) {
        FracAdd(&t.ptsVal, &t.ptsNum, t.ptsDen, int64_t(st->time_base.den) * st->time_base.num);
    } else {
        t.pendingSize = packet->size;  // the step is worked out only if a packet without times needs it
        if (!t.wholeSteps) SettleMadeUpTime(t);
    }
    // libavformat: the first packet's time becomes the file's zero.
    if (!m_offsetKnown) {
        const int64_t ts = dts;
        if (ts != 0)
            for (Track& other : m_tracks)
                other.muxOffset = av_rescale_q_rnd(-ts, st->time_base, other.st->time_base, AV_ROUND_UP);
        m_offsetKnown = true;
    }
    const int64_t unshiftedDts = dts, unshiftedPts = pts;
    dts += t.muxOffset;
    pts += t.muxOffset;

    // movenc: the fragment ends before a video key frame, once frag_duration is reached, or when
    // this packet would bring its samples (all tracks, as stored) to frag_size bytes. The size
    // compared is the packet's as it arrives, before any rewrite. A packet of a track with no
    // sample in the fragment cuts it too, and a packet that alone reaches the bound ends up in a
    // fragment of its own.
    if (!CheckTimes(t, &dts, &pts, duration)) return AVERROR(EINVAL);
    // Never negative: a packet's dts is not below its fragment's first (checked above).
    int64_t fragDuration = 0;
    if (m_maxFragmentDuration && !t.samples.empty())
        fragDuration = av_rescale_q(dts - t.samples.front().dts, st->time_base, AV_TIME_BASE_Q);
    if ((m_maxFragmentDuration && fragDuration >= m_maxFragmentDuration) ||
        (m_maxFragmentSize && m_mdatSize + packet->size >= m_maxFragmentSize) ||
        (t.video && !t.samples.empty() && (flags & AV_PKT_FLAG_KEY))) {
        if (fragDuration >= 0) {
            if (!t.samples.empty()) {
                t.trackDuration = dts - t.startDts;
                t.endPts = pts != AV_NOPTS_VALUE ? pts : dts;
            }
            Flush(false);  // as in movenc, a failure shows in the AVIO's error
        }
    }
    if (!CheckTimes(t, &dts, &pts, duration)) return AVERROR(EINVAL);
    std::size_t size = std::size_t(packet->size);
    if (t.annexB) {
        t.staged = false;
        if (!Reserve(t, size + size / 3 + 4)) return AVERROR(ENOMEM);
        size = AnnexBUnits(packet->data, size, t.bytes.get() + t.fill);
        t.fill += size;
    } else if (int ret = Append(t, packet->data, size); ret < 0) {
        return ret;
    }

    Sample s{};
    s.size = uint32_t(size);
    s.dts = dts;
    // The first sample of a fragment starts where the last one's duration ended.
    if (t.samples.empty() && t.startDts != AV_NOPTS_VALUE) s.dts = t.startDts + t.trackDuration;
    // Without an edit list every track starts at zero.
    if (t.samples.empty() && t.startDts == AV_NOPTS_VALUE) s.dts = t.startDts = 0;
    t.trackDuration = dts - t.startDts + duration;
    if (pts == AV_NOPTS_VALUE) pts = dts;
    if (dts != pts) t.ctts = true;
    s.cts = pts - dts;  // from the packet's own times, also where the sample's dts moved
    s.sync = (flags & AV_PKT_FLAG_KEY) != 0;
    const int64_t end = s.dts + s.cts + duration;
    t.endPts = t.endPts == AV_NOPTS_VALUE ? end : std::max(t.endPts, end);
    try {
        t.samples.push_back(s);
    } catch (const std::bad_alloc&) {
        t.fill -= s.size;
        return AVERROR(ENOMEM);
    }
    m_mdatSize += s.size;
    if (m_recording && !m_recordLost &&
        !RecordSample(m_records[std::size_t(packet->stream_index)], unshiftedDts, unshiftedPts, duration, s.size, s.sync))
        m_recordLost = true;
    // libavformat: every packet leaves the AVIO's buffer (crash-safe writing flushes each one).
    avio_flush(m_ctx->pb);
    if (m_ctx->pb->error < 0) return m_ctx->pb->error;
    ++t.frames;
    return 0;
}

uint32_t FragmentWriter::PlanMoof() {
    uint32_t size = 8 + 16;  // moof, mfhd
    for (Track& t : m_tracks) {
        const std::size_t n = t.samples.size();
        if (!n) continue;
        t.defaultDuration = uint32_t(ClusterDuration(t, 0));
        t.defaultSize = t.samples[0].size;
        t.defaultFlags = n > 1 ? SampleFlags(t.samples[1]) : (t.video ? kSampleDependsYesNonSync : kSampleDependsNo);
        uint32_t flags = kTrunDataOffset;
        for (std::size_t i = 0; i < n; ++i) {
            if (uint32_t(ClusterDuration(t, i)) != t.defaultDuration) flags |= kTrunDuration;
            if (t.samples[i].size != t.defaultSize) flags |= kTrunSize;
            if (i > 0 && SampleFlags(t.samples[i]) != t.defaultFlags) flags |= kTrunFlags;
        }
        if (!(flags & kTrunFlags) && SampleFlags(t.samples[0]) != t.defaultFlags) flags |= kTrunFirstFlags;
        if (t.ctts) flags |= kTrunCts;
        t.trunFlags = flags;
        const uint32_t each = 4u * (!!(flags & kTrunDuration) + !!(flags & kTrunSize) + !!(flags & kTrunFlags) +
                                    !!(flags & kTrunCts));
        // traf, tfhd, tfdt, then the trun: header, count, data offset, first flags, the samples
        size += 8 + 28 + 20 + 12 + 4 + 4 + ((flags & kTrunFirstFlags) ? 4 : 0) + each * uint32_t(n);
    }
    return size;
}

void FragmentWriter::WriteMoof(uint8_t* p, uint32_t moofSize) const {
    auto put32 = [&p](uint32_t v) {
        AV_WB32(p, v);
        p += 4;
    };
    auto putType = [&p](const char* type) {
        std::memcpy(p, type, 4);
        p += 4;
    };
    put32(moofSize);
    putType("moof");
    put32(16);
    putType("mfhd");
    put32(0);
    put32(m_sequence);
    int64_t dataOffset = 0;
    for (const Track& t : m_tracks) {
        const std::size_t n = t.samples.size();
        if (!n) continue;
        const uint32_t flags = t.trunFlags;
        const uint32_t each = 4u * (!!(flags & kTrunDuration) + !!(flags & kTrunSize) + !!(flags & kTrunFlags) +
                                    !!(flags & kTrunCts));
        const uint32_t trun = 12 + 4 + 4 + ((flags & kTrunFirstFlags) ? 4 : 0) + each * uint32_t(n);
        put32(8 + 28 + 20 + trun);
        putType("traf");
        put32(28);
        putType("tfhd");
        put32(kTfhdFlags);
        put32(t.id);
        put32(t.defaultDuration);
        put32(t.defaultSize);
        put32(t.defaultFlags);
        put32(20);
        putType("tfdt");
        put32(0x01000000);  // version 1
        put32(uint32_t(uint64_t(t.fragStart) >> 32));
        put32(uint32_t(uint64_t(t.fragStart)));
        put32(trun);
        putType("trun");
        put32(flags);  // version 0
        put32(uint32_t(n));
        put32(uint32_t(int64_t(moofSize) + 8 + dataOffset));
        if (flags & kTrunFirstFlags) put32(SampleFlags(t.samples[0]));
        for (std::size_t i = 0; i < n; ++i) {
            if (flags & kTrunDuration) put32(uint32_t(ClusterDuration(t, i)));
            if (flags & kTrunSize) put32(t.samples[i].size);
            if (flags & kTrunFlags) put32(SampleFlags(t.samples[i]));
            if (flags & kTrunCts) put32(uint32_t(t.samples[i].cts));
        }
        dataOffset += int64_t(t.fill - t.begin);
    }
}

int FragmentWriter::Flush(bool /*force*/) {
    // A last sample without a duration gets the one before it (movenc's guess).
    for (Track& t : m_tracks) {
        const std::size_t n = t.samples.size();
        if (n <= 1 || ClusterDuration(t, n - 1) != 0) continue;
        const int64_t d = ClusterDuration(t, n - 2);
        t.trackDuration += d;
        t.endPts += d;
    }
    int64_t mdatSize = 0;
    for (const Track& t : m_tracks)
        if (!t.samples.empty()) mdatSize += int64_t(t.fill - t.begin);
    if (!mdatSize) return 0;

    AVIOContext* pb = m_ctx->pb;
    try {
        const uint32_t moofSize = PlanMoof();
        const int64_t at = avio_tell(pb);
        for (Track& t : m_tracks) {
            if (t.samples.empty()) continue;
            int64_t time = t.startDts + t.fragStart + t.samples[0].cts;
            if (time < 0) time = 0;
            t.fragments.push_back({time, at});
        }
        m_box.resize(std::size_t(moofSize) + 8);
        WriteMoof(m_box.data(), moofSize);
        AV_WB32(m_box.data() + moofSize, uint32_t(mdatSize + 8));
        std::memcpy(m_box.data() + moofSize + 4, "mdat", 4);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    ++m_sequence;
    avio_write(pb, m_box.data(), int(m_box.size()));
    for (Track& t : m_tracks) {
        if (t.samples.empty()) continue;
        t.fragStart += t.startDts + t.trackDuration - t.samples[0].dts;
        t.samples.clear();
        avio_write(pb, t.bytes.get() + t.begin, int(t.fill - t.begin));
        // A payload built in the room behind the fragment (the packet that cut it) stays where it
        // is while the buffer's first half holds it, so that the next fragment grows behind it;
        // further on it moves to the front (one frame's copy, not a fragment's when the buffer
        // runs out).
        t.begin = t.fill = t.staged && t.fill <= t.capacity / 2 ? t.fill : 0;
    }
    m_mdatSize = 0;
    avio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}

int FragmentWriter::Finish() {
    if (!m_ctx) return AVERROR(EINVAL);
    AVIOContext* pb = m_ctx->pb;
    Flush(true);
    try {
        m_box.clear();
        const std::size_t mfra = OpenBox(m_box, "mfra");
        for (const Track& t : m_tracks) {
            if (t.fragments.empty()) continue;
            const std::size_t tfra = OpenBox(m_box, "tfra");
            Put32(m_box, 0x01000000);  // version 1
            Put32(m_box, t.id);
            Put32(m_box, 0);  // one byte each for the traf, trun and sample numbers
            Put32(m_box, uint32_t(t.fragments.size()));
            for (const FragmentEntry& f : t.fragments) {
                Put64(m_box, uint64_t(f.time));
                Put64(m_box, uint64_t(f.offset));
                const uint8_t ones[3] = {1, 1, 1};
                m_box.insert(m_box.end(), ones, ones + 3);
            }
            PatchSize(m_box, tfra);
        }
        Put32(m_box, 16);
        PutType(m_box, "mfro");
        Put32(m_box, 0);
        Put32(m_box, uint32_t(m_box.size() - mfra + 4));
        PatchSize(m_box, mfra);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
    avio_write(pb, m_box.data(), int(m_box.size()));
    avio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}
