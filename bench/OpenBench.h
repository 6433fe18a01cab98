// Open-to-close benchmarks (OpenBench.cpp): registration, and the child process that measures
// the peak memory of one output.
#pragma once

#include <cstdint>
#include <string>

#include "BenchHost.h"
#include "FourCC.h"

namespace bench {

void RegisterOpenBenchmarks();
// The rewrite on each start-code search path (RewriteBench.cpp).
void RegisterRewriteBenchmarks();
// Writes the child's inputs (parameter sets and key frame) next to the corpus.
void WriteMemoryInputs();
// `msff_bench --open-memory plugin|floor`: prints the peak kB of one output and returns.
int RunOpenMemoryChild(const char* who);

}  // namespace bench
