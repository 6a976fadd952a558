#!/usr/bin/env bash
# Builds the program and shows what it does: starts the dev backend on this
# machine, logs a bridge in (the device code is approved automatically and the
# credentials go to a throwaway directory, never your own home), runs a few
# commands through it with their streamed output and exit codes, and stops
# everything again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/demo
echo "== building quillmote-bridge ($build) =="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=OFF -DQB_BENCH=OFF >/dev/null
cmake --build "$build" --target quillmote-bridge >/dev/null
bin=$root/$build/quillmote-bridge
"$bin" --version
if [ ! -d tools/dev-backend/node_modules ]; then
  echo "the dev backend's packages are missing: run scripts/setup.sh first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmote-demo.XXXXXX")
backend_pid=
bridge_pid=
stop() {
  for pid in $bridge_pid $backend_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds for file $1 to hold text $3.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -q -- "$3" "$1" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      echo "timed out waiting for \"$3\" in $1:" >&2
      cat "$1" >&2
      exit 1
    fi
    sleep 0.1
  done
}

echo "== dev backend on 127.0.0.1, free ports =="
node tools/dev-backend/server.js --state-dir "$work/state" --auto-approve \
  --rpc-port 0 --http-port 0 --bridge-port 0 --control-port 0 \
  >"$work/backend.out" 2>"$work/backend.err" &
backend_pid=$!
wait_for "$work/backend.out" 15 controlPort
port() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" "$work/backend.out"; }
rpc_port=$(port rpcPort)
bridge_port=$(port bridgePort)
control_port=$(port controlPort)
cat "$work/backend.err"

echo "== login (device code, approved by the dev backend) =="
mkdir -p "$work/home/tmp" "$work/bin"
# No browser: the dev backend approves the code by itself.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
env -u NOISE_BACKEND_HOST -u BRIDGE_DEBUG_WIRE -u BRIDGE_MAX_SESSIONS \
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" TMPDIR="$work/home/tmp" \
  PATH="$work/bin:$PATH" BRIDGE_PORT="$bridge_port" \
  "$bin" login --device-name demo --host 127.0.0.1 --port "$rpc_port" 2>"$work/bridge.log" &
bridge_pid=$!
wait_for "$work/bridge.log" 30 Authenticated
cat "$work/bridge.log"
shown=$(wc -l <"$work/bridge.log")

# Sends a "run" with command $1 through the control API and prints the
# step's output as it streams in, then its exit code.
run() {
  echo
  echo "== run: $1 =="
  CONTROL_PORT=$control_port node - "$1" <<'EOF'
const http = require('http')
const port = Number(process.env.CONTROL_PORT)
const call = (method, path, body) => new Promise((resolve, reject) => {
  const data = body ? Buffer.from(JSON.stringify(body)) : null
  const req = http.request({ host: '127.0.0.1', port, method, path, agent: false,
    headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {} },
  (res) => { let t = ''; res.on('data', (c) => { t += c }); res.on('end', () => resolve(JSON.parse(t))) })
  req.on('error', reject)
  req.end(data)
})
async function main () {
  const blockId = `demo-${Date.now()}`
  const frames = await call('GET', '/frames')
  let since = frames.length ? frames[frames.length - 1].seq : 0
  await call('POST', '/send', { message: { type: 'run', blockId, cmdB64: Buffer.from(process.argv[2]).toString('base64') } })
  for (const stop = Date.now() + 20000; Date.now() < stop;) {
    for (const f of await call('GET', `/frames?since=${since}`)) {
      since = f.seq
      if (f.dir !== 'in' || f.kind !== 'message') continue
      const m = JSON.parse(f.text)
      if (m.blockId !== blockId) continue
      if (m.type === 'output') process.stdout.write(Buffer.from(m.data, 'base64').toString().replace(/\r\n/g, '\n'))
      if (m.type === 'step_done') return console.log(`-- exit code ${m.exitCode}${m.timedOut ? ' (timed out)' : ''}`)
      if (m.type === 'error') return console.log(`-- refused: ${m.code}: ${m.message}`)
    }
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  console.log('-- no step_done within 20 s')
}
main().catch((e) => { console.error(e.message); process.exit(1) })
EOF
}

run 'uname -a; ls -la'
run 'for i in 1 2 3; do echo "tick $i"; sleep 0.3; done'
run 'echo "about to fail" >&2; exit 3'

echo
echo "== what the bridge printed meanwhile =="
tail -n +$((shown + 1)) "$work/bridge.log"
echo "== done: stopping the bridge and the dev backend =="
