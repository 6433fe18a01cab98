// msmux's av_crc, for the whole process.
//
// Matroska's muxer keeps a CRC-32 element in every cluster, so libavformat runs av_crc over
// every byte of an MKV file; libavutil's own av_crc (FFmpeg 5.1) reads a table for every four
// bytes, which took a third of msmux's time for a Matroska output. As the executable, msmux
// comes first where the dynamic linker looks for a symbol, so libavformat's calls (the
// plug-in's too: they share the one libavformat) reach this definition: the IEEE table, the one
// of those elements, is folded by carry-less multiplication, to the same value; every other
// table, the last bytes under 16 and CPUs without the instructions go to libavutil's av_crc.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/crc.h>
}

#include "Crc32.h"

namespace {

using AvCrc = uint32_t (*)(const AVCRC*, uint32_t, const uint8_t*, std::size_t);

AvCrc Libavutil() {
    static const AvCrc next = reinterpret_cast<AvCrc>(dlsym(RTLD_NEXT, "av_crc"));
    return next;
}

// libavutil's loop one byte at a time, for when its own function cannot be found.
uint32_t ByTable(const AVCRC* table, uint32_t crc, const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) crc = table[uint8_t(crc) ^ data[i]] ^ (crc >> 8);
    return crc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t av_crc(const AVCRC* ctx, uint32_t crc,
                                                                  const uint8_t* buffer, size_t length) {
    static const AVCRC* const ieee = av_crc_get_table(AV_CRC_32_IEEE_LE);
    if (ctx == ieee && length >= 64 && hostkit::Crc32FoldAvailable()) {
        const std::size_t folded = length & ~std::size_t(15);
        crc = hostkit::Crc32Fold(crc, buffer, folded);
        buffer += folded;
        length -= folded;
        if (length == 0) return crc;
    }
    AvCrc next = Libavutil();
    return next ? next(ctx, crc, buffer, length) : ByTable(ctx, crc, buffer, length);
}
