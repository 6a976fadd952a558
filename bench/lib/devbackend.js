'use strict'
// What the benchmark and soak drivers share: a scratch directory and the
// children of a run, stopped when it ends; the dev backend started on free
// loopback ports, with its control API; a bridge enrolled with a token into a
// HOME of its own and waited for until it has authenticated; and small
// helpers for child processes' output.

const { spawn } = require('child_process')
const fs = require('fs')
const http = require('http')
const os = require('os')
const path = require('path')

const SERVER = path.resolve(__dirname, '..', '..', 'tools', 'dev-backend', 'server.js')
// How long a backend or a bridge may take to come up.
const START_MS = 15000

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64')

// A scratch directory for the run (named after `prefix`) and the list its
// children go into: each child still running is sent SIGTERM and the
// directory removed when this process exits, also on SIGINT or SIGTERM.
function scratchRun (prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix))
  const children = []
  process.on('exit', () => {
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) {
        try { process.kill(c.pid, 'SIGTERM') } catch {}
      }
    }
    try { fs.rmSync(dir, { recursive: true, force: true }) } catch {}
  })
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130))
  return { dir, children }
}

// One request to the control API on 127.0.0.1:port, `body` sent as JSON;
// resolves with the status and the reply's body, parsed when it is JSON.
function control (port, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body))
    const req = http.request({
      host: '127.0.0.1',
      port,
      method,
      path: urlPath,
      agent: false,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}
    }, (res) => {
      const parts = []
      res.on('data', (c) => parts.push(c))
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8')
        try {
          resolve({ status: res.statusCode, body: JSON.parse(text) })
        } catch {
          resolve({ status: res.statusCode, body: text })
        }
      })
    })
    req.on('error', reject)
    if (data) req.write(data)
    req.end()
  })
}

// Reads lines of a child's stream as they come.
function lines (stream, onLine) {
  let rest = ''
  stream.setEncoding('utf8')
  stream.on('data', (chunk) => {
    rest += chunk
    let at
    while ((at = rest.indexOf('\n')) >= 0) {
      onLine(rest.slice(0, at))
      rest = rest.slice(at + 1)
    }
  })
}

// A started dev backend: its process and ports, and its control API.
class Backend {
  constructor (proc, rpcPort, bridgePort, controlPort) {
    Object.assign(this, { proc, rpcPort, bridgePort, controlPort })
  }

  control (method, urlPath, body) {
    return control(this.controlPort, method, urlPath, body)
  }

  // The newest open connection a bridge has authenticated on, or 0.
  async connection () {
    const list = (await this.control('GET', '/connections')).body
    const c = list.filter((x) => x.authenticated && !x.ended).pop()
    return c ? c.id : 0
  }

  // The number of the last frame recorded, 0 before the first.
  async lastSeq () {
    const log = (await this.control('GET', '/log')).body
    const text = typeof log === 'string' ? log.trimEnd() : ''
    const last = text.slice(text.lastIndexOf('\n') + 1)
    return last ? parseInt(last, 10) : 0
  }

  // With --count-output: the output events of each block so far,
  // { blocks: { blockId: { events, bytes } }, malformed }.
  async outputCounts () {
    const r = await this.control('GET', '/output-counts')
    if (r.status !== 200) throw new Error(`output counts: ${JSON.stringify(r.body)}`)
    return r.body
  }

  // The first message from the bridge of `type` after frame `since` whose
  // text holds `has` ({ seq, conn, ms, text }), as soon as it arrives; null
  // when none has after `ms`.
  async wait (type, has, since, ms = 10000) {
    const r = await this.control('GET', `/wait?since=${since}&type=${type}` +
      `&has=${encodeURIComponent(has)}&timeoutMs=${ms}`)
    return r.status === 200 ? r.body : null
  }
}

// Starts the dev backend with `stateDir`, auto-approving, on ports the system
// chooses (with `countOutput`, counting the bridge's output events instead of
// recording them); the process goes into `children`. `onStderr` gets its standard
// error line by line (ignored without it); with `onExit` its end is reported
// there, and an end before both start lines fails the start. Resolves with a
// Backend once it has named its ports.
async function startBackend ({ stateDir, children, onStderr, onExit, countOutput = false }) {
  const proc = spawn(process.execPath, [SERVER, '--state-dir', stateDir, '--rpc-port', '0',
    '--http-port', '0', '--bridge-port', '0', '--control-port', '0', '--auto-approve',
    ...(countOutput ? ['--count-output'] : [])],
  { stdio: ['ignore', 'pipe', onStderr ? 'pipe' : 'ignore'] })
  children.push(proc)
  if (onStderr) lines(proc.stderr, onStderr)
  const got = []
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dev backend did not start')), START_MS)
    lines(proc.stdout, (line) => {
      got.push(JSON.parse(line))
      if (got.length === 2) { clearTimeout(timer); resolve() }
    })
    if (onExit) {
      proc.on('exit', (code, sig) => {
        onExit(code, sig)
        reject(new Error('dev backend exited'))
      })
    }
  })
  return new Backend(proc, got[0].rpcPort, got[1].bridgePort, got[1].controlPort)
}

// Enrols the program at `program` with a fresh token from `backend` into the
// scratch HOME `home` (made here, with its own TMPDIR): `login --token`, which
// goes on into the bridge. Nothing of the caller's bridge settings reaches it;
// `env` adds to its environment, and with `softFiles` it starts under that
// soft open-file limit. `onLine` gets every line of its standard error.
// Resolves once it has authenticated with { proc, conn, authentications }:
// the connection it authenticated on, and how many times it has so far
// (counted on).
async function enrolBridge ({ program, backend, home, children, env = {}, softFiles = 0, onLine }) {
  const token = (await backend.control('POST', '/enrolment-token', {})).body.token
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true, mode: 0o700 })
  const e = { ...process.env }
  for (const k of ['NOISE_BACKEND_HOST', 'BRIDGE_DEBUG_WIRE', 'BRIDGE_MAX_SESSIONS']) delete e[k]
  Object.assign(e, {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    TMPDIR: path.join(home, 'tmp'),
    BRIDGE_PORT: String(backend.bridgePort),
    NOISE_BACKEND_PORT: String(backend.rpcPort)
  }, env)
  const argv = ['login', '--token', token, '--host', '127.0.0.1', '--port', String(backend.rpcPort)]
  const stdio = ['ignore', 'ignore', 'pipe']
  const proc = softFiles
    ? spawn('/bin/sh', ['-c', `ulimit -Sn ${softFiles} && exec "$0" "$@"`, program, ...argv], { env: e, stdio })
    : spawn(program, argv, { env: e, stdio })
  children.push(proc)
  const bridge = { proc, conn: 0, authentications: 0 }
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('bridge did not authenticate')), START_MS)
    lines(proc.stderr, (line) => {
      if (onLine) onLine(line)
      if (!line.includes('Authenticated')) return
      if (++bridge.authentications === 1) { clearTimeout(timer); resolve() }
    })
    proc.on('exit', () => reject(new Error('bridge exited')))
  })
  bridge.conn = await backend.connection()
  return bridge
}

module.exports = { SERVER, sleep, b64, scratchRun, control, lines, startBackend, enrolBridge }
