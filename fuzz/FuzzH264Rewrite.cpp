// The H.264 rewrite on any payload: the result fits, is a chain of 4-byte big-endian lengths
// that adds up to it, and for payloads that begin with a start code the NAL units come out as
// a plain reference split finds them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/H264Bitstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reference split, byte by byte: a unit starts after 00 00 01; a zero right before that code,
// when it is not part of the previous unit's start code, belongs to the code.
std::vector<Bytes> ReferenceUnits(const uint8_t* data, std::size_t size) {
    std::vector<std::size_t> bodies, codes;
    for (std::size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            std::size_t code = i;
            std::size_t floor = bodies.empty() ? 0 : bodies.back();
            if (i > floor && data[i - 1] == 0) code = i - 1;
            codes.push_back(code);
            bodies.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        std::size_t end = k + 1 < bodies.size() ? codes[k + 1] : size;
        units.emplace_back(data + bodies[k], data + end);
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Bytes payload(data, data + size);
    const Bytes original = payload;
    static h264::ByteScratch scratch;
    static std::vector<h264::StartCode> codes;
    uint8_t* out = nullptr;
    std::size_t result = h264::RewriteToLengthPrefixed(payload.data(), payload.size(), scratch, codes, &out);
    if (size < 4) {
        if (result != 0) std::abort();
        return 0;
    }
    if (result > size + size / 3 + 1) std::abort();
    // A chain of lengths that adds up to the result.
    std::vector<Bytes> units;
    for (std::size_t pos = 0; pos < result;) {
        if (pos + 4 > result) std::abort();
        std::size_t n = std::size_t(out[pos]) << 24 | std::size_t(out[pos + 1]) << 16 | std::size_t(out[pos + 2]) << 8 | out[pos + 3];
        if (pos + 4 + n > result) std::abort();
        units.emplace_back(out + pos + 4, out + pos + 4 + n);
        pos += 4 + n;
    }
    // Written beside the payload: the host's bytes are untouched.
    if (out != payload.data() && payload != original) std::abort();
    bool startsWithCode = (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                          (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    if (startsWithCode && units != ReferenceUnits(original.data(), original.size())) std::abort();
    return 0;
}
