#!/usr/bin/env bash
# Builds the program and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=OFF -DQB_BENCH=OFF >/dev/null
cmake --build build/release --target quillmote-bridge >/dev/null
./build/release/quillmote-bridge --help
