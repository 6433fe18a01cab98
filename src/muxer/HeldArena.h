// Memory for the frames a stream holds until the header is written: large blocks handed out
// in order and released together after the drain. Holding copies every payload, so the blocks
// ask for huge pages where the system has them: one page fault per 2 MB instead of per 4 KB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class HeldArena {
public:
    HeldArena() = default;
    ~HeldArena() { Release(); }
    HeldArena(HeldArena&& other) noexcept;
    HeldArena& operator=(HeldArena&& other) noexcept;
    HeldArena(const HeldArena&) = delete;
    HeldArena& operator=(const HeldArena&) = delete;

    // size bytes, 16-byte aligned, valid until Release(); null when memory runs out.
    uint8_t* Allocate(std::size_t size);
    void Release();

private:
    struct Block {
        uint8_t* data;
        std::size_t size;
    };
    std::vector<Block> m_blocks;
    std::size_t m_used = 0;  // bytes handed out from the last block
};
