#!/usr/bin/env node
'use strict'
// Long-running checks of the bridge's resource bounds, end to end against the
// dev backend on free loopback ports, each bridge enrolled into a throwaway
// HOME. Prints its figures one per line and a JSON summary last; exits 1
// when a bound is broken.
//
//   node soak.js --bridge PATH [--reconnects N] [--sessions N] [--evict N]
//                [--output-sec S] [--inputs N] [--only reconnects|sessions|output|inputs]
//
// reconnects  N reconnects (default 300) forced in turn by a cut TCP
//             connection, a CLOSE, a frame cut in the middle, a frame that
//             fails authentication, a replayed frame and an oversize frame;
//             descriptors and RSS after the first 10 and at the end.
// sessions    a table of N sessions (default 4096) filled with resumable
//             sessions, then `evict` (default 256) more one-shot steps that
//             each evict one, then every shell told to exit: descriptors,
//             open-file limit, children and zombies. Every session holds a
//             pseudo-terminal: the system's limit (kernel.pty.max, often
//             4096 for all users together) can stop a full table of 4096
//             first, and the bridge then answers SPAWN_FAILED, as it should.
// output      a step writing for S seconds (default 120) in the default
//             output mode: RSS sampled every 2 s, bytes sent to the backend.
// inputs      one resumed session answering N inputs (default 3000), one step
//             per input: descriptors and RSS before and after.

const fs = require('fs')
const path = require('path')
const devbackend = require('../lib/devbackend')
const { sleep, b64 } = devbackend

const ROOT = path.resolve(__dirname, '..', '..')
const args = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const BRIDGE = path.resolve(opt('--bridge', path.join(ROOT, 'build/fault-rel/quillmote-bridge')))
const RECONNECTS = Number(opt('--reconnects', 300))
const SESSIONS = Number(opt('--sessions', 4096))
const EVICT = Number(opt('--evict', 256))
const OUTPUT_SEC = Number(opt('--output-sec', 120))
const INPUTS = Number(opt('--inputs', 3000))
const ONLY = opt('--only', '')

const { dir: scratch, children } = devbackend.scratchRun('qb-soak-')
const summary = {}
let failed = false

const figure = (name, value, unit = '') => {
  summary[name] = value
  console.log(`${name}: ${value}${unit ? ' ' + unit : ''}`)
}
const check = (ok, what) => {
  if (!ok) {
    failed = true
    console.log(`FAILED: ${what}`)
  }
}

let backend = null

// A bridge enrolled with a token in a HOME of its own; resolves once it has
// authenticated, and counts its authentications on.
function startBridge (name, env = {}, softFiles = 0) {
  return devbackend.enrolBridge({
    program: BRIDGE, backend, home: path.join(scratch, name), children, env, softFiles
  })
}

async function until (ok, ms, what) {
  const stop = Date.now() + ms
  while (!ok()) {
    if (Date.now() > stop) throw new Error(`timed out: ${what}`)
    await sleep(10)
  }
}

async function send (message) {
  const r = await backend.control('POST', '/send', { message })
  if (r.status !== 200) throw new Error(`send failed: ${JSON.stringify(r.body)}`)
}

const run = (blockId, cmd, extra = {}) => ({ type: 'run', blockId, cmdB64: b64(cmd), ...extra })

function fds (pid) { return fs.readdirSync(`/proc/${pid}/fd`).length }
function rss (pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))
  return m ? Number(m[1]) : -1
}
function fileLimit (pid) {
  const m = /Max open files\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/limits`, 'utf8'))
  return m ? Number(m[1]) : -1
}
// The bridge's child processes: [{pid, state}].
function childrenOf (pid) {
  const out = []
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let stat
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8') } catch { continue }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    if (Number(fields[1]) === pid) out.push({ pid: Number(name), state: fields[0] })
  }
  return out
}

async function soakReconnects () {
  const bridge = await startBridge('reconnects')
  const pid = bridge.proc.pid
  const faults = [
    ['/drop', {}],
    ['/close', { code: 1001, reason: 'soak' }],
    ['/fault', { mode: 'close-mid-frame' }],
    ['/fault', { mode: 'bad-transport' }],
    ['/fault', { mode: 'replay' }],
    ['/fault', { mode: 'oversize-frame' }]
  ]
  const started = Date.now()
  let fdBase = 0
  let rssBase = 0
  for (let i = 0; i < RECONNECTS; i++) {
    if (i === 10) { fdBase = fds(pid); rssBase = rss(pid) }
    const conn = await backend.connection()
    await backend.control('POST', '/subagent-token', { conn, token: 'soak' }) // something to replay
    await sleep(60)
    const [where, body] = faults[i % faults.length]
    const before = bridge.authentications
    const r = await backend.control('POST', where, { conn, ...body })
    if (r.status !== 200) throw new Error(`${where}: ${JSON.stringify(r.body)}`)
    await until(() => bridge.authentications > before, 15000, `reconnect ${i + 1}`)
    if ((i + 1) % 50 === 0) console.log(`  ${i + 1} reconnects, ${fds(pid)} descriptors, RSS ${rss(pid)} KiB`)
  }
  const sec = (Date.now() - started) / 1000
  figure('reconnects survived', RECONNECTS)
  figure('reconnect time', sec.toFixed(1), 's')
  figure('descriptors after 10 reconnects', fdBase)
  figure('descriptors at the end', fds(pid))
  figure('RSS after 10 reconnects', rssBase, 'KiB')
  figure('RSS at the end', rss(pid), 'KiB')
  check(fds(pid) === fdBase, 'descriptors returned to where they were')
  check(rss(pid) - rssBase < 512, 'RSS within 512 KiB of where it was')
  check(bridge.proc.exitCode === null, 'bridge still running')
  bridge.proc.kill('SIGTERM')
}

// Opens `count` resumable sessions, `batch` at a time: each step reads a
// line, reports that it waits, gets its answer and ends with its session idle.
async function openResumable (prefix, count, batch = 128) {
  const ids = []
  for (let b = 0; b < count; b += batch) {
    const since = await backend.lastSeq()
    const n = Math.min(batch, count - b)
    for (let i = 0; i < n; i++) await send(run(`${prefix}${b + i}`, 'read line; echo "got $line"'))
    const got = await Promise.all(Array.from({ length: n }, (_, i) =>
      backend.wait('run_started', `"blockId":"${prefix}${b + i}"`, since)))
    const missing = got.indexOf(null)
    if (missing >= 0) {
      const e = await backend.wait('error', `"blockId":"${prefix}${b + missing}"`, since, 1000)
      throw new Error(`${prefix}${b + missing}: no run_started; ${e ? e.text : 'no error either'}` +
        ` (system terminals in use: ${fs.readFileSync('/proc/sys/kernel/pty/nr', 'utf8').trim()})`)
    }
    const batchIds = got.map((f) => JSON.parse(f.text).sessionId)
    const waits = await Promise.all(batchIds.map((id) => backend.wait('step_awaiting_input', id, since, 30000)))
    if (waits.includes(null)) throw new Error(`${prefix} batch ${b}: a step did not report waiting for input`)
    for (const id of batchIds) await send({ type: 'input', sessionId: id, data: b64('x\n') })
    const done = await Promise.all(batchIds.map((id) => backend.wait('step_done', id, since, 30000)))
    if (done.includes(null)) throw new Error(`${prefix} batch ${b}: a step did not end`)
    ids.push(...batchIds)
  }
  return ids
}

async function soakSessions () {
  // Started under a low soft limit, which the bridge raises to the table's needs.
  const bridge = await startBridge('sessions', { BRIDGE_MAX_SESSIONS: String(SESSIONS) }, 256)
  const pid = bridge.proc.pid
  const fdBase = fds(pid)
  figure('open-file limit (started at 256)', fileLimit(pid))
  check(fileLimit(pid) === SESSIONS + 64, `open-file limit raised to ${SESSIONS + 64}`)
  const started = Date.now()
  const ids = await openResumable('s', SESSIONS)
  figure('sessions opened', ids.length)
  figure('time to open and use them', ((Date.now() - started) / 1000).toFixed(1), 's')
  figure('descriptors with a full table', fds(pid))
  figure('RSS with a full table', rss(pid), 'KiB')
  figure('shells with a full table', childrenOf(pid).length)
  check(childrenOf(pid).length === SESSIONS, `${SESSIONS} shells`)

  // More resumable sessions: each evicts the least recently used idle one.
  let since = await backend.lastSeq()
  const more = await openResumable('e', EVICT, 16)
  const log = (await backend.control('GET', `/log?since=${since}`)).body
  const evicted = new Set()
  for (const line of log.split('\n')) {
    const at = line.indexOf('{')
    if (at < 0 || !line.includes(' in message ')) continue
    const m = JSON.parse(line.slice(at))
    if (m.type === 'exit' && m.code === -9) evicted.add(m.sessionId)
  }
  figure('sessions evicted', evicted.size)
  check(evicted.size === EVICT, `${EVICT} sessions evicted`)
  check(childrenOf(pid).length === SESSIONS, `still ${SESSIONS} shells after the evictions`)

  // Every remaining shell told to exit.
  since = await backend.lastSeq()
  for (const id of [...ids, ...more]) {
    if (!evicted.has(id)) await send({ type: 'input', sessionId: id, data: b64('exit\n') })
  }
  const stop = Date.now() + 60000
  while (childrenOf(pid).length && Date.now() < stop) await sleep(200)
  const kids = childrenOf(pid)
  figure('shells left', kids.length)
  figure('zombies', kids.filter((k) => k.state === 'Z').length)
  figure('descriptors before the sessions/at the end', `${fdBase}/${fds(pid)}`)
  check(kids.length === 0, 'every shell ended and was collected')
  check(fds(pid) === fdBase, 'descriptors returned to where they were')
  figure('total session time', ((Date.now() - started) / 1000).toFixed(1), 's')
  bridge.proc.kill('SIGTERM')
}

async function soakOutput () {
  const bridge = await startBridge('output')
  const pid = bridge.proc.pid
  const since = await backend.lastSeq()
  const rssBase = rss(pid)
  await send(run('flood', `timeout ${OUTPUT_SEC} yes 'output for the soak, line after line'; true`,
    { timeoutMs: (OUTPUT_SEC + 60) * 1000 }))
  let peak = rssBase
  const stop = Date.now() + OUTPUT_SEC * 1000
  while (Date.now() < stop) {
    await sleep(2000)
    peak = Math.max(peak, rss(pid))
  }
  const done = await backend.wait('step_done', '"blockId":"flood"', since, 60000)
  check(done !== null, 'the flooding step ended')
  const frames = (await backend.control('GET', `/frames?since=${since}`)).body
  let bytes = 0
  for (const f of frames) {
    if (f.kind !== 'message' || f.dir !== 'in') continue
    const m = JSON.parse(f.text)
    if (m.type === 'output') bytes += Buffer.from(m.data, 'base64').length
  }
  figure('output seconds', OUTPUT_SEC)
  figure('RSS before the output', rssBase, 'KiB')
  figure('RSS peak during the output', peak, 'KiB')
  figure('output bytes sent', bytes)
  check(peak - rssBase < 1024, 'RSS within 1 MiB during the output')
  check(bytes < 24000, 'output within the 20000-byte budget and its notices')
  bridge.proc.kill('SIGTERM')
}

async function soakInputs () {
  const bridge = await startBridge('inputs')
  const pid = bridge.proc.pid
  let since = await backend.lastSeq()
  await send(run('first', 'read line'))
  const started = await backend.wait('run_started', '"blockId":"first"', since)
  const id = JSON.parse(started.text).sessionId
  await backend.wait('step_awaiting_input', id, since, 10000)
  await send({ type: 'input', sessionId: id, data: b64('x\n') })
  await backend.wait('step_done', id, since)
  const fdBase = fds(pid)
  const rssBase = rss(pid)
  const t0 = Date.now()
  for (let i = 0; i < INPUTS; i++) {
    since = await backend.lastSeq()
    await send(run(`r${i}`, 'read line; echo "got $line"', { sessionId: id }))
    await send({ type: 'input', sessionId: id, data: b64(`answer ${i}\n`), requestId: `q${i}` })
    const done = await backend.wait('step_done', `"blockId":"r${i}"`, since)
    if (!done) throw new Error(`step ${i} did not end`)
    if ((i + 1) % 500 === 0) console.log(`  ${i + 1} inputs, ${fds(pid)} descriptors, RSS ${rss(pid)} KiB`)
  }
  figure('inputs answered by the resumed session', INPUTS)
  figure('input time', ((Date.now() - t0) / 1000).toFixed(1), 's')
  figure('descriptors before/after inputs', `${fdBase}/${fds(pid)}`)
  figure('RSS before/after inputs', `${rssBase}/${rss(pid)}`, 'KiB')
  check(fds(pid) === fdBase, 'descriptors unchanged')
  check(rss(pid) - rssBase < 512, 'RSS within 512 KiB')
  bridge.proc.kill('SIGTERM')
}

async function main () {
  backend = await devbackend.startBackend({ stateDir: path.join(scratch, 'state'), children })
  const parts = { reconnects: soakReconnects, sessions: soakSessions, output: soakOutput, inputs: soakInputs }
  for (const [name, fn] of Object.entries(parts)) {
    if (ONLY && ONLY !== name) continue
    console.log(`== ${name} ==`)
    await fn()
  }
  console.log(JSON.stringify(summary))
  process.exit(failed ? 1 : 0)
}

main().catch((err) => {
  console.log(`error: ${err.message}`)
  process.exit(1)
})
