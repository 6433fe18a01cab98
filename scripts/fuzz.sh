#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60). Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh build fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMSFF_FUZZ=ON -DMSFF_BUILD_TESTS=OFF -DMSFF_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target FuzzH264Rewrite FuzzParameterSets FuzzAudioSizes FuzzSession
seeds=build-fuzz/seeds
[ -d "$seeds/FuzzSession" ] || bash fuzz/make-seeds.sh "$seeds"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
status=0
for target in FuzzH264Rewrite FuzzParameterSets FuzzAudioSizes FuzzSession; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus" build-fuzz/findings
  log=build-fuzz/$target.log
  if ! (cd build-fuzz/findings && "../bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -print_final_stats=1 "../../$corpus" "../../$seeds/$target") >"$log" 2>&1; then
    echo "fuzz: $target FOUND A FAULT (see $log and build-fuzz/findings)"
    grep -E "ERROR|runtime error|SUMMARY" -m 5 "$log" || true
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}')
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
  echo "fuzz: $target ${runs:-0} runs in ${seconds}s, $cov"
done
exit $status
