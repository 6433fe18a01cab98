// Codec-context settings for the streams the open creates, and the ASS subtitle header.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "HostRecords.h"
#include "MsffExport.h"

// ProRes profile numbers, kept here because FFmpeg renames its FF_PROFILE_PRORES_* constants.
enum ProResProfile : int {
    kProResProxy = 0,
    kProResLT = 1,
    kProResStandard = 2,
    kProResHQ = 3,
    kProRes4444 = 4,
};

// Fills a video codec context from the host's parameters; adds encoder options to *ppOptions.
MSFF_EXPORT void set_video_codec_param(AVCodecContext* pCodecCtx, const VideoParam* pParam,
                                       AVDictionary** ppOptions);
// Fills an audio codec context from the host's parameters.
MSFF_EXPORT void set_audio_codec_param(AVCodecContext* pCodecCtx, const AudioParam* pParam);
// Installs an ASS script header with one "Default" style; 0, or AVERROR(ENOMEM).
MSFF_EXPORT int kelvo_ass_subtitle_header(AVCodecContext* pCodecCtx, const char* font, int font_size,
                                          int color, int back_color, int bold, int italic,
                                          int underline, int alignment);
// The header with Arial 16, white on black, bottom centre.
MSFF_EXPORT int kelvo_ass_subtitle_header_default(AVCodecContext* pCodecCtx);
// Swaps the two bytes of each of the first nSamples 16-bit words of pBuffer.
MSFF_EXPORT void pcm_swap(unsigned char* pBuffer, int nSamples);

// The video time base for a frame rate (unreduced; 0/90000 for a rate that is not a usable
// positive finite number).
AVRational VideoTimeBaseForRate(double dFrameRate);
// The frame rate as a rational for stream metadata; 0/0 when the rate is not usable.
AVRational VideoFrameRateFor(double dFrameRate);
