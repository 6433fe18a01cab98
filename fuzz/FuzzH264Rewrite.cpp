// The H.264 rewrite on any payload, on every start-code search path the CPU runs: the result
// fits, is a chain of 4-byte big-endian lengths that adds up to it, is the same on every path
// and the same as the copying rewrite builds, leaves an already length-prefixed payload as it
// was, and for Annex B payloads that begin with a start code the NAL units come out as a plain
// reference split finds them. The search itself is compared with a byte-by-byte reference from a
// few start offsets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/H264Bitstream.h"
#include "bitstream/StartCodeScan.h"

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

// The first i >= from holding 00 00 00 01 (4) or 00 00 01 (3), one position at a time.
h264::StartCode ReferenceFind(const uint8_t* d, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i < size; ++i) {
        if (i + 4 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return {i, 4};
        if (i + 3 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return {i, 3};
    }
    return {size, 0};
}

// The rewrite of one payload on the path in use, checked on its own; returns the result bytes.
Bytes CheckedRewrite(const uint8_t* data, std::size_t size) {
    Bytes payload(data, data + size);
    const Bytes original = payload;
    static h264::ByteScratch scratch;
    static std::vector<h264::StartCode> codes;
    uint8_t* out = nullptr;
    std::size_t result = h264::RewriteToLengthPrefixed(payload.data(), payload.size(), scratch, codes, &out);
    if (size < 4) {
        if (result != 0) std::abort();
        return {};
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
    // Already length-prefixed: the very same bytes, in place.
    const bool lengthPrefixed = h264::IsLengthPrefixed(original.data(), original.size());
    if (lengthPrefixed && (result != size || out != payload.data() || payload != original)) std::abort();
    bool startsWithCode = (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                          (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
    if (startsWithCode && !lengthPrefixed && units != ReferenceUnits(original.data(), original.size())) std::abort();
    // A second rewrite of a buffer rewritten in place changes nothing (one buffer, two muxers),
    // when the first left no gap (no bytes dropped before the first start code).
    if (out == payload.data() && result == size && !lengthPrefixed && h264::IsLengthPrefixed(out, result)) {
        Bytes again = payload;
        uint8_t* second = nullptr;
        if (h264::RewriteToLengthPrefixed(again.data(), again.size(), scratch, codes, &second) != size ||
            second != again.data() || again != payload)
            std::abort();
    }
    // Built beside the payload as it is read, with plain or streaming stores: the same bytes, the
    // payload untouched, and no write past CopyTargetSize (the target is exactly that long).
    for (bool streaming : {false, true}) {
        Bytes target(h264::CopyTargetSize(size));
        if (h264::CopyToLengthPrefixed(original.data(), original.size(), target.data(), streaming) != result ||
            !std::equal(out, out + result, target.begin()))
            std::abort();
    }
    return Bytes(out, out + result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const h264::ScanPath kPaths[] = {h264::ScanPath::Scalar, h264::ScanPath::Sse2, h264::ScanPath::Avx2};
    Bytes expected;
    bool first = true;
    for (h264::ScanPath path : kPaths) {
        if (!h264::UseScanPath(path)) continue;
        // The search from the start, from just past it, and from an offset the input picks.
        const std::size_t froms[] = {0, 1, size ? data[0] % (size + 1) : 0};
        for (std::size_t from : froms) {
            h264::StartCode want = ReferenceFind(data, size, from);
            h264::StartCode got = h264::FindAnyStartCode(data, size, from);
            if (got.length != want.length || (want.length && got.offset != want.offset)) std::abort();
        }
        Bytes result = CheckedRewrite(data, size);
        if (first)
            expected = result;
        else if (result != expected)
            std::abort();
        first = false;
    }
    h264::UseScanPath(h264::BestScanPath());
    return 0;
}
