#!/usr/bin/env bash
# Builds the fuzz harnesses (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in build/fuzz and runs each for a bounded time, several at once.
#
#   fuzz/run.sh [seconds]          every harness, 60 s each unless told
#   fuzz/run.sh 10 json base64     only the named ones
#
# Each harness starts from its committed seeds (fuzz/corpus/<name>) and keeps
# what it finds in fuzz/corpus-run/<name>, which is not committed; a crashing
# or hanging input is saved there as crash-*, timeout-* or leak-* and the script
# exits non-zero. FUZZ_JOBS sets how many harnesses run at once (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
case $seconds in '' | *[!0-9]*) echo "usage: fuzz/run.sh [seconds] [harness...]" >&2; exit 2 ;; esac

build=build/fuzz
CXX=${FUZZ_CXX:-clang++} cmake -S fuzz -B "$build" -G Ninja >/dev/null
# Quiet when it builds; the compiler's and linker's words when it does not.
if ! build_log=$(cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" 2>&1); then
  printf '%s\n' "$build_log" >&2
  echo "fuzz: the harnesses did not build" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for f in "$build"/fuzz_*; do harnesses+=("${f##*/fuzz_}"); done
fi

parallel=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=$build/logs
mkdir -p "$logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1 work=fuzz/corpus-run/$1 seeds=fuzz/corpus/$1
  mkdir -p "$work"
  [ -d "$seeds" ] || seeds=
  # -timeout: one input taking 10 s is a hang; -rss_limit_mb: runaway memory.
  rm -f "$logs/$name.rc"
  "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work" $seeds >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.rc"
}

names=()
for name in "${harnesses[@]}"; do
  [ -x "$build/fuzz_$name" ] || { echo "fuzz: no harness $name" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  (set +e; run_one "$name") &
  names+=("$name")
done
wait

failed=0
printf '%-16s %12s %8s %s\n' harness executions corpus result
for name in "${names[@]}"; do
  if [ "$(cat "$logs/$name.rc" 2>/dev/null)" = 0 ]; then result=ok; else result=FAILED; failed=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)
  corpus=$(find "fuzz/corpus-run/$name" -maxdepth 1 -type f ! -name 'crash-*' ! -name 'timeout-*' \
    ! -name 'leak-*' ! -name 'oom-*' | wc -l)
  printf '%-16s %12s %8s %s\n' "$name" "${execs:-?}" "$corpus" "$result"
  if [ $result = FAILED ]; then
    echo "---- $logs/$name.log (end)" >&2
    tail -40 "$logs/$name.log" >&2
  fi
done
exit $failed
