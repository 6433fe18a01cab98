// Configuration records: each stream's codec context is filled from the host's own data (stored
// extradata, or the parameter sets of its first key frame) before the header is written; the
// stand-in encoder's header is the fallback for a stream that nothing else describes. The file's
// time shift, from each stream's start, is decided here too, in the same header step.
#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/version.h>
}

#include "bitstream/AacConfig.h"
#include "bitstream/StoredExtraData.h"
#include "muxer/KeyFrameRecord.h"
#include "muxer/MuxerSession.h"
#include "muxer/PictureFacts.h"
#include "platform/KelvoLogApi.h"
#include "tables/CodecTable.h"

namespace {

// Codecs whose decoder needs a record that only the host's data holds: parameter sets, the AV1
// sequence header, the MPEG-4 Part 2 VOL headers.
bool NeedsRecord(AVCodecID codec) {
    return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_AV1 ||
           codec == AV_CODEC_ID_MPEG4;
}

AVCodecID VideoCodecOf(const MUXER_STREAM& stream) {
    return CodecFourCC_2_CodecID(stream.Param.Video.dwFourCC, nullptr);
}

bool InstallBytes(AVCodecContext* ctx, const uint8_t* data, std::size_t size) {
    auto* extra = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extra) return false;
    std::memcpy(extra, data, size);
    av_freep(&ctx->extradata);
    ctx->extradata = extra;
    ctx->extradata_size = int(size);
    return true;
}

}  // namespace

// The parameter sets of stored extradata: Annex B, or a configuration record. An hvcC record
// is turned into its Annex B units, so that every HEVC stream reaches FFmpeg's muxers alike
// (they convert Annex B frames by an Annex B header, and write frames as they come with a record).
std::vector<uint8_t> SetsOfStored(AVCodecID codec, const uint8_t* data, std::size_t size) {
    if (!data || size == 0) return {};
    std::vector<uint8_t> sets = stored::ParameterSetsFromStored(data, size);
    if (codec == AV_CODEC_ID_HEVC && !sets.empty() && sets[0] == 1) return stored::HevcRecordToAnnexB(sets.data(), sets.size());
    return sets;
}

namespace {

bool H264SetsUsable(const std::vector<uint8_t>& sets) {
    std::vector<AVC_EXTRA_DATA> sps, pps;
    return h264::CollectParameterSets(sets.data(), int(sets.size()), sps, pps) &&
           h264::AvcCRecordSize(sps, pps) > 0;
}

// Whether parameter sets (Annex B, or a record) can make the stream's configuration record.
bool SetsUsable(AVCodecID codec, const std::vector<uint8_t>& sets) {
    if (sets.empty()) return false;
    if (codec == AV_CODEC_ID_H264) return H264SetsUsable(sets);
    // FFmpeg's hvcC writer needs a VPS, an SPS and a PPS.
    if (codec == AV_CODEC_ID_HEVC) return stored::HevcSetsComplete(sets.data(), sets.size());
    return true;
}

// Stored extradata as the stream's parameter sets when they can describe it, else empty.
std::vector<uint8_t> UsableStored(AVCodecID codec, const uint8_t* data, std::size_t size) {
    if (codec == AV_CODEC_ID_AV1 || codec == AV_CODEC_ID_MPEG4) {
        if (size <= 4) return {};
        return std::vector<uint8_t>(data + 4, data + size);
    }
    std::vector<uint8_t> sets = SetsOfStored(codec, data, size);
    return SetsUsable(codec, sets) ? sets : std::vector<uint8_t>{};
}

// The one source of a stream's record: its stored extradata when that describes the stream
// (decided when it was stored), else its first key frame's parameter sets. Every stream of a
// codec takes the same way, wherever it stands in the registry.
std::vector<uint8_t> RecordSource(const MUXER_STREAM& stream, AVCodecID codec) {
    if (stream.bStoredUsable && stream.nExtraDataSize > 0)
        return UsableStored(codec, stream.ExtraData.data(), std::size_t(stream.nExtraDataSize));
    return stream.keyFrameRecord;
}

// A length-prefixed key frame's payload as Annex B, the form the extradata filter reads; empty
// when its lengths do not hold.
std::vector<uint8_t> LengthPrefixedAsAnnexB(const MEDIA_FRAME& frame) {
    std::vector<uint8_t> bytes(std::size_t(frame.nDataSize));
    if (h264::CopyLengthPrefixedToAnnexB(frame.pData, bytes.size(), bytes.data()) == 0) return {};
    return bytes;
}

bool InstallOrThrow(AVCodecContext* ctx, const uint8_t* data, std::size_t size) {
    // A header without the record it needs would be a file that does not play: the step fails.
    if (!InstallBytes(ctx, data, size)) throw std::bad_alloc();
    return true;
}

// The payload of the stream's first key frame known before the header: held (in the form it
// was kept in), or the frame that triggers it (in the stream's form).
bool FirstKeyFrame(const MUXER_STREAM& stream, const MEDIA_FRAME* trigger, int triggerIndex, const uint8_t** data,
                   std::size_t* size, PayloadForm* form) {
    for (const HeldFrame& frame : stream.vecFrames)
        if (frame.key && frame.data && frame.size > 0) {
            *data = frame.data;
            *size = std::size_t(frame.size);
            *form = frame.form;
            return true;
        }
    if (trigger && stream.nOutStreamIndex == triggerIndex && trigger->bKeyFrame && trigger->pData &&
        trigger->nDataSize > 0) {
        *data = trigger->pData;
        *size = std::size_t(trigger->nDataSize);
        *form = stream.form;
        return true;
    }
    return false;
}

// The picture facts, decided once: from the record the header carries and the first key frame.
void DescribePicture(MUXER_STREAM& stream, const MEDIA_FRAME* trigger, int triggerIndex) {
    AVCodecContext* ctx = stream.pCodecCtx.get();
    const uint8_t* keyData = nullptr;
    std::size_t keySize = 0;
    PayloadForm keyForm = PayloadForm::Unknown;
    PictureFacts facts;
    if (FirstKeyFrame(stream, trigger, triggerIndex, &keyData, &keySize, &keyForm))
        facts = ReadPictureFacts(ctx, keyData, keySize, keyForm);
    else
        KelvoLogEx(L"MultiStreamFFMuxer::WriteEncodePacket no key frame before the header ,outStreamIndex =%d : aspect, colour and field order not known \n",
                   stream.nOutStreamIndex);
    const int hostWidth = ctx->width, hostHeight = ctx->height;
    if (ApplyPictureFacts(facts, ctx, stream.pStream))
        KelvoLogEx(L"MultiStreamFFMuxer::WriteEncodePacket picture size from the stream ,outStreamIndex =%d ,%dx%d ,host %dx%d \n",
                   stream.nOutStreamIndex, ctx->width, ctx->height, hostWidth, hostHeight);
}

}  // namespace

bool KeptWithoutRecord(const MUXER_STREAM& stream) {
    return stream.eStreamType == STREAM_TYPE_VIDEO && VideoCodecOf(stream) == AV_CODEC_ID_MPEG4;
}

bool MuxerSession::StoredRecordUsable(const MUXER_STREAM& stream, const uint8_t* data, std::size_t size) {
    if (stream.eStreamType != STREAM_TYPE_VIDEO) return size > 0;
    AVCodecID codec = VideoCodecOf(stream);
    if (!NeedsRecord(codec)) return size > 0;
    return !UsableStored(codec, data, size).empty();
}

// A stream waits while nothing can make its record yet: without stored extradata, until a key
// frame carried its parameter sets; with stored extradata that describes nothing (an SPS
// without a PPS, say), until its first key frame, whose sets then make the record (or, when it
// has none, the encoder's header stands in). So every stream takes its record by one rule,
// whichever frame happens to write the header.
bool MuxerSession::StreamWaits(const MUXER_STREAM& stream) const {
    if (stream.eStreamType != STREAM_TYPE_VIDEO || !stream.keyFrameRecord.empty() || stream.bStoredUsable) return false;
    if (!NeedsRecord(VideoCodecOf(stream))) return false;
    return stream.nExtraDataSize <= 0 || !stream.bKeyFrameSeen;
}

// Runs for every key frame before the header while the stream has no usable record.
void MuxerSession::LearnFromKeyFrame(MUXER_STREAM& stream, const MEDIA_FRAME& frame) {
    if (stream.eStreamType != STREAM_TYPE_VIDEO || !stream.keyFrameRecord.empty() || stream.bStoredUsable) return;
    if (!frame.bKeyFrame || !frame.pData || frame.nDataSize <= 0) return;
    AVCodecID codec = VideoCodecOf(stream);
    if (!NeedsRecord(codec)) return;
    stream.bKeyFrameSeen = true;
    // Annex B (and codecs without the two forms) go to the filter from the host's buffer: only
    // a frame behind lengths needs a copy.
    std::vector<uint8_t> annexB;
    if (stream.form == PayloadForm::LengthPrefixed) {
        annexB = LengthPrefixedAsAnnexB(frame);
        if (annexB.empty()) return;
    }
    const uint8_t* bytes = annexB.empty() ? frame.pData : annexB.data();
    const int size = annexB.empty() ? frame.nDataSize : int(annexB.size());
    std::vector<uint8_t> record = ExtractKeyFrameRecord(codec, bytes, size);
    // A record without every kind of parameter set describes nothing a decoder can use.
    if (!SetsUsable(codec, record)) return;
    stream.keyFrameRecord = std::move(record);
}

bool MuxerSession::DescribeVideo(MUXER_STREAM& stream) {
    AVCodecContext* ctx = stream.pCodecCtx.get();
    switch (ctx->codec_id) {
    case AV_CODEC_ID_H264: {
        // Every H.264 stream, the first included, gets its avcC from its own record source.
        std::vector<uint8_t> sets = RecordSource(stream, AV_CODEC_ID_H264);
        stream.vecSPS.clear();
        stream.vecPPS.clear();
        h264::CollectParameterSets(sets.data(), int(sets.size()), stream.vecSPS, stream.vecPPS);
        std::size_t size = h264::AvcCRecordSize(stream.vecSPS, stream.vecPPS);
        if (size == 0 || stream.vecPPS.empty()) return false;
        std::vector<uint8_t> record(size);
        h264::WriteAvcCRecord(stream.vecSPS, stream.vecPPS, record.data());
        return InstallOrThrow(ctx, record.data(), record.size());
    }
    case AV_CODEC_ID_HEVC: {
        // Annex B VPS/SPS/PPS (an hvcC is read into them): FFmpeg's MP4/MOV and Matroska muxers
        // write the hvcC from them, so profile, tier, level, chroma format and bit depth are the
        // stream's, and they convert every frame from Annex B (the writer hands them Annex B).
        std::vector<uint8_t> sets = RecordSource(stream, AV_CODEC_ID_HEVC);
        if (sets.empty()) return false;
        InstallOrThrow(ctx, sets.data(), sets.size());
        // 'hvc1' where the record holds every parameter set. Not in the fragmenting modes from
        // FFmpeg 8 (libavformat 62) on: that MP4 muxer leaves every parameter set out of hvc1
        // samples and refers every fragment to the first sample entry, so sets that change
        // mid-stream would be lost; 'hev1' keeps them in band.
        bool fragmentsDropSets = false;
#if LIBAVFORMAT_VERSION_MAJOR >= 62
        fragmentsDropSets = m_writeMode.Mode() == WriteMode::CrashSafe || m_writeMode.Mode() == WriteMode::Hybrid;
#endif
        if (m_bMovFamily && !fragmentsDropSets && stored::HevcSetsComplete(sets.data(), sets.size()))
            ctx->codec_tag = MKTAG('h', 'v', 'c', '1');
        return true;
    }
    case AV_CODEC_ID_AV1: {
        // The sequence header OBU (or an av1C) behind the four skipped bytes; the muxers write
        // the av1C / CodecPrivate from it.
        std::vector<uint8_t> sets = RecordSource(stream, AV_CODEC_ID_AV1);
        if (sets.empty()) return false;
        InstallOrThrow(ctx, sets.data(), sets.size());
        return true;
    }
    case AV_CODEC_ID_MPEG4: {
        // The VOL headers (visual object sequence, visual object, video object layer) from the
        // stored extradata behind the four skipped bytes, else from the first key frame: the
        // esds / CodecPrivate then says what the stream's own headers say.
        if (ctx->extradata_size > 0) return true;  // the first video stream's, stored
        std::vector<uint8_t> sets = RecordSource(stream, AV_CODEC_ID_MPEG4);
        if (sets.empty()) return false;
        InstallOrThrow(ctx, sets.data(), sets.size());
        return true;
    }
    case AV_CODEC_ID_PRORES:
        // ProRes 4444 is set up with its alpha plane: 32 bits a pixel, as its encoder states it
        // (the depth of the MOV sample description).
        if (ctx->pix_fmt == AV_PIX_FMT_YUVA444P10LE) ctx->bits_per_coded_sample = 32;
        return true;
    default:
        return true;  // DNxHD: described by the parameters, no record in any container
    }
}

namespace {

// What FFmpeg's AAC encoder states for an AAC-LC stream: 1,024 samples a frame, one frame of
// priming, planar float, the LC profile, and at most 6,144 bits per channel a frame.
void DescribeAacLc(AVCodecContext* ctx) {
    ctx->frame_size = 1024;
    ctx->initial_padding = 1024;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
#ifdef AV_PROFILE_AAC_LOW  // FFmpeg 6.1 renamed FF_PROFILE_*; later releases dropped the old names
    ctx->profile = AV_PROFILE_AAC_LOW;
#else
    ctx->profile = FF_PROFILE_AAC_LOW;
#endif
    const int channels = ctx->ch_layout.nb_channels;
    if (channels > 0 && ctx->sample_rate > 0) {
        const int64_t most = int64_t(6144.0 * channels / 1024.0 * ctx->sample_rate);
        if (ctx->bit_rate > most) ctx->bit_rate = most;
    }
}

// The AudioSpecificConfig the host's record gives (AAC-LC at its rate and channel count), the
// bytes FFmpeg's encoder writes for it; false when no config can be built.
bool InstallAacConfigFromRecord(AVCodecContext* ctx, int sampleRate, int channels) {
    uint8_t config[aac::kMaxAacConfigSize];
    // The encoder names itself in a program config element's comment (2.1 and 6.1 only).
    const char* comment = (ctx->flags & AV_CODEC_FLAG_BITEXACT) ? "Lavc" : LIBAVCODEC_IDENT;
    const std::size_t size = aac::AacLcConfig(sampleRate, channels, comment, config);
    if (size == 0) return false;
    InstallOrThrow(ctx, config, size);
    DescribeAacLc(ctx);
    return true;
}

}  // namespace

bool MuxerSession::DescribeAudio(MUXER_STREAM& stream) {
    AVCodecContext* ctx = stream.pCodecCtx.get();
    if (ctx->codec_id == AV_CODEC_ID_AC3) {
        // Every AC-3 frame holds 6 blocks of 256 samples; the MOV muxer reads the rest (dac3)
        // from the first frame. The stream's priming is its encoder's, which the host does not
        // state: none is claimed.
        ctx->frame_size = 1536;
        return true;
    }
    if (ctx->codec_id != AV_CODEC_ID_AAC) return true;
    const std::size_t size = stream.nExtraDataSize > 4 ? std::size_t(stream.nExtraDataSize) - 4 : 0;
    const uint8_t* config = size > 0 ? stream.ExtraData.data() + 4 : nullptr;  // none stored: no bytes at all
    if (size > 0 && !stored::IsAudioSpecificConfig(config, size)) {
        KelvoLogEx(L"MultiStreamFFMuxer::WriteEncodePacket AudioSpecificConfig not usable ,outStreamIndex =%d \n",
                   stream.nOutStreamIndex);
    } else if (size > 0) {
        InstallOrThrow(ctx, config, size);
        // What FFmpeg's AAC encoder states for the stream it would write: one frame of priming.
        ctx->frame_size = stored::SignalsSbr(config, size) ? 2048 : 1024;
        ctx->initial_padding = 1024;
        return true;
    }
    return InstallAacConfigFromRecord(ctx, stream.Param.Audio.nSampleRate, stream.Param.Audio.nChannels);
}

void MuxerSession::DescribeStreams(const MEDIA_FRAME* pTrigger, int nTriggerIndex) {
    for (MUXER_STREAM& stream : m_vecStreams) {
        AVCodecContext* ctx = stream.pCodecCtx.get();
        if (!stream.pStream || !ctx) continue;
        bool described = true;
        if (stream.eStreamType == STREAM_TYPE_VIDEO)
            described = DescribeVideo(stream);
        else if (stream.eStreamType == STREAM_TYPE_AUDIO)
            described = DescribeAudio(stream);
        else if ((stream.eStreamType == STREAM_TYPE_SUBPIC_INTERNAL ||
                  stream.eStreamType == STREAM_TYPE_SUBPIC_EXTERNAL) &&
                 avcodec_is_open(ctx))
            InstallCodecExtraData(ctx, stream.ExtraData.data(), stream.nExtraDataSize);  // the host's script header
        if (!described) OpenFallbackEncoder(stream);
        // Matroska: the priming is in the host's times, and the file's shift moves every track
        // by it. A codec delay on top (newer Matroska muxers write one from initial_padding)
        // moves the audio's blocks once more: players that ignore it for AAC (GStreamer) then
        // play the audio late by the priming. No codec delay is claimed, in every FFmpeg.
        if (stream.eStreamType == STREAM_TYPE_AUDIO && m_bMatroska) ctx->initial_padding = 0;
        if (stream.eStreamType == STREAM_TYPE_VIDEO) DescribePicture(stream, pTrigger, nTriggerIndex);
    }
}

void MuxerSession::PrepareMatroska() {
    if (!m_bMatroska) return;
    // The first stream of each kind is the default track, as FFmpeg's command line makes it.
    bool seenVideo = false, seenAudio = false, seenSubtitle = false;
    for (MUXER_STREAM& stream : m_vecStreams) {
        if (!stream.pStream) continue;
        bool* seen = stream.eStreamType == STREAM_TYPE_VIDEO   ? &seenVideo
                     : stream.eStreamType == STREAM_TYPE_AUDIO ? &seenAudio
                                                               : &seenSubtitle;
        if (!*seen) stream.pStream->disposition |= AV_DISPOSITION_DEFAULT;
        *seen = true;
    }
}

// MOV and MP4 show a track from its first sample in decode order: FFmpeg's muxer starts the edit
// list at that sample's presentation time, and frames presented before it stay behind the edit.
// Matroska shows every block at its own time, so there the stream begins at its earliest one.
bool MuxerSession::StartsAtEarliestFrame(const MUXER_STREAM& stream) const {
    return stream.eStreamType == STREAM_TYPE_VIDEO && m_clock.timestampMode == 1 && !m_bMovFamily;
}

bool MuxerSession::VideoStartUnknown(const MUXER_STREAM* pArriving, const MEDIA_FRAME& frame) const {
    for (const MUXER_STREAM& stream : m_vecStreams) {
        if (stream.bDropped || !stream.pStream || !StartsAtEarliestFrame(stream)) continue;
        const bool known = &stream == pArriving ? stream.presentationStart.KnownWith(frame.llPts, frame.llDts)
                                                : stream.presentationStart.Known();
        if (!known) return true;
    }
    return false;
}

bool MuxerSession::FirstShownTime(const MUXER_STREAM& stream, const MEDIA_FRAME* pTrigger, int nTriggerIndex,
                                        int64_t* pOut) const {
    const bool trigger = pTrigger && stream.nOutStreamIndex == nTriggerIndex;
    if (StartsAtEarliestFrame(stream)) {
        int64_t earliest = 0;
        const bool held = stream.presentationStart.Earliest(&earliest);
        if (!held && !trigger) return false;
        *pOut = !held ? pTrigger->llPts : trigger ? std::min(earliest, pTrigger->llPts) : earliest;
        return true;
    }
    if (!stream.vecFrames.empty())
        *pOut = stream.vecFrames.front().pts;
    else if (trigger)
        *pOut = pTrigger->llPts;
    else
        return false;
    return true;
}

// No container keeps a file's start below zero except behind an edit that a player honours as
// "not shown": so the whole file moves once, by the amount that brings the earliest start of any
// stream to zero (a video stream's start: FirstShownTime). The one exception is what FFmpeg's
// MOV/MP4 muxer hides behind its edit list on its own: an audio encoder's priming (the stream's
// initial padding) may stay below zero, and a video stream's decode times may start before its
// presentation (B-frame delay). Matroska and the text formats keep nothing below zero. Times at or above zero stay as the host gave them.
void MuxerSession::DecideTimeShift(const MEDIA_FRAME* pTrigger, int nTriggerIndex) {
    m_clock.shift = 0;
    std::vector<hosttime::StreamStart> starts;
    try {
        m_clock.steps.Reset(m_pFormatCtx ? m_pFormatCtx->nb_streams : 0, m_bMovFamily);
        starts.reserve(m_vecStreams.size());
    } catch (const std::bad_alloc&) {
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket out of memory deciding the time shift \n");
        m_clock.steps.Reset(0, false);
        return;
    }
    for (const MUXER_STREAM& stream : m_vecStreams) {
        if (!stream.pStream || stream.bDropped) continue;
        const bool audio = stream.eStreamType == STREAM_TYPE_AUDIO;
        if (!audio && m_clock.timestampMode != 1) continue;  // no host times are written for it
        hosttime::StreamStart start;
        if (!FirstShownTime(stream, pTrigger, nTriggerIndex, &start.firstTime)) continue;
        const AVCodecContext* ctx = stream.pCodecCtx.get();
        if (audio && m_bMovFamily && ctx && ctx->initial_padding > 0 && ctx->sample_rate > 0 &&
            !hosttime::Rescale(ctx->initial_padding, AVRational{1, ctx->sample_rate}, hosttime::kHostTimeBase,
                               &start.allowance))
            start.allowance = 0;
        starts.push_back(start);
    }
    if (!hosttime::DecideShift(starts, &m_clock.shift)) {
        KelvoLogEx(L" MultiStreamFFMuxer::WriteEncodePacket first time out of range, the file is not shifted \n");
        m_clock.shift = 0;
    }
}
