#!/usr/bin/env bash
# valgrind memcheck over one end-to-end session per container (MOV, MP4, MKV, SRT, ASS, SSA),
# on the plain build: no invalid access, nothing definitely or indirectly lost.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMSFF_BUILD_TESTS=ON -DMSFF_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" --target msff_e2e_tests tovan_msffcodec
sessions='MovAndMp4/QuickTimeFiles.*:MatroskaFiles.H264AacAssSubRipWithLanguages:SubtitleFiles.SrtAssAndSsaText'
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --suppressions=tests/valgrind.supp --gen-suppressions=all --num-callers=30 \
  ./build/bin/msff_e2e_tests --gtest_filter="$sessions" > build/valgrind.log 2>&1 || {
    status=$?
    echo "valgrind: failed ($status), see build/valgrind.log"
    grep -E "Invalid|uninitialised|definitely lost|indirectly lost|FAILED" -m 20 build/valgrind.log || true
    exit 1
  }
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|PASSED" build/valgrind.log
