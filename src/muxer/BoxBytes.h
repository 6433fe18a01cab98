// Big-endian fields of ISO base media boxes: appended to a byte vector, and read back from a span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace boxbytes {

inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}
inline void Put64(std::vector<uint8_t>& out, uint64_t v) {
    Put32(out, uint32_t(v >> 32));
    Put32(out, uint32_t(v));
}
inline void PutType(std::vector<uint8_t>& out, const char* type) { out.insert(out.end(), type, type + 4); }

inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
inline void Set32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline bool IsType(const uint8_t* at, const char* type) { return std::memcmp(at, type, 4) == 0; }

// One box inside a byte span: header and payload bounds, checked against the span.
struct Box {
    const uint8_t* start = nullptr;
    std::size_t size = 0;    // header included
    std::size_t header = 0;  // 8 or 16
    const uint8_t* Type() const { return start + 4; }
    const uint8_t* Payload() const { return start + header; }
    std::size_t PayloadSize() const { return size - header; }
};

// The boxes of a span in order; false when one does not fit.
inline bool Children(const uint8_t* data, std::size_t size, std::vector<Box>* boxes) {
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 8) return false;
        Box box;
        box.start = data + at;
        box.header = 8;
        uint64_t length = Be32(data + at);
        if (length == 1) {
            if (size - at < 16) return false;
            length = Be64(data + at + 8);
            box.header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (length < box.header || length > size - at) return false;
        box.size = std::size_t(length);
        boxes->push_back(box);
        at += box.size;
    }
    return true;
}

inline const Box* Find(const std::vector<Box>& boxes, const char* type) {
    for (const Box& b : boxes)
        if (IsType(b.Type(), type)) return &b;
    return nullptr;
}

}  // namespace boxbytes
