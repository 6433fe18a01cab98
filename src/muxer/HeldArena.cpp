#include "muxer/HeldArena.h"

#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kBlockSize = std::size_t(8) << 20;

std::size_t RoundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }
}  // namespace

HeldArena::HeldArena(HeldArena&& other) noexcept
    : m_blocks(std::move(other.m_blocks)), m_used(other.m_used) {
    other.m_blocks.clear();
    other.m_used = 0;
}

HeldArena& HeldArena::operator=(HeldArena&& other) noexcept {
    if (this != &other) {
        Release();
        m_blocks = std::move(other.m_blocks);
        m_used = other.m_used;
        other.m_blocks.clear();
        other.m_used = 0;
    }
    return *this;
}

uint8_t* HeldArena::Allocate(std::size_t size) {
    size = RoundUp(size ? size : 1, 16);
    if (m_blocks.empty() || m_blocks.back().size - m_used < size) {
        std::size_t blockSize = size > kBlockSize ? RoundUp(size, kHugePage) : kBlockSize;
        void* data = nullptr;
        if (posix_memalign(&data, kHugePage, blockSize) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(data, blockSize, MADV_HUGEPAGE);
#endif
        try {
            m_blocks.push_back(Block{static_cast<uint8_t*>(data), blockSize});
        } catch (const std::bad_alloc&) {
            std::free(data);
            return nullptr;
        }
        m_used = 0;
    }
    uint8_t* out = m_blocks.back().data + m_used;
    m_used += size;
    return out;
}

void HeldArena::Release() {
    for (Block& block : m_blocks) std::free(block.data);
    m_blocks.clear();
    m_used = 0;
}
