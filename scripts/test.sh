#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, with every warning an error, in three
# configurations: GCC RelWithDebInfo (build/), the same with AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan/), and clang Release (build-clang/, installing to /usr,
# so the staged-install test also sees Debian's multiarch library folder).
# MSFF_JOBS sets the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${MSFF_JOBS:-$(nproc)}

bash scripts/deps.sh build test

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DMSFF_BUILD_TESTS=ON -DMSFF_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600)
}

echo "== plain build (GCC, RelWithDebInfo)"
run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (GCC, ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMSFF_SANITIZE=ON
echo "== clang build (Release)"
run_build build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_INSTALL_PREFIX=/usr
