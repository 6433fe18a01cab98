// The picture facts a video stream's own headers state, read without a decoder: picture size,
// sample aspect ratio, colour, chroma siting, field order, and the HDR mastering display and
// content light level. H.264 from its SPS (VUI), PPS, picture timing SEI and first slice header;
// HEVC from its VPS/SPS (VUI), PPS and prefix SEI; MPEG-4 video from its visual object and VOL
// headers. Each reader takes what FFmpeg's decoder takes from the same units, and says when it
// cannot be sure of that (a unit it does not read the way the decoder would, or one the decoder
// would refuse): the caller then asks the decoder. Bytes only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace picture {

// How a span of bytes holds its units.
enum class Layout : uint8_t {
    AnnexB,   // behind start codes (MPEG-4 always)
    Lengths,  // behind 4-byte big-endian lengths
    Record,   // an avcC or hvcC configuration record
};

struct Span {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    Layout layout = Layout::AnnexB;
};

enum class FieldOrder : uint8_t { Unknown, Progressive, TopFirst, BottomFirst };

// The facts as the stream codes them; the codec's defaults (what a decoder reports when the
// stream is silent) are the caller's, which knows its decoder's numbering.
struct Headers {
    int width = 0, height = 0;          // the picture's size, cropped
    unsigned sarNum = 0, sarDen = 0;    // as coded (not reduced); 0/0 when not stated
    bool signalType = false;            // video_signal_type present
    bool fullRange = false;
    bool colourDescription = false;     // the three codes below are stated
    unsigned primaries = 2, transfer = 2, matrix = 2;
    unsigned chromaFormat = 1;          // chroma_format_idc (0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4)
    bool chromaLocation = false;        // chroma_sample_loc_type_top_field stated
    unsigned chromaLocationTop = 0;
    FieldOrder fieldOrder = FieldOrder::Unknown;
    bool hasMastering = false;          // mastering display colour volume, as coded:
    uint16_t displayPrimaries[3][2]{};  // (x, y) of the G, B, R primaries, in 0.00002 units
    uint16_t whitePoint[2]{};
    uint32_t maxLuminance = 0, minLuminance = 0;  // 0.0001 cd/m2 units
    bool hasLightLevel = false;         // content light level
    uint16_t maxContentLight = 0, maxFrameAverageLight = 0;
    bool alternativeTransfer = false;   // an alternative transfer characteristics message (HEVC)
    unsigned preferredTransfer = 2;
};

// Each reader takes the stream's configuration (its extradata) and a key frame. False: the
// caller must ask the decoder (no picture found, a header the reader does not follow, a value
// outside what it handles, a unit the decoder would refuse).
//
// H.264: the SPS and PPS the first slice refers to (the frame's own after the record's), and
// the picture timing SEI of the frame, for field order as the decoder flags the picture.
bool ReadH264(const Span& config, const Span& frame, Headers& out);
// HEVC: the VPS/SPS/PPS the first slice refers to, the mastering display and light level of the
// prefix SEI of the record and the frame, and the frame's alternative transfer message. Field order stays unknown (the decoder flags a picture as a field only from picture
// timing SEI, for a stream whose VUI says it sends them: such a stream is left to the decoder).
bool ReadHevc(const Span& config, const Span& frame, Headers& out);
// MPEG-4 video: the visual object and VOL headers of the configuration, then of the frame up
// to its first VOP. Field order stays unknown for progressive streams; an interlaced or
// non-rectangular VOL, a studio profile and a visual object that states its colour are left to
// the decoder.
bool ReadMpeg4(const Span& config, const Span& frame, Headers& out);

}  // namespace picture
