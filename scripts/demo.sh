#!/usr/bin/env bash
# Installs what is missing, builds the plug-in and msmux, and runs the built-in demo:
# a clip made on the spot, written through the plug-in into all six formats.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target msmux
./build/bin/msmux demo "${1:-demo-out}"
