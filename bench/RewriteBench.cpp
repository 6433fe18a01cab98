// The H.264 rewrite on each start-code search path, over the 1080p corpus's frames:
//   cold  every frame once per pass, 60 MB, so the frames stream from main memory;
//   warm  each frame rewritten 8 times in a row, so it sits in the core's cache, as a frame a
//         host has just produced does;
//   read  the memory ceiling: the same bytes only read (AVX2 loads, OR-ed), cold.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corpus.h"
#include "OpenBench.h"
#include "bitstream/H264Bitstream.h"
#include "bitstream/StartCodeScan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench {
namespace {

using Bytes = std::vector<uint8_t>;

struct Frames {
    std::vector<Bytes> payloads;
    std::vector<std::vector<uint32_t>> codeOffsets;  // the four-byte codes the rewrite may replace
    long long bytes = 0;
};

const Corpus& HdCorpus() { return LoadCorpus("hd"); }

// The video frames as the host hands them over: 00 00 00 01 before every unit, or 00 00 01
// after the first.
Frames MakeFrames(bool threeByte) {
    Frames f;
    for (const Packet& p : HdCorpus().packets) {
        if (p.stream != 0) continue;
        if (!threeByte) {
            f.payloads.push_back(p.hostForm);
            f.codeOffsets.push_back(p.codeOffsets);
        } else {
            Bytes out;
            for (std::size_t k = 0; k < p.codeOffsets.size(); ++k) {
                std::size_t begin = p.codeOffsets[k] + (k ? 1 : 0);
                std::size_t end = k + 1 < p.codeOffsets.size() ? p.codeOffsets[k + 1] : p.hostForm.size();
                out.insert(out.end(), p.hostForm.begin() + long(begin), p.hostForm.begin() + long(end));
            }
            f.payloads.push_back(std::move(out));
            // Only the first code is four bytes long; a frame of one unit is rewritten in place.
            f.codeOffsets.push_back({0});
        }
        f.bytes += (long long)f.payloads.back().size();
    }
    return f;
}

Frames& FourByteFrames() {
    static Frames f = MakeFrames(false);
    return f;
}

Frames& ThreeByteFrames() {
    static Frames f = MakeFrames(true);
    return f;
}

void RewritePath(benchmark::State& state, h264::ScanPath path, bool threeByte, int passes) {
    if (!h264::UseScanPath(path)) {
        state.SkipWithError("this CPU has no such path");
        return;
    }
    Frames& frames = threeByte ? ThreeByteFrames() : FourByteFrames();
    h264::ByteScratch scratch;
    std::vector<h264::StartCode> codes;
    for (auto _ : state) {
        for (std::size_t i = 0; i < frames.payloads.size(); ++i) {
            Bytes& f = frames.payloads[i];
            for (int pass = 0; pass < passes; ++pass) {
                uint8_t* out = nullptr;
                std::size_t n = h264::RewriteToLengthPrefixed(f.data(), f.size(), scratch, codes, &out);
                benchmark::DoNotOptimize(n);
                // Put the codes back (a few stores per frame), or the next pass finds lengths.
                for (uint32_t at : frames.codeOffsets[i]) f[at] = 0, f[at + 1] = 0, f[at + 2] = 0, f[at + 3] = 1;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * frames.bytes * passes);
    h264::UseScanPath(h264::BestScanPath());
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint32_t ReadAll(const uint8_t* p, std::size_t n) {
    __m256i acc = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32))));
    uint32_t rest = 0;
    for (; i < n; ++i) rest |= p[i];
    return uint32_t(_mm256_movemask_epi8(acc)) | rest;
}
#endif

void ReadCeiling(benchmark::State& state) {
#if defined(__x86_64__)
    if (!h264::ScanPathAvailable(h264::ScanPath::Avx2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    Frames& frames = FourByteFrames();
    for (auto _ : state)
        for (const Bytes& f : frames.payloads) benchmark::DoNotOptimize(ReadAll(f.data(), f.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * frames.bytes);
#else
    state.SkipWithError("x86-64 only");
#endif
}

// The copying rewrite as the write path runs it (each frame into one reused 256 KB target, the
// output's write batch), against a plain memcpy of the same bytes into the same target: the
// copy every byte needs anyway, so copy / memcpy is what the search adds. passes as above.
void CopyPath(benchmark::State& state, bool search, int passes) {
    Frames& frames = FourByteFrames();
    Bytes target(h264::CopyTargetSize(1 << 20) + (1 << 20));
    for (auto _ : state) {
        for (Bytes& f : frames.payloads) {
            if (h264::CopyTargetSize(f.size()) > target.size()) continue;
            for (int pass = 0; pass < passes; ++pass) {
                if (search) {
                    benchmark::DoNotOptimize(h264::CopyToLengthPrefixed(f.data(), f.size(), target.data()));
                } else {
                    std::memcpy(target.data(), f.data(), f.size());
                    benchmark::DoNotOptimize(target.data());
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * frames.bytes * passes);
}

}  // namespace

void RegisterRewriteBenchmarks() {
    for (bool search : {true, false})
        for (int passes : {1, 8}) {
            std::string name = std::string("copy-path/") + (search ? "search" : "memcpy") + "/hd/" + (passes == 1 ? "cold" : "warm");
            benchmark::RegisterBenchmark(name.c_str(), CopyPath, search, passes)->Unit(benchmark::kMillisecond);
        }
    for (h264::ScanPath path : {h264::ScanPath::Scalar, h264::ScanPath::Sse2, h264::ScanPath::Avx2}) {
        std::string name = std::string("rewrite-path/") + h264::ScanPathName(path) + "/hd/";
        benchmark::RegisterBenchmark((name + "four-byte/cold").c_str(), RewritePath, path, false, 1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "four-byte/warm").c_str(), RewritePath, path, false, 8)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "three-byte/cold").c_str(), RewritePath, path, true, 1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("rewrite-path/read-only/hd/cold", ReadCeiling)->Unit(benchmark::kMillisecond);
}

}  // namespace bench
