// Parameter sets from any extradata: the header step's walk of 32-bit little-endian lengths,
// ParsePPSSPS on the result and on the raw bytes, then the avcC record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "muxer/MultiStreamFFMuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 1024) return 0;  // the plug-in refuses larger extradata
    MultiStreamFFMuxer muxer;
    // As the header step does: a zero-padded copy, lengths turned into start codes.
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[size + 1024]());
    if (size) std::memcpy(scratch.get(), data, size);
    h264::LengthPrefixedToAnnexB(scratch.get(), size + 1024, [](int32_t length) {
        if (length <= 0) std::abort();
    });
    muxer.ParsePPSSPS(scratch.get(), int(size));
    // And the raw bytes, read in a buffer of exactly their size.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    bool both = muxer.ParsePPSSPS(exact.get(), int(size));
    if (both != (!muxer.m_vecSPS.empty() && !muxer.m_vecPPS.empty())) std::abort();

    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    bool built = muxer.ReadyForH264ExtraMp4(ctx.get());
    if (built) {
        if (ctx->extradata_size != muxer.m_nAvcCLen || ctx->extradata[0] != 1) std::abort();
        // The record parses back into the sets it was built from.
        MultiStreamFFMuxer again;
        again.ParsePPSSPS(ctx->extradata, ctx->extradata_size);
        if (again.m_vecSPS.empty()) std::abort();
    }
    return 0;
}
