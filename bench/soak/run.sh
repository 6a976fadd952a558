#!/usr/bin/env bash
# Soak run of the bridge's resource bounds (not part of CI: it takes about
# 15 minutes). Builds the release program in build/soak-rel unless a program
# is given, then runs soak.js, which prints its figures and exits 1 when a
# bound is broken.
#
#   bench/soak/run.sh [--bridge PATH] [soak.js options...]
#
# e.g. bench/soak/run.sh --reconnects 30 --sessions 512 --output-sec 20 --inputs 300
set -euo pipefail
cd "$(dirname "$0")/../.."
bridge=""
if [ "${1:-}" = "--bridge" ]; then
  bridge=$2
  shift 2
fi
if [ -z "$bridge" ]; then
  cmake -S . -B build/soak-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=OFF -DQB_BENCH=OFF >/dev/null
  cmake --build build/soak-rel --target quillmote-bridge >/dev/null
  bridge=build/soak-rel/quillmote-bridge
fi
(cd tools/dev-backend && [ -d node_modules ] || npm ci --silent)
exec node bench/soak/soak.js --bridge "$bridge" "$@"
