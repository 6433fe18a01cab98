// CRC-32 with the IEEE polynomial in its reflected form (0xEDB88320), the CRC of Matroska's
// CRC-32 elements, by carry-less multiplication where the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostkit {

// Whether Crc32Fold can run here (PCLMULQDQ and SSE4.1).
bool Crc32FoldAvailable();

// Folds size bytes into the CRC register crc (no inversion before or after: the register as
// libavutil's av_crc keeps it). size must be a multiple of 16 and at least 64; only where
// Crc32FoldAvailable().
uint32_t Crc32Fold(uint32_t crc, const uint8_t* data, std::size_t size);

}  // namespace hostkit
