#!/usr/bin/env node
'use strict'
// Terminal-session speed and size, measured end to end: the dev backend on
// free loopback ports, one bridge enrolled into a throwaway HOME, and the
// backend's control API to send "run"/"input" and read back the events.
//
//   node bench.js --bridge PATH --loop PATH [--quick] [--hold SECONDS] [--pairs N]
//                [--throughput-only | --sessions-only | --skip-throughput]
//
// Four parts, each against a fresh backend and bridge:
//   streaming  raw output of `cat` of a 64 MiB file of 64-byte lines and of one
//              of 100-column lines, and of `yes | head -c 40000000`, through a
//              backend that only decrypts and counts the output events (so it
//              is never the pacer), beside bare loops on the same terminal
//              path: a blocking reader that only reads, and forwarders that
//              send each read, or batches of 32 KiB, to a loopback TCP socket,
//              the last one also as sealed output events (what the bridge's
//              wire asks at the least). They run in interleaved rounds, and the
//              bridge's CPU per MiB is given as ratios to theirs, as is the
//              sealed forwarder's to the reader's; then one more run of each content
//              under strace counts the bridge's sends (its CPU is not used).
//   sharing    ten sessions streaming at once share the link fairly.
//   latency    run -> step_done of new one-shot sessions beside a bare shell
//              start, and of a resumed session; an open session's answer
//              while 64 one-shots start; 256 idle sessions' CPU and memory.
//   table      BRIDGE_MAX_SESSIONS=4096: memory of the empty table and with
//              3000 sessions open; run -> step_done of a new session with 0,
//              1000 and 3000 others open (as ratios to none); 256 runs sent at
//              once.
// --throughput-only runs the streaming part alone, --sessions-only the table
// part alone, --skip-throughput everything but the streaming part.
//
// Times come from the backend's own frame records (the moment a message was
// sent to the bridge and the moment an event arrived), so the control API's
// HTTP round trips do not count. Prints the figures, one per line (PASS/MISS
// with the target, or info), and a JSON summary last; exits 1 when a target
// is missed.

const { execFileSync, spawn, spawnSync } = require('child_process')
const fs = require('fs')
const path = require('path')
const readline = require('readline')
const devbackend = require('../lib/devbackend')
const { sleep, b64 } = devbackend

const ROOT = path.resolve(__dirname, '..', '..')
const FILE_BYTES = 64 * 1024 * 1024
const MIB = 1024 * 1024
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
const THROUGHPUT_ONLY = args.includes('--throughput-only')
const SESSIONS_ONLY = args.includes('--sessions-only')
const SKIP_THROUGHPUT = args.includes('--skip-throughput') || SESSIONS_ONLY
const LATENCY_RUNS = QUICK ? 10 : 40
// Interleaved rounds of the streaming part.
const THROUGHPUT_RUNS = Number(opt('--pairs') || (QUICK ? 1 : 5))
const IDLE_WINDOW_MS = QUICK ? 3000 : 10000
// Sessions streaming at once, and what each prints.
const STREAMS = 10
const STREAM_BYTES = (QUICK ? 2 : 8) * 1024 * 1024
// One-shot runs sent at once beside an open session, and how many times.
const BURST = 64
const BURST_ROUNDS = QUICK ? 2 : 5
// The table part: its capacity, the numbers of other sessions open while new
// ones start, and the 256 runs sent in one go (how many times).
const TABLE_SLOTS = 4096
const OPEN_STEPS = [1000, 3000]
const WIDE_BURST = 256
const WIDE_BURST_ROUNDS = QUICK ? 1 : 3
// Sessions made resumable (or closed) per message batch.
const OPEN_BATCH = 256
// The `yes` case: its command, and what the terminal makes of it ("y\n" becomes "y\r\n").
const YES_BYTES = 40000000
const YES_CMD = `yes | head -c ${YES_BYTES}`
const YES_OUTPUT = YES_BYTES / 2 * 3
// The batch of the second bare forwarder.
const FORWARD_BATCH = 32 * 1024
const HAVE_STRACE = spawnSync('strace', ['-V'], { stdio: 'ignore' }).status === 0

const { dir: scratch, children } = devbackend.scratchRun('qb-bench-')
const backendLog = []
// Called with every line the bridge writes on standard error.
const stderrListeners = new Set()

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const fmt = (x, digits = 2) => Number(x).toFixed(digits)
// "median (min-max)" of a list.
const spread = (xs, digits = 2) => `${fmt(median(xs), digits)} (${fmt(Math.min(...xs), digits)}` +
  `-${fmt(Math.max(...xs), digits)})`

let backend = null
const control = (method, urlPath, body) => backend.control(method, urlPath, body)

function startBackend (countOutput = false) {
  return devbackend.startBackend({
    stateDir: path.join(scratch, `state-${round}`),
    children,
    countOutput,
    onStderr: (line) => { backendLog.push(line); if (backendLog.length > 20) backendLog.shift() },
    onExit: (code, sig) => backendLog.push(`(dev backend ended: ${sig || code})`)
  })
}

let bridgeRound = 0
function startBridge (env = {}) {
  return devbackend.enrolBridge({
    program: BRIDGE,
    backend,
    home: path.join(scratch, `home-${round}-${++bridgeRound}`),
    children,
    env,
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
  const r = { blockId: id, sentMs: null, startedMs: null, doneMs: null, bytes: 0, outputs: 0, sessionId: null, done: null, events: [] }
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
// The runs go in batches of OPEN_BATCH, each batch in one control request.
async function makeResumable (count) {
  const made = []
  for (let at = 0; at < count; at += OPEN_BATCH) {
    const ids = []
    for (let i = at; i < Math.min(count, at + OPEN_BATCH); i++) ids.push(blockId('idle'))
    await skipFrames()
    await control('POST', '/send', {
      conn: bridge.conn,
      messages: ids.map((id) => ({ type: 'run', blockId: id, cmdB64: b64('read x') }))
    })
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
    await follow(onFrame, () => waiting.size + refused.length >= ids.length, 60000)
    if (refused.length) throw new Error(`sessions refused: ${JSON.stringify(refused[0])}`)
    await control('POST', '/send', {
      conn: bridge.conn,
      messages: [...waiting.values()].map((sessionId) => ({ type: 'input', sessionId, data: b64('\n') }))
    })
    await follow(onFrame, () => finished.size >= ids.length, 60000)
    made.push(...waiting.values())
  }
  return made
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

// A text file of whole lines of `width` columns, about FILE_BYTES long:
// { file, outputBytes } (the terminal turns each "\n" into "\r\n").
function makeTextFile (width) {
  const file = path.join(scratch, `text-${width}.txt`)
  const chars = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.'
  const line = chars.repeat(Math.ceil(width / chars.length)).slice(0, width) + '\n'
  const lines = Math.floor(FILE_BYTES / line.length)
  const perBlock = 16384
  const fd = fs.openSync(file, 'w')
  for (let done = 0; done < lines; done += perBlock) {
    const block = Buffer.from(line.repeat(Math.min(perBlock, lines - done)))
    for (let off = 0; off < block.length;) off += fs.writeSync(fd, block, off)
  }
  fs.closeSync(fd)
  return { file, outputBytes: lines * (line.length + 1) }
}

const results = {}
const verdicts = []
function report (name, text, ok) {
  verdicts.push({ name, ok })
  process.stdout.write(`${ok ? 'PASS' : 'MISS'}  ${name}: ${text}\n`)
}
const info = (text) => process.stdout.write(`info  ${text}\n`)

// One dev backend and one bridge logged in to it; `round` numbers their
// directories. With `countOutput` the backend counts output events instead of
// recording them; `env` goes to the bridge.
let round = 0
async function startBoth ({ countOutput = false, env = {} } = {}) {
  round++
  seenSeq = 0
  backend = await startBackend(countOutput)
  bridge = await startBridge(env)
  process.stdout.write(`dev backend control API on 127.0.0.1:${backend.controlPort}` +
    `${countOutput ? ' (counting output)' : ''}, bridge pid ${bridge.proc.pid}\n`)
}
async function stopProc (proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return
  const ended = new Promise((resolve) => proc.once('exit', resolve))
  proc.kill('SIGTERM')
  await ended
}
async function stopBoth () {
  await stopProc(bridge.proc)
  await stopProc(backend.proc)
}

async function main () {
  if (!SKIP_THROUGHPUT) {
    await startBoth({ countOutput: true })
    // Idle bridge without sessions, for reference.
    await sleep(500)
    const empty = await idleCost(bridge.proc.pid, Math.min(IDLE_WINDOW_MS, 3000))
    results.emptyBridge = empty
    info(`bridge without sessions: ${fmt(empty.corePct, 3)}% of a core, ` +
      `${fmt(empty.rssKb / 1024, 1)} MB resident`)
    await streaming()
    await stopBoth()
  }
  if (!THROUGHPUT_ONLY && !SESSIONS_ONLY) {
    await startBoth()
    await sharing()
    await stopBoth()
    await startBoth()
    await latencyAndIdle(bridge.proc.pid)
    await stopBoth()
  }
  if (!THROUGHPUT_ONLY) await table()
  process.stdout.write(JSON.stringify(results) + '\n')
  return verdicts.every((v) => v.ok) ? 0 : 1
}

// One run of a bare loop on `content`: the reader that only reads, or the
// forwarder of each read ("each") or of 32 KiB batches ("batch").
function bareRun (mode, content) {
  const a = []
  if (mode === 'each') a.push('--forward', '0')
  if (mode === 'batch') a.push('--forward', String(FORWARD_BATCH))
  if (mode === 'sealed') a.push('--forward', String(FORWARD_BATCH), '--sealed')
  if (content.sh) a.push('--sh')
  a.push(content.source)
  const p = spawnSync(LOOP, a, { encoding: 'utf8', maxBuffer: 1 << 20 })
  let r = null
  try { r = JSON.parse(p.stdout) } catch {}
  if (!r) throw new Error(`${path.basename(LOOP)} ${a.join(' ')} failed: ${p.stderr || p.status}`)
  // A forwarder whose sink saw another byte count delivered those bytes only.
  return { ...r, bytes: Math.min(r.bytes, r.sinkBytes), exitOk: p.status === 0 }
}

// The bridge's connection to the backend as /proc/net/tcp shows it:
// { backlog, port }, a function giving the bytes under way in it (sent by the
// bridge and not yet acknowledged, plus received and not yet read by the
// backend) and the bridge's port; null when the connection is not found there.
function connectionProbe (pid) {
  const inodes = new Set()
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))
      if (m) inodes.add(m[1])
    } catch {}
  }
  // Fields: sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
  const row = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').map((l) => l.trim().split(/\s+/))
    .find((f) => f.length > 9 && f[3] === '01' && inodes.has(f[9]))
  if (!row) return null
  const [, local, rem] = row
  const queue = (text, from, to, field) => {
    const at = text.indexOf(` ${from} ${to} 01 `)
    if (at < 0) return 0
    const q = text.slice(at + from.length + to.length + 6, at + from.length + to.length + 23).split(':')
    return parseInt(q[field], 16) || 0
  }
  return {
    port: parseInt(local.split(':')[1], 16),
    backlog: () => {
      const text = fs.readFileSync('/proc/net/tcp', 'utf8')
      return queue(text, local, rem, 0) + queue(text, rem, local, 1)
    }
  }
}

// The TCP data segments sent so far on the connection from local `port`, as
// `ss` counts them, or null without it. Untraced, this stands in for the
// number of sends: with TCP_NODELAY each send below the segment size
// (64 KiB on loopback) leaves as a segment of its own unless earlier data
// still waits to go out.
function segmentsSent (port) {
  const p = spawnSync('ss', ['-tinH', 'state', 'established', 'sport', '=', `:${port}`], { encoding: 'utf8' })
  const m = p.status === 0 ? /data_segs_out:(\d+)/.exec(p.stdout) : null
  return m ? Number(m[1]) : null
}
// How often the backlog is sampled during a bridge run, and the median
// backlog beyond which the consumer may have set the pace.
const BACKLOG_SAMPLE_MS = 20
const PACER_BACKLOG_KB = 256

// One raw-output run of `content` on the bridge, its output counted by the
// backend: bytes and events delivered, run -> step_done time, the bridge's
// CPU and the backend's main thread's (the consumer) up to the session's end.
async function bridgeRun (content, timeoutMs = 300000) {
  const b0 = cpuNs(bridge.proc.pid)
  const k0 = cpuNs(backend.proc.pid, true)
  let k1 = k0
  let b1 = b0
  const probe = connectionProbe(bridge.proc.pid)
  const backlog = []
  const sampler = probe ? setInterval(() => backlog.push(probe.backlog()), BACKLOG_SAMPLE_MS) : null
  const s0 = probe ? segmentsSent(probe.port) : null
  let s1 = null
  const r = await runStep(content.cmd, { output: 'raw' }, timeoutMs, true, () => {
    b1 = cpuNs(bridge.proc.pid)
    k1 = cpuNs(backend.proc.pid, true)
    if (sampler) clearInterval(sampler)
    if (s0 !== null) s1 = segmentsSent(probe.port)
  })
  const counts = await backend.outputCounts()
  const c = counts.blocks[r.blockId] || { events: 0, bytes: 0 }
  return {
    bytes: c.bytes,
    events: c.events,
    malformed: counts.malformed,
    seconds: (r.doneMs - r.sentMs) / 1000,
    cpuSec: (b1 - b0) / 1e9,
    sinkCpuSec: (k1 - k0) / 1e9,
    segments: s0 !== null && s1 !== null ? s1 - s0 : null,
    backlogKb: backlog.length ? { median: median(backlog) / 1024, max: Math.max(...backlog) / 1024, samples: backlog.length } : null
  }
}

const MODES = { reader: 'bare reader', each: 'forwarder of each read', batch: 'forwarder of 32 KiB', sealed: 'forwarder of sealed 32 KiB events', bridge: 'bridge' }
const msPerMiB = (run, content) => 1000 * run.cpuSec / (content.expected / MIB)

async function streaming () {
  const f64 = makeTextFile(63)
  const f100 = makeTextFile(100)
  const contents = [
    { key: 'lines64', label: '64-byte lines', cmd: `cat '${f64.file}'`, source: f64.file, sh: false, expected: f64.outputBytes, modes: ['reader', 'each', 'batch', 'sealed'] },
    { key: 'lines100', label: '100-column lines', cmd: `cat '${f100.file}'`, source: f100.file, sh: false, expected: f100.outputBytes, modes: ['reader', 'each', 'batch', 'sealed'] },
    { key: 'yes', label: `\`${YES_CMD}\``, cmd: YES_CMD, source: YES_CMD, sh: true, expected: YES_OUTPUT, modes: ['reader'] }
  ]
  const runs = Object.fromEntries(contents.map((c) => [c.key, Object.fromEntries([...c.modes, 'bridge'].map((m) => [m, []]))]))
  // Rounds of every loop and the bridge on every content, one right after the
  // other so that each round sees about the same load; the order turns from
  // round to round so that no one always goes first.
  for (let i = 0; i < THROUGHPUT_RUNS; i++) {
    for (const [ci, c] of contents.entries()) {
      const order = [...c.modes, 'bridge']
      const turn = (i + ci) % order.length
      for (const m of [...order.slice(turn), ...order.slice(0, turn)]) {
        runs[c.key][m].push(m === 'bridge' ? await bridgeRun(c) : bareRun(m, c))
      }
      const line = [...c.modes, 'bridge'].map((m) => {
        const r = runs[c.key][m][i]
        return `${m} ${fmt(msPerMiB(r, c))} ms/MiB ${fmt(r.bytes / r.seconds / 1e6)} MB/s`
      }).join(', ')
      const b = runs[c.key].bridge[i]
      info(`round ${i + 1}, ${c.label}: ${line}; bridge ${b.events} output events ` +
        `(mean ${fmt(b.bytes / Math.max(b.events, 1), 0)} B), consumer's main thread ` +
        `${fmt(100 * b.sinkCpuSec / b.seconds, 0)}% busy` + (b.backlogKb ? `, bytes under way to it ` +
        `median ${fmt(b.backlogKb.median, 0)} KB, max ${fmt(b.backlogKb.max, 0)} KB` : ''))
    }
  }
  results.streaming = {}
  const lost = []
  for (const c of contents) {
    const r = runs[c.key]
    const ms = Object.fromEntries(Object.entries(r).map(([m, list]) => [m, list.map((x) => msPerMiB(x, c))]))
    const ratio = (m) => ms.bridge.map((x, i) => x / ms[m][i])
    const events = r.bridge.map((x) => x.events)
    const meanEvent = r.bridge.map((x) => x.bytes / Math.max(x.events, 1))
    const eventsPerMiB = r.bridge.map((x) => x.events / (c.expected / MIB))
    const throughput = r.bridge.map((x, i) => (x.bytes / x.seconds) / (r.reader[i].bytes / r.reader[i].seconds))
    const busy = r.bridge.map((x) => x.sinkCpuSec / x.seconds)
    results.streaming[c.key] = {
      expected: c.expected,
      runs: r,
      msPerMiB: ms,
      ratios: Object.fromEntries(c.modes.map((m) => [m, ratio(m)])),
      events,
      meanEventBytes: meanEvent,
      eventsPerMiB,
      throughputRatios: throughput,
      consumerBusy: busy
    }
    for (const [m, list] of Object.entries(r)) {
      list.forEach((x, i) => {
        if (x.bytes !== c.expected || x.malformed || x.exitOk === false) {
          lost.push(`${c.label}, ${MODES[m]} round ${i + 1}: ${x.bytes} of ${c.expected} bytes` +
            (x.malformed ? `, ${x.malformed} malformed output events` : ''))
        }
      })
    }
    info(`${c.label}, CPU per MiB over ${THROUGHPUT_RUNS} round(s), median (min-max): ` +
      Object.entries(ms).map(([m, xs]) => `${MODES[m]} ${spread(xs)} ms`).join(', '))
    const meanRead = r.reader.map((x) => x.bytes / Math.max(x.reads, 1))
    const segments = r.bridge.every((x) => x.segments !== null) ? r.bridge.map((x) => x.segments / (c.expected / MIB)) : null
    results.streaming[c.key].segmentsPerMiB = segments
    info(`${c.label}, bridge: ${spread(eventsPerMiB, 0)} output events per MiB, mean event ` +
      `${spread(meanEvent, 0)} bytes (the bare reader's mean read ${spread(meanRead, 0)} bytes); ` +
      (segments ? `${spread(segments, 0)} TCP segments sent per MiB; ` : '') +
      `throughput ${spread(throughput, 3)} of the bare reader's`)
    if (c.key !== 'yes') {
      report(`bridge CPU per MiB, ${c.label}`, `${spread(ratio('reader'))}x the bare reader that only reads ` +
        `(target <= 1.1x); ${spread(ratio('each'))}x the forwarder of each read, ` +
        `${spread(ratio('batch'))}x the forwarder of 32 KiB, ${spread(ratio('sealed'))}x the ` +
        'forwarder of sealed 32 KiB events', median(ratio('reader')) <= 1.1)
      // What the wire asks of any bridge at the least (Base64, the AEAD, the
      // frame, the send), beside only reading.
      const floor = ms.sealed.map((x, i) => x / ms.reader[i])
      results.streaming[c.key].sealedToReader = floor
      info(`${c.label}, the forwarder of sealed 32 KiB events: ${spread(floor)}x the bare reader's CPU per MiB`)
    } else {
      info(`${c.label}, bridge CPU per MiB: ${spread(ratio('reader'))}x the bare reader that only reads`)
    }
  }
  const s = results.streaming
  report('output events while streaming 100-column lines', `mean ${spread(s.lines100.meanEventBytes, 0)} bytes ` +
    '(target >= 4 KB = 4000 bytes)', median(s.lines100.meanEventBytes) >= 4000)
  const yesCost = s.yes.msPerMiB.bridge.map((x, i) => x / s.lines100.msPerMiB.bridge[i])
  s.yes.costToLines100 = yesCost
  report(`${YES_CMD} in raw mode`, `bridge ${spread(s.yes.msPerMiB.bridge)} ms CPU per MiB = ` +
    `${spread(yesCost)}x its cost on 100-column lines (target <= 2x); ${spread(s.yes.events, 0)} ` +
    `output events of mean ${spread(s.yes.meanEventBytes, 0)} bytes`, median(yesCost) <= 2)
  report('raw output throughput', `64-byte lines: median ratio ${spread(s.lines64.throughputRatios, 3)} of the ` +
    `bare reader over ${THROUGHPUT_RUNS} round(s) (target >= 0.9); 100-column lines ` +
    `${spread(s.lines100.throughputRatios, 3)}`, median(s.lines64.throughputRatios) >= 0.9)
  // A consumer that cannot keep up would hold the bridge back, and a bridge
  // held back reads fuller terminal reads, which flatters its CPU per MiB.
  // Such a consumer keeps the connection's buffers full (megabytes on
  // loopback); one that keeps up drains them again and again, so the bytes
  // under way stay small most of the time.
  const backlog = contents.flatMap((c) => s[c.key].runs.bridge.map((x) => x.backlogKb ? x.backlogKb.median : Infinity))
  report('the consumer is not the pacer', 'bytes under way from the bridge to it, median of each run: at most ' +
    contents.map((c) => `${fmt(Math.max(...s[c.key].runs.bridge.map((x) => x.backlogKb ? x.backlogKb.median : Infinity)), 0)} KB ` +
      `(${c.label}; its main thread busy up to ${fmt(100 * Math.max(...s[c.key].consumerBusy), 0)}%)`).join(', ') +
    ` (target <= ${PACER_BACKLOG_KB} KB)`, Math.max(...backlog) <= PACER_BACKLOG_KB)

  // One more run of each content under strace, for the bridge's sends; its
  // CPU is not used (tracing every call slows the bridge and so changes how
  // much each terminal read finds).
  if (HAVE_STRACE) {
    s.traced = {}
    for (const c of contents) {
      const t = await tracedRun(c)
      s.traced[c.key] = t
      if (t.run.bytes !== c.expected) lost.push(`${c.label}, bridge under strace: ${t.run.bytes} of ${c.expected} bytes`)
      const mib = c.expected / MIB
      info(`${c.label}, bridge under strace: ${fmt(t.socketSends / mib, 0)} sends to its socket per MiB ` +
        `(mean ${fmt(t.socketSendBytes / Math.max(t.socketSends, 1), 0)} bytes; by call: ` +
        `${Object.entries(t.byCall).map(([k, v]) => `${k} ${v}`).join(', ') || 'none'}` +
        (t.run.segments !== null ? `; ${fmt(t.run.segments / mib, 0)} TCP segments per MiB` : '') + '), ' +
        `${fmt(t.terminalReads / mib, 0)} terminal reads per MiB (mean ` +
        `${fmt(t.terminalReadBytes / Math.max(t.terminalReads, 1), 0)} bytes), ` +
        `${fmt(t.run.events / mib, 0)} output events per MiB (untraced ${fmt(median(s[c.key].eventsPerMiB), 0)})`)
    }
  } else {
    info('strace not found: the bridge\'s sends per MiB are not counted')
  }
  report('raw output complete', lost.length ? `${lost.length} run(s) delivered a different byte count than the ` +
    `terminal produced: ${lost.join('; ')}` : 'every run delivered every byte the terminal produced', !lost.length)
  fs.rmSync(f64.file)
  fs.rmSync(f100.file)
}

// A bridge run of `content` with strace attached to every thread of the
// bridge (not to its shells), counting its reads and sends by descriptor.
async function tracedRun (content) {
  const pid = bridge.proc.pid
  const tids = fs.readdirSync(`/proc/${pid}/task`)
  const out = path.join(scratch, `strace-${content.key}.txt`)
  const st = spawn('strace', ['-o', out, '-yy', '-s', '0', '-e', 'trace=read,sendto,sendmsg,write,writev',
    '-e', 'signal=none', ...tids.flatMap((t) => ['-p', t])], { stdio: ['ignore', 'ignore', 'pipe'] })
  children.push(st)
  await new Promise((resolve, reject) => {
    let attached = 0
    const timer = setTimeout(() => reject(new Error('strace did not attach')), 10000)
    devbackend.lines(st.stderr, (line) => {
      if (/attached/.test(line) && ++attached === tids.length) { clearTimeout(timer); resolve() }
    })
    st.on('exit', () => reject(new Error('strace ended before attaching')))
  })
  const run = await bridgeRun(content, 600000)
  const ended = new Promise((resolve) => st.once('exit', resolve))
  st.kill('SIGINT')
  await ended
  const t = { run, socketSends: 0, socketSendBytes: 0, terminalReads: 0, terminalReadBytes: 0, byCall: {}, otherCalls: 0 }
  const rl = readline.createInterface({ input: fs.createReadStream(out), crlfDelay: Infinity })
  for await (const line of rl) {
    // call(fd<what it is>, ...) = result; a TCP socket shows as TCP:[a->b].
    const m = /^(\w+)\((\d+)<(TCP:\[[^\]]*\]|[^>]*)>.*\)\s+=\s+(-?\d+)/.exec(line)
    if (!m) continue
    const [, call, , kind, ret] = m
    const n = Math.max(Number(ret), 0)
    if (/TCP/.test(kind) && call !== 'read') {
      t.socketSends++
      t.socketSendBytes += n
      t.byCall[call] = (t.byCall[call] || 0) + 1
    } else if (/ptmx|\/dev\/pts/.test(kind) && call === 'read') {
      t.terminalReads++
      t.terminalReadBytes += n
    } else {
      t.otherCalls++
    }
  }
  fs.rmSync(out)
  return t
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
    '(target <= 1 ms)', median(resumed) <= 1)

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


// Sends `runs` one-shot `true` runs at once (one control request, so they
// leave the backend back to back): from the first of them to the last
// run_started and to the last step_done, and how many did not end in a
// step_done with code 0.
async function wideBurst (runs) {
  await skipFrames()
  const ids = []
  for (let i = 0; i < runs; i++) ids.push(blockId('wide'))
  const times = new Map(ids.map((id) => [id, {}]))
  await control('POST', '/send', {
    conn: bridge.conn,
    messages: ids.map((id) => ({ type: 'run', blockId: id, cmdB64: b64('true') }))
  })
  await follow((f) => {
    const m = parse(f)
    if (!m || !times.has(m.blockId)) return
    const t = times.get(m.blockId)
    if (f.dir === 'out') t.sent = f.ms
    else if (m.type === 'run_started') t.started = f.ms
    else if (m.type === 'step_done' || m.type === 'error') { t.done = f.ms; t.msg = m }
  }, () => [...times.values()].every((t) => t.done !== undefined), 120000)
  const list = [...times.values()]
  const first = Math.min(...list.map((t) => t.sent))
  const failed = list.filter((t) => t.msg.type !== 'step_done' || t.msg.exitCode !== 0)
  const started = list.filter((t) => t.started !== undefined).map((t) => t.started - first)
  return {
    lastStartedMs: Math.max(...started),
    medianStartedMs: median(started),
    lastDoneMs: Math.max(...list.map((t) => t.done - first)),
    failed: failed.length,
    firstFailure: failed.length ? failed[0].msg : null
  }
}

// Ends the idle sessions `ids` (their shells are told to exit) and waits for
// the exit event of each.
async function closeSessions (ids) {
  await skipFrames()
  const left = new Set(ids)
  for (let i = 0; i < ids.length; i += OPEN_BATCH) {
    await control('POST', '/send', {
      conn: bridge.conn,
      messages: ids.slice(i, i + OPEN_BATCH).map((sessionId) => ({ type: 'input', sessionId, data: b64('exit\n') }))
    })
  }
  await follow((f) => {
    const m = parse(f)
    if (m && f.dir === 'in' && m.type === 'exit') left.delete(m.sessionId)
  }, () => left.size === 0, 120000)
}

// The soft and hard open-file limits of process `pid`.
function fileLimits (pid) {
  const m = /^Max open files\s+(\S+)\s+(\S+)/m.exec(fs.readFileSync(`/proc/${pid}/limits`, 'utf8'))
  return m ? { soft: m[1], hard: m[2] } : { soft: '?', hard: '?' }
}

// BRIDGE_MAX_SESSIONS=4096: the table's memory empty (beside the default 256
// slots) and with 3000 sessions open; new-session latency with 0, 1000 and
// 3000 others open, the 0 figure measured before and after; 256 runs at once.
async function table () {
  await startBoth()
  await sleep(1000)
  const small = memory(bridge.proc.pid)
  await stopProc(bridge.proc)
  bridge = await startBridge({ BRIDGE_MAX_SESSIONS: String(TABLE_SLOTS) })
  const pid = bridge.proc.pid
  await sleep(1000)
  const empty = await idleCost(pid, Math.min(IDLE_WINDOW_MS, 3000))
  const limits = fileLimits(pid)
  const ptyRoom = Number(fs.readFileSync('/proc/sys/kernel/pty/max', 'utf8')) -
    Number(fs.readFileSync('/proc/sys/kernel/pty/nr', 'utf8'))
  const most = OPEN_STEPS[OPEN_STEPS.length - 1]
  info(`bridge pid ${pid} with BRIDGE_MAX_SESSIONS=${TABLE_SLOTS}: open-file limit ${limits.soft} ` +
    `(hard ${limits.hard}), ${ptyRoom} terminals free on the machine`)
  if (Number(limits.soft) < 2 * (most + WIDE_BURST) + 64 || ptyRoom < most + WIDE_BURST + 8) {
    info(`warning: ${most} open sessions and a burst of ${WIDE_BURST} may not fit these limits`)
  }

  // Each block of runs comes right after a bare shell start's median (runs as
  // far apart), which the bridge's open sessions cannot slow: how much the
  // machine alone changed between the blocks.
  const bare = {}
  const bareShell = () => JSON.parse(execFileSync(LOOP, ['--shell', String(LATENCY_RUNS), '30'], { encoding: 'utf8' })).medianMs
  bare.before = bareShell()
  const latency = { before: await oneShots(LATENCY_RUNS, 30, 'none-open') }
  const bursts = []
  for (let i = 0; i < WIDE_BURST_ROUNDS; i++) bursts.push(await wideBurst(WIDE_BURST))
  let open = []
  for (const n of OPEN_STEPS) {
    const t0 = Date.now()
    const made = n - open.length
    open = open.concat(await makeResumable(made))
    info(`${open.length} sessions open (${made} made resumable in ${fmt((Date.now() - t0) / 1000, 1)} s)`)
    await sleep(1000)
    bare[n] = bareShell()
    latency[n] = await oneShots(LATENCY_RUNS, 30, `open-${n}`)
  }
  const full = await idleCost(pid, IDLE_WINDOW_MS)
  const fullBurst = await wideBurst(WIDE_BURST)
  await closeSessions(open)
  await sleep(1000)
  bare.after = bareShell()
  latency.after = await oneShots(LATENCY_RUNS, 30, 'none-open-after')
  await stopBoth()

  const base = median([...latency.before.done, ...latency.after.done])
  results.table = { slots: TABLE_SLOTS, smallRssKb: small.rssKb, empty, full, latency, bareShellMs: bare, bursts, fullBurst }
  info(`new session with none open: run -> step_done median ${fmt(median(latency.before.done))} ms ` +
    `before the others were opened, ${fmt(median(latency.after.done))} ms after they were closed ` +
    `(both together ${fmt(base)} ms, runs of ${LATENCY_RUNS})`)
  for (const n of OPEN_STEPS) {
    const ms = median(latency[n].done)
    const ratios = [ms / median(latency.before.done), ms / median(latency.after.done)]
    report(`new session with ${n} others open`, `run -> step_done median ${fmt(ms)} ms ` +
      `(min ${fmt(Math.min(...latency[n].done))}, max ${fmt(Math.max(...latency[n].done))}) = ` +
      `${fmt(ms / base)}x none open (${fmt(Math.min(...ratios))}-${fmt(Math.max(...ratios))}x ` +
      'against the runs before and after; target <= 1.3x)', ms <= 1.3 * base)
    // The same ratio with each block divided by the bare shell start measured
    // just before it.
    const rel = (key) => median(latency[key].done) / bare[key]
    const corrected = [rel(n) / rel('before'), rel(n) / rel('after')]
    info(`with ${n} others open, against the bare shell start measured before each block ` +
      `(${fmt(bare[n])} ms; ${fmt(bare.before)} and ${fmt(bare.after)} ms beside none open): ` +
      `${fmt(Math.min(...corrected))}-${fmt(Math.max(...corrected))}x none open`)
  }
  const lastStarted = bursts.map((b) => b.lastStartedMs)
  const failed = bursts.reduce((a, b) => a + b.failed, 0)
  report(`${WIDE_BURST} runs sent at once`, `last run_started ${spread(lastStarted, 1)} ms after the ` +
    `first run left the backend, last step_done ${spread(bursts.map((b) => b.lastDoneMs), 1)} ms, over ` +
    `${bursts.length} round(s)` + (failed ? `; ${failed} run(s) failed, first ${JSON.stringify(bursts.find((b) => b.failed).firstFailure)}` : '') +
    ' (target: last run_started <= 100 ms)', median(lastStarted) <= 100 && !failed)
  info(`${WIDE_BURST} runs at once with ${most} sessions open: last run_started ${fmt(fullBurst.lastStartedMs, 1)} ms, ` +
    `last step_done ${fmt(fullBurst.lastDoneMs, 1)} ms` + (fullBurst.failed ? `, ${fullBurst.failed} failed` : ''))
  info(`memory, BRIDGE_MAX_SESSIONS=${TABLE_SLOTS} and no session: ${fmt(empty.rssKb / 1024, 1)} MB resident = ` +
    `${fmt(empty.rssKb / TABLE_SLOTS, 1)} KB per slot; ${fmt((empty.rssKb - small.rssKb) / (TABLE_SLOTS - 256), 1)} KB ` +
    `per slot beyond the default 256 slots' ${fmt(small.rssKb / 1024, 1)} MB`)
  info(`memory with ${most} sessions open: ${fmt(full.rssKb / 1024, 1)} MB resident (peak ` +
    `${fmt(full.hwmKb / 1024, 1)} MB) = ${fmt((full.rssKb - empty.rssKb) / most, 1)} KB per open session ` +
    'beyond the empty table')
  report(`${most} idle sessions, CPU`, `${fmt(full.corePct, 3)}% of a core over ${IDLE_WINDOW_MS / 1000} s ` +
    `(empty table ${fmt(empty.corePct, 3)}%; target <= 1%)`, full.corePct <= 1)
}

main().then((code) => process.exit(code), (err) => {
  process.stderr.write(`bench: ${err.message}\n`)
  if (backendLog.length) process.stderr.write(`dev backend said:\n${backendLog.join('\n')}\n`)
  process.exit(2)
})
