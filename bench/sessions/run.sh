#!/usr/bin/env bash
# Terminal-session speed and size: builds the program and the bare terminal
# loops in build/bench-rel, then runs bench.js, which starts the dev backend on
# free loopback ports with a throwaway state directory, enrols a bridge into a
# throwaway HOME and measures, each figure beside a yardstick of the same run:
#   - the bridge's CPU per MiB of raw output (`cat` of 64 MiB files of 64-byte
#     and of 100-column lines, and `yes | head -c 40000000`) against bare loops
#     reading the same terminal output (only reading, or forwarding each read
#     or 32 KiB batches to a loopback socket, the batches also as sealed
#     output events), through a backend that only
#     counts the output; output events and bytes per event, sends per MiB
#     (one more run under strace), throughput against the bare reader;
#   - ten sessions streaming at once and how they share the link;
#   - run -> step_done of `true` on new one-shot sessions against a bare loop
#     starting /bin/sh on a fresh terminal, and on resumed sessions; a run on
#     an open session while 64 one-shot runs start; 256 idle sessions' cost;
#   - with BRIDGE_MAX_SESSIONS=4096: the table's memory, new-session latency
#     with 0, 1000 and 3000 sessions open, and 256 runs sent at once.
# Everything it starts is stopped on exit; the whole run is bounded by a time
# limit. Options are passed on to bench.js (--quick: fewer rounds;
# --throughput-only, --sessions-only, --skip-throughput: some parts only).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QB_BENCH_BUILD:-build/bench-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillmote-bridge pty_read_loop >/dev/null
exec timeout --signal=TERM --kill-after=10 900 node bench/sessions/bench.js \
  --bridge "$build/quillmote-bridge" --loop "$build/bench/sessions/pty_read_loop" "$@"
