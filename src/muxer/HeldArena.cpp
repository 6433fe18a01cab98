#include "muxer/HeldArena.h"

#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kFirstBlock = std::size_t(4) << 10;
constexpr std::size_t kLastSmallBlock = std::size_t(128) << 10;
constexpr std::size_t kLargeBlock = std::size_t(8) << 20;

std::size_t RoundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

uint8_t* NewBlock(std::size_t size) {
    void* data = nullptr;
    if (size < kHugePage) return static_cast<uint8_t*>(std::malloc(size));
    if (posix_memalign(&data, kHugePage, size) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(data, size, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(data);
}
}  // namespace

HeldArena::HeldArena(HeldArena&& other) noexcept
    : m_blocks(std::move(other.m_blocks)), m_firstBlock(other.m_firstBlock), m_used(other.m_used),
      m_nextSize(other.m_nextSize) {
    other.m_blocks.clear();
    other.m_firstBlock = 0;
    other.m_used = 0;
    other.m_nextSize = 0;
}

HeldArena& HeldArena::operator=(HeldArena&& other) noexcept {
    if (this != &other) {
        Release();
        m_blocks = std::move(other.m_blocks);
        m_firstBlock = other.m_firstBlock;
        m_used = other.m_used;
        m_nextSize = other.m_nextSize;
        other.m_blocks.clear();
        other.m_firstBlock = 0;
        other.m_used = 0;
        other.m_nextSize = 0;
    }
    return *this;
}

uint8_t* HeldArena::Allocate(std::size_t size) {
    size = RoundUp(size ? size : 1, 16);
    if (m_blocks.empty() || m_blocks.back().size - m_used < size) {
        std::size_t blockSize = m_nextSize ? m_nextSize : kFirstBlock;
        if (blockSize < size) blockSize = size >= kHugePage ? RoundUp(size, kHugePage) : RoundUp(size, 4096);
        if (m_blocks.capacity() == m_blocks.size()) {
            try {
                m_blocks.reserve(m_blocks.size() * 2 + 4);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        uint8_t* data = NewBlock(blockSize);
        if (!data) return nullptr;
        m_blocks.push_back(Block{data, blockSize});  // capacity reserved above: cannot throw
        m_used = 0;
        // Small blocks double while a stream holds little; past that, whole huge-page blocks.
        m_nextSize = blockSize < kLastSmallBlock ? blockSize * 2 : kLargeBlock;
    }
    uint8_t* out = m_blocks.back().data + m_used;
    m_used += size;
    return out;
}

void HeldArena::ReleaseBefore(uint32_t block) {
    std::size_t count = 0;
    while (count + 1 < m_blocks.size() && m_firstBlock + count < block) std::free(m_blocks[count++].data);
    if (!count) return;
    m_blocks.erase(m_blocks.begin(), m_blocks.begin() + std::ptrdiff_t(count));
    m_firstBlock += uint32_t(count);
}

void HeldArena::Release() {
    for (Block& block : m_blocks) std::free(block.data);
    m_blocks.clear();
    m_firstBlock = 0;
    m_used = 0;
    m_nextSize = 0;
}
