#!/usr/bin/env bash
# A tour of what the program does, in about 15 s once it is built: the dev
# backend starts on this machine, a bridge logs in to it (the device code is
# approved automatically and the credentials go to a throwaway HOME, never your
# own), and a stand-in for the service's agent then drives the bridge step by
# step: streamed output, an exit code, a command that asks a question, a file
# written by the agent, the tool probe, and a session that outlives a dropped
# connection. Everything is stopped again at the end.
#
# Works on a fresh clone: scripts/setup.sh --demo names (or, as root,
# installs) the Debian packages it needs and installs the dev backend's npm
# packages from their lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --demo

build=build/demo
echo "== building quillmote-bridge in $build (the first build takes a minute or two) =="
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=OFF \
         -DQB_BENCH=OFF && cmake --build "$build" --target quillmote-bridge; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (above)" >&2
  exit 1
fi
"$build/quillmote-bridge" --version

node scripts/demo-agent.js "$PWD/$build/quillmote-bridge"
