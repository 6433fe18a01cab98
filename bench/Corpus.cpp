/*
 * Demuxes an MP4 into memory once, so that benchmark passes need no reading or parsing of the
 * source. Load copies out the stream parameters, converts the codec configuration to the host's
 * layout, then stores each selected packet in both forms. The positions of the video length fields
 * are recorded on the way, and RestoreStartCodes uses them both to finish the load and to reset
 * the host form between passes.
 */
#include "Corpus.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace bench {

// Expects a fresh Corpus, since packets, parameter sets and totals are added to what is there.
// Returns false when the file does not open, lacks a video or audio stream, or yields no packets.
bool Corpus::Load(const std::string& path, double maxSeconds) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
    avformat_find_stream_info(ctx, nullptr);
    int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (v < 0 || a < 0) return false;
    // Copies are needed because the context that owns the originals is closed before returning.
    video = avcodec_parameters_alloc();
    audio = avcodec_parameters_alloc();
    avcodec_parameters_copy(video, ctx->streams[v]->codecpar);
    avcodec_parameters_copy(audio, ctx->streams[a]->codecpar);
    videoTimeBase = ctx->streams[v]->time_base;
    audioTimeBase = ctx->streams[a]->time_base;
    frameRate = ctx->streams[v]->avg_frame_rate;
    // avcC: SPS and PPS into the host's layout.
    const uint8_t* e = video->extradata;
    std::size_t pos = 5;
    for (int group = 0; group < 2 && video->extradata_size > 6; ++group) {
        // The SPS count shares its byte with other bits, so 0xE1 means one SPS; the PPS count
        // takes the whole byte.
        int count = group == 0 ? e[pos] & 0x1F : e[pos];
        ++pos;
        for (int i = 0; i < count; ++i) {
            // Big-endian 00 19 gives n = 25, stored below as 19 00 00 00.
            uint32_t n = uint32_t(e[pos]) << 8 | e[pos + 1];
            pos += 2;
            hostExtraData.insert(hostExtraData.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
            hostExtraData.insert(hostExtraData.end(), e + pos, e + pos + n);
            pos += n;
        }
    }
    // The AudioSpecificConfig as a host hands it over: behind four bytes the plug-in skips.
    hostAudioExtraData.assign(4, 0);
    hostAudioExtraData.insert(hostAudioExtraData.end(), audio->extradata, audio->extradata + audio->extradata_size);
    const AVRational host{1, 10000000};
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index != v && pkt->stream_index != a) {
            av_packet_unref(pkt);
            continue;
        }
        Packet p;
        p.stream = pkt->stream_index == v ? 0 : 1;
        AVRational tb = p.stream == 0 ? videoTimeBase : audioTimeBase;
        // Skips instead of stopping, because a packet of the other stream that is still in range
        // may follow. Packets without a DTS are kept.
        if (maxSeconds > 0 && pkt->dts != AV_NOPTS_VALUE && double(pkt->dts) * av_q2d(tb) >= maxSeconds) {
            av_packet_unref(pkt);
            continue;
        }
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        // 512 in 1/12800 units is 0.04 s, or 400000 host ticks.
        p.hostPts = av_rescale_q(pkt->pts, tb, host);
        p.hostDts = av_rescale_q(pkt->dts, tb, host);
        p.hostDuration = av_rescale_q(pkt->duration, tb, host);
        p.key = pkt->flags & AV_PKT_FLAG_KEY;
        p.muxerForm.assign(pkt->data, pkt->data + pkt->size);
        p.hostForm = p.muxerForm;
        if (p.stream == 0) {
            // Walks from length to length: units of 10 and 6 bytes give offsets 0 and 14, and the
            // walk ends at 24. This must happen while hostForm still holds the lengths.
            for (std::size_t at = 0; at + 4 <= p.hostForm.size();) {
                uint32_t n = uint32_t(p.hostForm[at]) << 24 | uint32_t(p.hostForm[at + 1]) << 16 |
                             uint32_t(p.hostForm[at + 2]) << 8 | p.hostForm[at + 3];
                p.codeOffsets.push_back(uint32_t(at));
                at += 4 + n;
            }
            ++videoFrames;
            videoBytes += pkt->size;
        }
        totalBytes += pkt->size;
        packets.push_back(std::move(p));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    RestoreStartCodes();
    return !packets.empty();
}

void Corpus::RestoreStartCodes() {
    for (Packet& p : packets)
        for (uint32_t at : p.codeOffsets) {
            // Lengths and start codes both take four bytes, so offsets and frame size stay valid.
            // Audio packets have no offsets and are left alone.
            p.hostForm[at] = p.hostForm[at + 1] = p.hostForm[at + 2] = 0;
            p.hostForm[at + 3] = 1;
        }
}

}  // namespace bench
