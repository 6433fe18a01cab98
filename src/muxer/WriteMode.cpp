// Write modes and the integrator's muxer options.
//
// crash-safe: MOV/MP4 are fragmented with the (empty) moov in front, a fragment at every video
//   key frame (every second without video) and before its samples reach kFragmentBytes, so a cut
//   file plays to its last whole fragment; Matroska closes a cluster at least every second. A
//   codec whose MP4 sample entry is made from its first packet (AC-3's dac3, E-AC-3's dec3, VC-1's
//   dvc1, TrueHD's dmlp) cannot stand in an empty moov: the moov then waits for the first fragment
//   (delay_moov), as FFmpeg asks. Every packet call ends with a flush of the I/O buffer, so a
//   fragment or cluster reaches the file the moment the muxer completes it.
// hybrid: recorded as crash-safe; a MOV/MP4 becomes a regular file at the close (HybridFinish.h).
// faststart: MOV/MP4 are finished as standard files, then the output writes the fast-start layout
//   (moov in front of the media) beside the file and renames it over it (FastStartCopy), also when
//   the integrator's movflags ask for faststart; Matroska reserves room for its cues behind the
//   header and moves the data when they outgrow it.
#include "muxer/WriteMode.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include "platform/KelvoLogApi.h"

namespace {

// Cues of a long recording (about 20 bytes a key frame) fit; longer ones make the close shift.
constexpr const char* kMatroskaCueReserve = "65536";

// A crash-safe MP4/MOV fragment is also cut before its samples (all tracks together) reach this
// many bytes. A fragment is held whole until its moof can be written: at 1080p and 8 Mb/s a 2 s
// key-frame interval is about 2 MB, more than a core's 1 MB L2 cache, and the writes then cost
// about 1.2 times the standard path, whose 256 KB batch stays in the cache. Paired runs of 60 s of
// 1080p (crash-safe over standard, MP4 and MOV): 1.17 to 1.33 uncut, 1.05 to 1.13 at 1 MiB, 1.00
// to 1.05 at 512 KiB, 0.98 to 1.02 at 384 KiB, 0.97 to 1.06 at 256 KiB: 384 KiB is the largest
// that stays level. 320x240 at 300 kb/s never reaches it; 1080p at 8 Mb/s gets two or three
// fragments a second (each one what a kill can lose).
constexpr const char* kFragmentBytes = "393216";

bool IsQuickTime(const AVOutputFormat* format) {
    return std::strcmp(format->name, "mov") == 0 || std::strcmp(format->name, "mp4") == 0;
}

bool IsMatroska(const AVOutputFormat* format) { return std::strcmp(format->name, "matroska") == 0; }

bool HasVideo(const AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return true;
    return false;
}

bool NeedsFirstPacket(const AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecID codec = ctx->streams[i]->codecpar->codec_id;
        if (codec == AV_CODEC_ID_AC3 || codec == AV_CODEC_ID_EAC3 || codec == AV_CODEC_ID_VC1 ||
            codec == AV_CODEC_ID_TRUEHD)
            return true;
    }
    return false;
}

const AVOption* FindOwnOption(const AVOutputFormat* format, const char* key) {
    if (!format->priv_class) return nullptr;
    const AVClass* cls = format->priv_class;
    return av_opt_find(&cls, key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

bool IsGenericOption(const char* key) {
    const AVClass* cls = avformat_get_class();
    return av_opt_find(&cls, key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// The muxer's own check of a value, on a throw-away context with the format's defaults.
int TryOption(const AVOutputFormat* format, const char* key, const char* value) {
    AVFormatContext* probe = nullptr;
    int ret = avformat_alloc_output_context2(&probe, format, nullptr, nullptr);
    if (ret < 0) return ret;
    ret = probe->priv_data ? av_opt_set(probe->priv_data, key, value, 0) : AVERROR_OPTION_NOT_FOUND;
    avformat_free_context(probe);
    return ret;
}

// Later options win, except that "+flag" / "-flag" on a flags option adds to what is there.
void MergeOption(const AVOutputFormat* format, AVDictionary** options, const char* key, const char* value) {
    const AVOption* option = FindOwnOption(format, key);
    const bool relative = value[0] == '+' || value[0] == '-';
    const bool append = option && option->type == AV_OPT_TYPE_FLAGS && relative && av_dict_get(*options, key, nullptr, 0);
    av_dict_set(options, key, value, append ? AV_DICT_APPEND : 0);
}

// Matroska's cue move reopens the output by its URL: through the file protocol, the file the
// open created. The protocol takes one "file:" off, so a path that begins with "file:" itself
// ("file:rel.mkv") gets its own prefix too.
void PinUrlToFile(AVFormatContext* ctx) {
    if (!ctx->url) return;
    char* pinned = av_asprintf("file:%s", ctx->url);
    if (!pinned) return;
    av_free(ctx->url);
    ctx->url = pinned;
}

// A movflags constant of the format by name, 0 when this FFmpeg has none of that name.
int64_t MovFlag(const AVOutputFormat* format, const char* name) {
    if (!format->priv_class) return 0;
    const AVClass* cls = format->priv_class;
    const AVOption* option = av_opt_find(&cls, name, "movflags", 0, AV_OPT_SEARCH_FAKE_OBJ);
    return option && option->type == AV_OPT_TYPE_CONST ? option->default_val.i64 : 0;
}

// The movflags a value gives, read by the muxer's own option parser.
bool ParseMovFlags(const AVOutputFormat* format, const char* value, int64_t* flags) {
    AVFormatContext* probe = nullptr;
    if (avformat_alloc_output_context2(&probe, format, nullptr, nullptr) < 0) return false;
    const bool ok = probe->priv_data && av_opt_set(probe->priv_data, "movflags", value, 0) >= 0 &&
                    av_opt_get_int(probe->priv_data, "movflags", 0, flags) >= 0;
    avformat_free_context(probe);
    return ok;
}

// Whether the options ask libavformat for its faststart on a file it does not fragment: that
// second pass rewrites the finished file in place, so the output does it instead, on a copy.
bool AsksForPlainFastStart(const AVOutputFormat* format, const AVDictionary* options) {
    const AVDictionaryEntry* value = av_dict_get(options, "movflags", nullptr, 0);
    int64_t flags = 0;
    if (!value || !ParseMovFlags(format, value->value, &flags) || !(flags & MovFlag(format, "faststart"))) return false;
    for (const char* fragmenting : {"frag_keyframe", "empty_moov", "frag_custom", "frag_every_frame", "separate_moof",
                                    "dash", "cmaf", "isml", "frag_discont", "global_sidx", "hybrid_fragmented"})
        if (flags & MovFlag(format, fragmenting)) return false;
    for (const char* fragmenting : {"frag_duration", "frag_size", "min_frag_duration"}) {
        const AVDictionaryEntry* entry = av_dict_get(options, fragmenting, nullptr, 0);
        if (entry && std::strcmp(entry->value, "0") != 0) return false;
    }
    return true;
}

}  // namespace

WriteMode ParseWriteMode(const char* value, bool* known) {
    *known = true;
    if (!value || !*value || std::strcmp(value, "standard") == 0) return WriteMode::Standard;
    if (std::strcmp(value, "crash-safe") == 0) return WriteMode::CrashSafe;
    if (std::strcmp(value, "faststart") == 0) return WriteMode::FastStart;
    if (std::strcmp(value, "hybrid") == 0) return WriteMode::Hybrid;
    *known = false;
    return WriteMode::Standard;
}

const char* WriteModeName(WriteMode mode) {
    switch (mode) {
    case WriteMode::CrashSafe:
        return "crash-safe";
    case WriteMode::FastStart:
        return "faststart";
    case WriteMode::Hybrid:
        return "hybrid";
    default:
        return "standard";
    }
}

void WriteModeSettings::Choose(AVFormatContext* ctx) {
    av_dict_free(m_integratorOptions.Out());
    m_hybrid.Reset();
    m_bFastStartAtClose = false;
    m_bOwnFragments = false;
    const char* value = std::getenv("TOVAN_MSFF_MODE");
    bool known = true;
    m_eMode = ParseWriteMode(value, &known);
    if (!known)
        KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile unknown TOVAN_MSFF_MODE =%S ,writing standard \n", value);
    KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile write mode =%S ,format =%S \n", WriteModeName(m_eMode),
               ctx->oformat->name);
    const char* list = std::getenv("TOVAN_MSFF_FORMAT_OPTIONS");
    if (list && *list) TakeIntegratorOptions(ctx->oformat, list);
}

void WriteModeSettings::TakeIntegratorOptions(const AVOutputFormat* format, const char* list) {
    Dictionary parsed;
    if (av_dict_parse_string(parsed.Out(), list, "=", ":", 0) < 0) {
        KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile TOVAN_MSFF_FORMAT_OPTIONS not in key=value:key=value form ,ignored \n");
        return;
    }
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(parsed.Get(), "", entry, AV_DICT_IGNORE_SUFFIX))) {
        if (!FindOwnOption(format, entry->key)) {
            if (IsGenericOption(entry->key))
                KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile option %S is not the %S muxer's own ,ignored \n",
                           entry->key, format->name);
            else
                KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile option %S unknown to the %S muxer ,ignored \n",
                           entry->key, format->name);
            continue;
        }
        int ret = TryOption(format, entry->key, entry->value);
        if (ret < 0) {
            KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile option %S=%S refused by the %S muxer =%d ,ignored \n",
                       entry->key, entry->value, format->name, ret);
            continue;
        }
        KelvoLogEx(L"MultiStreamFFMuxer::InitMediaFile option %S=%S \n", entry->key, entry->value);
        MergeOption(format, m_integratorOptions.Out(), entry->key, entry->value);
    }
}

void WriteModeSettings::AddModeOptions(const AVFormatContext* ctx, AVDictionary** options) const {
    const AVOutputFormat* format = ctx->oformat;
    const bool crashSafe = m_eMode == WriteMode::CrashSafe || m_eMode == WriteMode::Hybrid;
    if (crashSafe && IsQuickTime(format)) {
        av_dict_set(options, "movflags",
                    NeedsFirstPacket(ctx) ? "+frag_keyframe+empty_moov+default_base_moof+delay_moov"
                                          : "+frag_keyframe+empty_moov+default_base_moof",
                    0);
        if (!HasVideo(ctx)) av_dict_set(options, "frag_duration", "1000000", 0);  // microseconds
        av_dict_set(options, "frag_size", kFragmentBytes, 0);
    } else if (crashSafe && IsMatroska(format)) {
        av_dict_set(options, "cluster_time_limit", "1000", 0);  // milliseconds
    } else if (m_eMode == WriteMode::FastStart && IsQuickTime(format)) {
        av_dict_set(options, "movflags", "+faststart", 0);
    } else if (m_eMode == WriteMode::FastStart && IsMatroska(format)) {
        av_dict_set(options, "reserve_index_space", kMatroskaCueReserve, 0);
        av_dict_set(options, "cues_to_front", "1", 0);
    }
}

void WriteModeSettings::HeaderOptions(const AVFormatContext* ctx, AVDictionary** options) const {
    AddModeOptions(ctx, options);
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(m_integratorOptions.Get(), "", entry, AV_DICT_IGNORE_SUFFIX)))
        MergeOption(ctx->oformat, options, entry->key, entry->value);
}

int WriteModeSettings::WriteHeader(AVFormatContext* ctx) {
    Dictionary options;
    HeaderOptions(ctx, options.Out());
    const bool crashSafe = m_eMode == WriteMode::CrashSafe || m_eMode == WriteMode::Hybrid;
    if (crashSafe) ctx->flush_packets = 1;
    const char* fragments = std::getenv("TOVAN_MSFF_FRAGMENTS");
    m_bOwnFragments = crashSafe && IsQuickTime(ctx->oformat) && !m_integratorOptions.Get() && !NeedsFirstPacket(ctx) &&
                      !(fragments && std::strcmp(fragments, "ffmpeg") == 0);
    m_bFastStartAtClose = IsQuickTime(ctx->oformat) && AsksForPlainFastStart(ctx->oformat, options.Get());
    if (m_bFastStartAtClose) av_dict_set(options.Out(), "movflags", "-faststart", AV_DICT_APPEND);
    if (!options.Get()) return avformat_write_header(ctx, nullptr);  // standard: exactly as always

    PinUrlToFile(ctx);
    int ret = avformat_write_header(ctx, options.Out());
    if (ret >= 0 && m_eMode == WriteMode::Hybrid && IsQuickTime(ctx->oformat))
        m_hybrid.Start(ctx, m_integratorOptions.Get());  // logged when it cannot: the file stays crash-safe
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(options.Get(), "", entry, AV_DICT_IGNORE_SUFFIX)))
        KelvoLogEx(L"MultiStreamFFMuxer::WriteEncodePacket option %S=%S not used by the %S muxer \n", entry->key,
                   entry->value, ctx->oformat->name);
    return ret;
}
