#!/usr/bin/env bash
# Installs what is missing, builds the plug-in and msmux, and runs the built-in demo:
# a clip made on the spot, written through the plug-in into all six formats. Needs only the
# build set of packages: the tests are not configured. MSFF_JOBS sets the parallel build jobs
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMSFF_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"${MSFF_JOBS:-$(nproc)}" --target msmux
./build/bin/msmux demo "${1:-demo-out}"
