#!/usr/bin/env node
'use strict'
// Terminal-session speed and size, measured end to end: the dev backend on
// free loopback ports, one bridge enrolled into a throwaway HOME, and the
// backend's control API to send "run"/"input" and read back the events.
//
//   node bench.js --bridge PATH --loop PATH [--quick] [--hold SECONDS] [--skip-throughput]
//                [--throughput-only] [--pairs N]
//
// Targets: raw throughput at least 0.9 of the bare loop; run -> step_done on a
// new session at most 1.5 times a bare terminal + /bin/sh start of the same
// run, on a resumed one at most 2 ms; 256 idle sessions at most 1% of a core
// and 24 MB; ten sessions streaming at once share the link fairly.
//
// Times come from the backend's own frame records (the moment a message was
// sent to the bridge and the moment an event arrived), so the control API's
// HTTP round trips do not count. Prints the figures, one per line, and a JSON
// summary last; exits 1 when a target is missed.

const { execFileSync } = require('child_process')
const fs = require('fs')
const path = require('path')
const devbackend = require('../lib/devbackend')
const { sleep, b64 } = devbackend

const ROOT = path.resolve(__dirname, '..', '..')
const FILE_BYTES = 64 * 1024 * 1024
const IDLE_SESSIONS = 256

const args = process.argv.slice(2)
const opt = (name) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : undefined
}
const BRIDGE = path.resolve(opt('--bridge') || path.join(ROOT, 'build/bench-rel/quillmote-bridge'))
const LOOP = path.resolve(opt('--loop') || path.join(ROOT, 'build/bench-rel/bench/sessions/pty_read_loop'))
const QUICK = args.includes('--quick')
// Keeps everything up this many seconds after the idle sessions are made, for a profiler.
const HOLD_SEC = Number(opt('--hold') || 0)
// Leaves the throughput part out (when profiling the rest).
const SKIP_THROUGHPUT = args.includes('--skip-throughput')
// Measures the throughput pairs only (when working on the streaming path).
const THROUGHPUT_ONLY = args.includes('--throughput-only')
const LATENCY_RUNS = QUICK ? 10 : 40
const THROUGHPUT_RUNS = Number(opt('--pairs') || (QUICK ? 1 : 5))
const IDLE_WINDOW_MS = QUICK ? 3000 : 10000
// Sessions streaming at once, and what each prints.
const STREAMS = 10
const STREAM_BYTES = (QUICK ? 2 : 8) * 1024 * 1024
// One-shot runs sent at once beside an open session, and how many times.
const BURST = 64
const BURST_ROUNDS = QUICK ? 2 : 5

const { dir: scratch, children } = devbackend.scratchRun('qb-bench-')
const backendLog = []
// Called with every line the bridge writes on standard error.
const stderrListeners = new Set()

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const fmt = (x, digits = 2) => Number(x).toFixed(digits)

let backend = null
const control = (method, urlPath, body) => backend.control(method, urlPath, body)

function startBackend () {
  return devbackend.startBackend({
    stateDir: path.join(scratch, `state-${round}`),
    children,
    onStderr: (line) => { backendLog.push(line); if (backendLog.length > 20) backendLog.shift() },
    onExit: (code, sig) => backendLog.push(`(dev backend ended: ${sig || code})`)
  })
}

function startBridge () {
  return devbackend.enrolBridge({
    program: BRIDGE,
    backend,
    home: path.join(scratch, `home-${round}`),
    children,
    onLine: (line) => { for (const listener of [...stderrListeners]) listener(line) }
  })
}

// The frames recorded so far, read incrementally.
let seenSeq = 0
async function frames () {
  const list = (await control('GET', `/frames?since=${seenSeq}`)).body
  if (list.length) seenSeq = list[list.length - 1].seq
  return list
}
async function skipFrames () { await frames() }

let bridge = null
let blockCounter = 0
const blockId = (kind) => `${kind}-${++blockCounter}`

async function send (message) {
  const r = await control('POST', '/send', { conn: bridge.conn, message })
  if (r.status !== 200) throw new Error(`send failed: ${JSON.stringify(r.body)}`)
}

// Reads frames until `done` says so; `onFrame` sees every one.
async function follow (onFrame, done, timeoutMs) {
  const stop = Date.now() + timeoutMs
  while (!done()) {
    if (Date.now() > stop) throw new Error('timed out waiting for the bridge')
    const list = await frames()
    for (const f of list) onFrame(f)
    if (!list.length) await sleep(20)
  }
}

const parse = (f) => {
  if (f.kind !== 'message') return null
  try { return JSON.parse(f.text) } catch { return null }
}

// One "run" and its events: the backend-side times of the sent run and of the
// step_done, and the decoded output bytes.
// With `quiet`, the backend is not asked for frames until the bridge says on
// standard error that the one-shot session closed, so that reading them back
// does not compete with receiving them.
async function runStep (cmd, extra = {}, timeoutMs = 60000, quiet = false, onClosed = null) {
  const id = blockId('b')
  await skipFrames()
  let closed = null
  if (quiet) {
    closed = new Promise((resolve) => {
      const listener = (line) => {
        if (!/auto-close|PTY exited/.test(line)) return
        stderrListeners.delete(listener)
        resolve()
      }
      stderrListeners.add(listener)
    })
  }
  await send({ type: 'run', blockId: id, cmdB64: b64(cmd), ...extra })
  if (closed) {
    let timer = null
    await Promise.race([closed, new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('the step did not end in time')), timeoutMs)
    })])
    clearTimeout(timer)
    if (onClosed) onClosed()
  }
  const r = { sentMs: null, startedMs: null, doneMs: null, bytes: 0, outputs: 0, sessionId: null, done: null, events: [] }
  await follow((f) => {
    const m = parse(f)
    if (!m || m.blockId !== id) return
    if (f.dir === 'out') { r.sentMs = f.ms; return }
    if (m.type === 'output') {
      r.bytes += Buffer.from(m.data, 'base64').length
      r.outputs++
    }
    else r.events.push(m)
    if (m.type === 'run_started') { r.sessionId = m.sessionId; r.startedMs = f.ms }
    if (m.type === 'step_done' || m.type === 'error') { r.done = m; r.doneMs = f.ms }
  }, () => r.done !== null, timeoutMs)
  if (r.done.type !== 'step_done') throw new Error(`run refused: ${JSON.stringify(r.done)}`)
  return r
}

// Makes `count` resumable idle sessions: each runs `read x`, is reported
// waiting for input, gets a line, and its step ends with the session kept.
async function makeResumable (count) {
  const ids = []
  await skipFrames()
  for (let i = 0; i < count; i++) {
    const id = blockId('idle')
    ids.push(id)
    await send({ type: 'run', blockId: id, cmdB64: b64('read x') })
  }
  const waiting = new Map()
  const finished = new Set()
  const refused = []
  const wanted = new Set(ids)
  const onFrame = (f) => {
    const m = parse(f)
    if (!m || f.dir !== 'in' || !wanted.has(m.blockId)) return
    if (m.type === 'step_awaiting_input') waiting.set(m.blockId, m.sessionId)
    if (m.type === 'step_done') finished.add(m.blockId)
    if (m.type === 'error') refused.push(m)
  }
  await follow(onFrame, () => waiting.size + refused.length >= count, 60000)
  if (refused.length) throw new Error(`sessions refused: ${JSON.stringify(refused[0])}`)
  for (const sessionId of waiting.values()) {
    await send({ type: 'input', sessionId, data: b64('\n') })
  }
  await follow(onFrame, () => finished.size >= count, 60000)
  return [...waiting.values()]
}

function cpuNs (pid, mainOnly = false) {
  // Time on the CPU of every thread of the process (or of its main thread
  // only), in nanoseconds.
  let total = 0
  for (const tid of mainOnly ? [String(pid)] : fs.readdirSync(`/proc/${pid}/task`)) {
    total += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0])
  }
  return total
}
function memory (pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1])
  return { rssKb: kb('VmRSS'), hwmKb: kb('VmHWM') }
}
async function idleCost (pid, windowMs) {
  const c0 = cpuNs(pid)
  const t0 = process.hrtime.bigint()
  await sleep(windowMs)
  const c1 = cpuNs(pid)
  const t1 = process.hrtime.bigint()
  return { corePct: 100 * (c1 - c0) / Number(t1 - t0), ...memory(pid) }
}

function makeTextFile () {
  const file = path.join(scratch, 'text-64MiB.txt')
  const line = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.\n'
  const block = Buffer.from(line.repeat(16384))
  const fd = fs.openSync(file, 'w')
  for (let done = 0; done < FILE_BYTES; done += block.length) {
    for (let off = 0; off < block.length;) off += fs.writeSync(fd, block, off)
  }
  fs.closeSync(fd)
  return file
}

const results = {}
const verdicts = []
function report (name, text, ok) {
  verdicts.push({ name, ok })
  process.stdout.write(`${ok ? 'PASS' : 'MISS'}  ${name}: ${text}\n`)
}

// One dev backend and one bridge logged in to it; `round` numbers their
// directories.
let round = 0
async function startBoth () {
  round++
  seenSeq = 0
  backend = await startBackend()
  bridge = await startBridge()
  process.stdout.write(`dev backend control API on 127.0.0.1:${backend.controlPort}, bridge pid ${bridge.proc.pid}\n`)
}
async function stopBoth () {
  for (const proc of [bridge.proc, backend.proc]) {
    if (proc.exitCode !== null || proc.signalCode !== null) continue
    const ended = new Promise((resolve) => proc.once('exit', resolve))
    proc.kill('SIGTERM')
    await ended
  }
}

async function main () {
  await startBoth()

  // Idle bridge without sessions, for reference.
  await sleep(500)
  const empty = await idleCost(bridge.proc.pid, Math.min(IDLE_WINDOW_MS, 3000))
  results.emptyBridge = empty
  process.stdout.write(`info  bridge without sessions: ${fmt(empty.corePct, 3)}% of a core, ` +
    `${fmt(empty.rssKb / 1024, 1)} MB resident\n`)

  // Throughput: raw output of cat against the bare terminal loop. The backend
  // keeps every frame it received, hundreds of megabytes by then, so the rest
  // runs against a fresh backend and bridge.
  if (!SKIP_THROUGHPUT) {
    await throughput()
    await stopBoth()
    if (THROUGHPUT_ONLY) {
      process.stdout.write(JSON.stringify(results) + '\n')
      return verdicts.every((v) => v.ok) ? 0 : 1
    }
    await startBoth()
  }
  await sharing()
  await stopBoth()
  await startBoth()
  await latencyAndIdle(bridge.proc.pid)
  await stopBoth()
  process.stdout.write(JSON.stringify(results) + '\n')
  return verdicts.every((v) => v.ok) ? 0 : 1
}

async function throughput () {
  const file = makeTextFile()
  // Pairs of a bare loop and a bridge run, one right after the other, so that
  // both of a pair see about the same load on the machine.
  const loopRuns = []
  const bridgeRuns = []
  for (let i = 0; i < THROUGHPUT_RUNS; i++) {
    loopRuns.push(JSON.parse(execFileSync(LOOP, [file], { encoding: 'utf8' })))
    const b0 = cpuNs(bridge.proc.pid)
    // The backend's main thread up to the session's end, before the frames
    // are read back from it.
    const k0 = cpuNs(backend.proc.pid, true)
    let k1 = k0
    const r = await runStep(`cat '${file}'`, { output: 'raw' }, 120000, true, () => {
      k1 = cpuNs(backend.proc.pid, true)
    })
    bridgeRuns.push({
      bytes: r.bytes,
      events: r.outputs,
      seconds: (r.doneMs - r.sentMs) / 1000,
      bridgeCpuSec: (cpuNs(bridge.proc.pid) - b0) / 1e9,
      backendCpuSec: (k1 - k0) / 1e9
    })
  }
  fs.rmSync(file)
  const expected = loopRuns[0].bytes
  const lost = bridgeRuns.filter((r) => r.bytes !== expected)
  const ratios = bridgeRuns.map((r, i) => (r.bytes / r.seconds) / loopRuns[i].bytesPerSec)
  const ratio = median(ratios)
  results.throughput = { loopRuns, bridgeRuns, ratios, ratio }
  for (let i = 0; i < THROUGHPUT_RUNS; i++) {
    const l = loopRuns[i]
    const r = bridgeRuns[i]
    process.stdout.write(`info  pair ${i + 1}: bare loop ${fmt(l.bytesPerSec / 1e6)} MB/s (${l.bytes} bytes, ` +
      `${l.reads} reads); bridge ${fmt(r.bytes / r.seconds / 1e6)} MB/s (${r.bytes} bytes in ` +
      `${fmt(r.seconds, 3)} s, ${r.events} output events, bridge CPU ${fmt(r.bridgeCpuSec)} s, ` +
      `backend main thread ${fmt(r.backendCpuSec)} s); ` +
      `ratio ${fmt(ratios[i], 3)}\n`)
  }
  report('raw output throughput', `median ratio ${fmt(ratio, 3)} of the bare loop over ` +
    `${THROUGHPUT_RUNS} pairs (target >= 0.9)`, ratio >= 0.9)
  report('raw output complete', lost.length ? `${lost.length} run(s) delivered a different byte count ` +
    `than the terminal produced (${expected})` : `every run delivered all ${expected} bytes`, !lost.length)
}

// Ten sessions streaming raw output at once, as fast as the link takes it.
// Over the time all of them stream: each one's share of the bytes, and how
// many output events of any one other session come between two of its own
// (one pass reads each terminal once, so a fair loop keeps that at one,
// occasionally two when a terminal had nothing at its turn).
async function sharing () {
  await skipFrames()
  const ids = []
  let closed = 0
  const allClosed = new Promise((resolve) => {
    const listener = (line) => {
      if (!/auto-close/.test(line)) return
      if (++closed < STREAMS) return
      stderrListeners.delete(listener)
      resolve()
    }
    stderrListeners.add(listener)
  })
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'
  const t0 = Date.now()
  for (let i = 0; i < STREAMS; i++) {
    const id = blockId('share')
    ids.push(id)
  }
  await control('POST', '/send', {
    conn: bridge.conn,
    messages: ids.map((id, i) => ({
      type: 'run',
      blockId: id,
      output: 'raw',
      cmdB64: b64(`head -c ${STREAM_BYTES} /dev/zero | tr '\\0' ${letters[i]}`)
    }))
  })
  let timer = null
  await Promise.race([allClosed, new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('the streams did not end in time')), 120000)
  })])
  clearTimeout(timer)
  const seconds = (Date.now() - t0) / 1000
  // The events in the order they arrived.
  const events = []
  const bytes = new Map(ids.map((id) => [id, 0]))
  const done = new Set()
  await follow((f) => {
    const m = parse(f)
    if (!m || f.dir !== 'in' || !bytes.has(m.blockId)) return
    if (m.type === 'output') {
      const n = Buffer.from(m.data, 'base64').length
      events.push({ id: m.blockId, n })
      bytes.set(m.blockId, bytes.get(m.blockId) + n)
    }
    if (m.type === 'step_done') done.add(m.blockId)
  }, () => done.size >= STREAMS, 60000)
  const lost = ids.filter((id) => bytes.get(id) !== STREAM_BYTES)
  // The window in which every session streams: from the last first event to
  // the first last one.
  const first = new Map()
  const last = new Map()
  events.forEach((e, i) => { if (!first.has(e.id)) first.set(e.id, i); last.set(e.id, i) })
  const from = Math.max(...first.values())
  const to = Math.min(...last.values())
  const share = new Map(ids.map((id) => [id, 0]))
  let worst = 0
  const gaps = []
  const between = new Map()
  for (let i = from; i <= to; i++) {
    const e = events[i]
    share.set(e.id, share.get(e.id) + e.n)
    const seen = between.get(e.id)
    if (seen) {
      const most = Math.max(0, ...seen.values())
      gaps.push(most)
      worst = Math.max(worst, most)
    }
    between.set(e.id, new Map())
    for (const [other, counts] of between) {
      if (other !== e.id) counts.set(e.id, (counts.get(e.id) || 0) + 1)
    }
  }
  const shares = [...share.values()]
  const mean = shares.reduce((a, b) => a + b, 0) / shares.length
  const spread = mean > 0 ? Math.min(...shares) / Math.max(...shares) : 0
  gaps.sort((a, b) => a - b)
  const p99 = gaps.length ? gaps[Math.floor(0.99 * (gaps.length - 1))] : 0
  results.sharing = { seconds, events: events.length, window: to - from + 1, spread, worst, p99 }
  process.stdout.write(`info  ${STREAMS} sessions streaming ${STREAM_BYTES} bytes each: ` +
    `${fmt(STREAMS * STREAM_BYTES / seconds / 1e6)} MB/s together, ${events.length} output events, ` +
    `${to - from + 1} while all streamed\n`)
  report('streaming sessions share the link', `smallest share ${fmt(spread, 3)} of the largest ` +
    `while all streamed; events of one other session between two of a session: p99 ${p99}, ` +
    `max ${worst} (target: share >= 0.8, p99 <= 2)`, spread >= 0.8 && p99 <= 2)
  report('streaming sessions complete', lost.length ? `${lost.length} session(s) delivered a ` +
    'different byte count' : `every session delivered all ${STREAM_BYTES} bytes`, !lost.length)
}

// Waits for the first message of `type` about block `id` after frame `since`
// (the backend's long poll, so the answer comes as soon as it arrives).
async function waitFor (type, id, since, timeoutMs = 20000) {
  const m = await backend.wait(type, `"blockId":"${id}"`, since, timeoutMs)
  if (!m) throw new Error(`no ${type} for ${id}`)
  return m.seq
}

// `runs` one-shot `true` steps, each sent as soon as the previous step_done
// has arrived plus `gapMs`; the backend-side times of every run, checked for
// their exit code and the empty output of `true` (and `echo` runs for theirs).
async function oneShots (runs, gapMs, label) {
  const ids = []
  await skipFrames()
  let since = seenSeq
  for (let i = 0; i < runs; i++) {
    const id = blockId(label)
    ids.push(id)
    // Every third run prints, so that the output of back-to-back sessions is
    // checked too, not only their codes.
    const cmd = i % 3 === 2 ? `echo out-${id}` : 'true'
    await send({ type: 'run', blockId: id, cmdB64: b64(cmd) })
    since = await waitFor('step_done', id, since)
    if (gapMs > 0) await sleep(gapMs)
  }
  const byId = new Map(ids.map((id) => [id, { sentMs: null, startedMs: null, doneMs: null, out: '', done: null }]))
  await follow((f) => {
    const m = parse(f)
    if (!m || !byId.has(m.blockId)) return
    const r = byId.get(m.blockId)
    if (f.dir === 'out') r.sentMs = f.ms
    else if (m.type === 'run_started') r.startedMs = f.ms
    else if (m.type === 'output') r.out += Buffer.from(m.data, 'base64').toString('utf8')
    else if (m.type === 'step_done') { r.doneMs = f.ms; r.done = m }
  }, () => [...byId.values()].every((r) => r.done !== null), 20000)
  ids.forEach((id, i) => {
    const r = byId.get(id)
    const want = i % 3 === 2 ? `out-${id}\r\n` : ''
    if (r.done.exitCode !== 0 || r.out !== want) {
      throw new Error(`${label} run ${i} gave ${JSON.stringify(r.done)} with output ${JSON.stringify(r.out)}`)
    }
  })
  const rs = ids.map((id) => byId.get(id))
  return { done: rs.map((r) => r.doneMs - r.sentMs), started: rs.map((r) => r.startedMs - r.sentMs) }
}

// Sends BURST one-shot `true` runs at once, then `true` on the open session
// `sessionId`; its run -> step_done, and those of the one-shots.
async function busyNeighbours (sessionId) {
  await skipFrames()
  const ids = []
  for (let i = 0; i < BURST; i++) ids.push(blockId('burst'))
  const open = blockId('open')
  await Promise.all(ids.map((id) => send({ type: 'run', blockId: id, cmdB64: b64('true') })))
  await send({ type: 'run', blockId: open, cmdB64: b64('true'), sessionId })
  const times = new Map([...ids, open].map((id) => [id, {}]))
  await follow((f) => {
    const m = parse(f)
    if (!m || !times.has(m.blockId)) return
    const t = times.get(m.blockId)
    if (f.dir === 'out') t.sent = f.ms
    else if (m.type === 'step_done' || m.type === 'error') { t.done = f.ms; t.msg = m }
  }, () => [...times.values()].every((t) => t.done !== undefined), 60000)
  for (const [id, t] of times) {
    if (t.msg.type !== 'step_done' || t.msg.exitCode !== 0) throw new Error(`${id} gave ${JSON.stringify(t.msg)}`)
  }
  const shots = ids.map((id) => times.get(id).done - times.get(id).sent)
  const o = times.get(open)
  return { openMs: o.done - o.sent, medianMs: median(shots), lastMs: Math.max(...shots) }
}

async function latencyAndIdle (pid) {
  // The bare loop first and last, in both forms, and the bridge's one-shots
  // between them, so that the yardstick sees the same machine as the runs it
  // is compared with: runs 30 ms apart beside runs 30 ms apart (a machine idle
  // between runs wakes more slowly), runs back to back beside runs back to back.
  const bare = { spaced: [], tight: [] }
  const bareShell = () => {
    for (const [form, gap] of [['spaced', '30'], ['tight', '0']]) {
      const r = JSON.parse(execFileSync(LOOP, ['--shell', String(LATENCY_RUNS), gap], { encoding: 'utf8' }))
      bare[form].push(r.medianMs)
    }
  }
  bareShell()
  const spaced = await oneShots(LATENCY_RUNS, 30, 'spaced')
  const packed = await oneShots(LATENCY_RUNS, 0, 'packed')
  bareShell()
  const bareSpaced = median(bare.spaced)
  const bareTight = median(bare.tight)
  results.bareShellMs = bare
  results.oneShotMs = spaced.done
  results.oneShotStartMs = spaced.started
  results.backToBackMs = packed.done
  results.backToBackStartMs = packed.started
  process.stdout.write('info  bare shell on a new terminal (openpty, fork, exec /bin/sh, `true`, marker read): ' +
    `median ${fmt(bareSpaced)} ms 30 ms apart (${bare.spaced.map((x) => fmt(x)).join(', ')}), ` +
    `${fmt(bareTight)} ms back to back (${bare.tight.map((x) => fmt(x)).join(', ')}), runs of ${LATENCY_RUNS}\n`)
  const spacedMs = median(spaced.done)
  const packedMs = median(packed.done)
  process.stdout.write(`info  new session, spaced 30 ms: run -> run_started median ${fmt(median(spaced.started))} ms, ` +
    `run -> step_done median ${fmt(spacedMs)} ms, min ${fmt(Math.min(...spaced.done))}, ` +
    `max ${fmt(Math.max(...spaced.done))} over ${spaced.done.length}\n`)
  process.stdout.write(`info  new session, back to back: run -> run_started median ${fmt(median(packed.started))} ms, ` +
    `run -> step_done median ${fmt(packedMs)} ms, min ${fmt(Math.min(...packed.done))}, ` +
    `max ${fmt(Math.max(...packed.done))} over ${packed.done.length}\n`)
  process.stdout.write(`info  spaced one-shots against the back-to-back bare loop: ${fmt(spacedMs / bareTight)}x\n`)
  report('run -> step_done, new one-shot session', `${fmt(spacedMs / bareSpaced)}x the bare round trip ` +
    `30 ms apart, ${fmt(packedMs / bareTight)}x back to back (target <= 1.5x)`,
  spacedMs <= 1.5 * bareSpaced && packedMs <= 1.5 * bareTight)
  report('back-to-back one-shots', `median ${fmt(packedMs)} ms = ${fmt(packedMs / spacedMs)}x the ` +
    'spaced ones (target <= 1.25x)', packedMs <= 1.25 * spacedMs)

  // Latency of `true` on a resumed session (made resumable by a step that waited for input).
  const [sessionId] = await makeResumable(1)
  const resumed = []
  for (let i = 0; i < LATENCY_RUNS; i++) {
    const r = await runStep('true', { sessionId })
    if (r.done.exitCode !== 0 || r.sessionId !== sessionId) {
      throw new Error(`resumed true gave ${JSON.stringify(r.done)}`)
    }
    resumed.push(r.doneMs - r.sentMs)
  }
  results.resumedMs = resumed
  report('run -> step_done, resumed session', `median ${fmt(median(resumed))} ms, ` +
    `min ${fmt(Math.min(...resumed))}, max ${fmt(Math.max(...resumed))} over ${resumed.length} ` +
    '(target <= 2 ms)', median(resumed) <= 2)

  // An open session while 64 one-shot runs start and end: all 64 sent at
  // once, then a run on the open session.
  const burst = []
  for (let round = 0; round < BURST_ROUNDS; round++) burst.push(await busyNeighbours(sessionId))
  results.busyNeighbourMs = burst
  const worst = Math.max(...burst.map((b) => b.openMs))
  for (const b of burst) {
    process.stdout.write(`info  ${BURST} one-shots at once: the open session answered in ${fmt(b.openMs)} ms; ` +
      `the one-shots' run -> step_done median ${fmt(b.medianMs)} ms, last ${fmt(b.lastMs)} ms\n`)
  }
  report(`open session beside ${BURST} starting one-shots`, `slowest answer ${fmt(worst)} ms over ` +
    `${BURST_ROUNDS} rounds (target <= 150 ms)`, worst <= 150)

  // Idle cost of 256 sessions: the resumed one and 255 more made the same way.
  await makeResumable(IDLE_SESSIONS - 1)
  await sleep(1000)
  if (HOLD_SEC > 0) {
    process.stdout.write(`info  holding ${IDLE_SESSIONS} idle sessions for ${HOLD_SEC} s (bridge pid ${pid})\n`)
    await sleep(HOLD_SEC * 1000)
  }
  const idle = await idleCost(pid, IDLE_WINDOW_MS)
  results.idle = idle
  report(`${IDLE_SESSIONS} idle sessions, CPU`, `${fmt(idle.corePct, 3)}% of a core over ` +
    `${IDLE_WINDOW_MS / 1000} s (target <= 1%)`, idle.corePct <= 1)
  report(`${IDLE_SESSIONS} idle sessions, memory`, `${fmt(idle.rssKb / 1024, 1)} MB resident ` +
    `(peak ${fmt(idle.hwmKb / 1024, 1)} MB; target <= 24 MB)`, idle.rssKb <= 24 * 1024)
}

main().then((code) => process.exit(code), (err) => {
  process.stderr.write(`bench: ${err.message}\n`)
  if (backendLog.length) process.stderr.write(`dev backend said:\n${backendLog.join('\n')}\n`)
  process.exit(2)
})
