// The picture facts of a video stream (size, sample aspect ratio, colour, field order, HDR
// mastering display and content light level), read once from the stream itself when it is
// described: its configuration record and its first key frame. H.264, HEVC and MPEG-4 video
// are read from their headers (bitstream/PictureHeaders.h) as FFmpeg's decoder reads them, and
// ProRes from its frame header; what those readers leave open (and AV1, DNxHD) goes through
// FFmpeg's own decoder once, as avformat_find_stream_info would (one packet, one thread, no loop
// filter or IDCT): the facts are the decoder's either way.
// Written into the codec context and the stream, they become what FFmpeg's muxers write for
// them: pasp, tkhd width, colr, fiel, mdcv, clli in MP4/MOV; DisplayWidth/Height, Colour,
// FieldOrder and MasteringMetadata in Matroska.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "muxer/StreamDescription.h"

struct PictureFacts {
    bool decoded = false;          // the key frame was decoded: everything below is the stream's
    int width = 0, height = 0;     // the picture's size (cropped), 0 when unknown
    AVRational sampleAspect{0, 1}; // 0/1: the stream states none
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
    bool hasMastering = false;
    AVMasteringDisplayMetadata mastering{};
    bool hasLightLevel = false;
    AVContentLightMetadata lightLevel{};
};

// The facts of the stream described by ctx (codec id and the extradata the header will carry)
// with one of its key frames (payload as the host or the hold keeps it: Annex B or 4-byte
// lengths for H.264/HEVC, in the form the stream decided for it; Unknown reads the form from
// the bytes). A frame that does not decode leaves decoded false; ProRes still takes its size
// and aspect from the frame header.
PictureFacts ReadPictureFacts(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size,
                              PayloadForm form = PayloadForm::Unknown);

// The two ways ReadPictureFacts takes, for the tests that hold them to each other: the headers
// alone (false when they leave a fact to the decoder; facts then untouched), and the decoder.
bool ReadPictureFactsFromHeaders(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size, PayloadForm form,
                                 PictureFacts& facts);
PictureFacts ReadPictureFactsByDecoder(const AVCodecContext* ctx, const uint8_t* frame, std::size_t size,
                                       PayloadForm form = PayloadForm::Unknown);

// Puts the facts into the codec context (and, for what FFmpeg keeps per stream, into st):
// sample aspect ratio on both (0/1 when the stream states none), colour, field order, the
// picture size, and the mastering display and light level as stream side data. Returns true
// when the size was changed from the host's.
bool ApplyPictureFacts(const PictureFacts& facts, AVCodecContext* ctx, AVStream* st);
