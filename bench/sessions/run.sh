#!/usr/bin/env bash
# Terminal-session speed and size: builds the program and the bare terminal
# loop in build/bench-rel, then runs bench.js, which starts the dev backend on
# free loopback ports with a throwaway state directory, enrols one bridge into
# a throwaway HOME and measures
#   - raw-mode output throughput of `cat` of a 64 MiB text file, against a bare
#     loop reading the same `cat` from a terminal 4096 bytes at a time;
#   - run -> step_done of `true` on new one-shot sessions (spaced 30 ms apart
#     and back to back) against a bare loop starting /bin/sh on a fresh
#     terminal and having it run `true`, and on resumed sessions;
#   - a run on an open session while 64 one-shot runs start and end;
#   - CPU and resident memory of the bridge holding 256 idle sessions.
# Everything it starts is stopped on exit; the whole run is bounded by a time
# limit. Options are passed on to bench.js (--quick: fewer rounds).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QB_BENCH_BUILD:-build/bench-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillmote-bridge pty_read_loop >/dev/null
exec timeout --signal=TERM --kill-after=10 300 node bench/sessions/bench.js \
  --bridge "$build/quillmote-bridge" --loop "$build/bench/sessions/pty_read_loop" "$@"
