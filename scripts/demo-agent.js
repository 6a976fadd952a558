'use strict'
// The agent's side of scripts/demo.sh: starts the dev backend on free loopback
// ports, logs a bridge in with a scratch HOME (the device code is approved by
// the dev backend, the browser opener is a stand-in), then drives the bridge
// through the dev backend's control API the way the service's agent would and
// shows, step by step, what comes back. Everything is stopped at the end.
//
//   node scripts/demo-agent.js path/to/quillmote-bridge

const { spawn } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { sleep, b64, control, lines, startBackend } = require('../bench/lib/devbackend')

const program = process.argv[2]
const started = Date.now()
const children = []
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmote-demo-'))
let controlPort = 0
let bridge = null
const bridgeLines = [] // everything the bridge wrote on standard error

const bold = (text) => (process.env.NO_COLOR ? text : `\x1b[1m${text}\x1b[0m`)
const dim = (text) => (process.env.NO_COLOR ? text : `\x1b[2m${text}\x1b[0m`)
const clock = () => `+${((Date.now() - started) / 1000).toFixed(2)}s`.padStart(8)

let stepNumber = 0
function step (title, what) {
  stepNumber += 1
  console.log(`\n${bold(`${stepNumber}. ${title}`)}`)
  if (what) console.log(dim(`   ${what}`))
}
// A line of what the agent sent or received.
const say = (text) => console.log(`${clock()}  ${text}`)
// The bridge's own lines, shown as they come, as its operator would see them.
function bridgeSaid (line) {
  bridgeLines.push(line)
  console.log(dim(`${clock()}  bridge │ ${line}`))
}

async function api (method, urlPath, body) {
  const r = await control(controlPort, method, urlPath, body)
  if (r.status !== 200) throw new Error(`${method} ${urlPath}: ${r.status} ${JSON.stringify(r.body)}`)
  return r.body
}

// The sequence number of the last recorded frame: later messages are new.
async function lastSeq () {
  const frames = await api('GET', '/frames')
  return frames.length ? frames[frames.length - 1].seq : 0
}

// Sends `message` and calls `onMessage` with every message the bridge sends
// after it until `onMessage` returns true; fails after `ms`.
async function exchange (message, onMessage, ms = 15000) {
  let since = await lastSeq()
  await api('POST', '/send', { message })
  for (const stop = Date.now() + ms; Date.now() < stop;) {
    for (const f of await api('GET', `/frames?since=${since}`)) {
      since = f.seq
      if (f.dir !== 'in' || f.kind !== 'message') continue
      if (await onMessage(JSON.parse(f.text))) return
    }
    await sleep(20)
  }
  throw new Error(`no answer to ${message.type} within ${ms / 1000} s`)
}

// Runs `command` as one step and shows its events: output chunks as they
// arrive, a wait for input (answered with `answer`), and the exit code.
async function run (command, { sessionId, answer } = {}) {
  const blockId = `demo-${stepNumber}`
  say(`→ run ${JSON.stringify(command)}${sessionId ? ` in session ${sessionId.slice(0, 8)}…` : ''}`)
  const message = { type: 'run', blockId, cmdB64: b64(command) }
  if (sessionId) message.sessionId = sessionId
  let session = sessionId
  let done = null
  // Output arrives in chunks as the terminal is read; it is shown a line at a
  // time, each when its end has arrived.
  let partial = ''
  const flush = () => {
    if (partial) say(`← output       ${partial}`)
    partial = ''
  }
  await exchange(message, async (m) => {
    if (m.blockId !== blockId && !(m.type === 'output' && m.sessionId === session)) return false
    switch (m.type) {
      case 'run_started':
        session = m.sessionId
        say(`← run_started  session ${m.sessionId.slice(0, 8)}… (${m.created ? 'new' : 'resumed'}), shell pid ${m.shellPid}`)
        return false
      case 'output': {
        const got = (partial + Buffer.from(m.data, 'base64').toString('utf8')).split(/\r?\n/)
        partial = got.pop()
        for (const line of got) say(`← output       ${line}`)
        return false
      }
      case 'step_awaiting_input':
        flush()
        say('← step_awaiting_input: the command waits for an answer on its terminal')
        say(`→ input ${JSON.stringify(answer)}`)
        await api('POST', '/send', { message: { type: 'input', sessionId: m.sessionId, data: b64(answer) } })
        return false
      case 'step_done':
        flush()
        done = m
        say(`← step_done    exit code ${m.exitCode}${m.timedOut ? ' (timed out)' : ''}`)
        return true
      case 'error':
        throw new Error(`refused: ${m.code}: ${m.message}`)
      default:
        return false
    }
  })
  return { sessionId: session, done }
}

// Calls one of the agent's functions on the device and returns its result.
async function call (functionName, args) {
  const requestId = `demo-${stepNumber}`
  say(`→ FUNCTION_CALL_REQUEST_AGENT ${functionName}`)
  let payload = null
  await exchange({ type: 'FUNCTION_CALL_REQUEST_AGENT', payload: { requestId, functionName, args } }, (m) => {
    if (m.type !== 'FUNCTION_CALL_RESULT_AGENT' || m.payload.requestId !== requestId) return false
    payload = m.payload
    return true
  }, 30000)
  if (!payload.success) throw new Error(`${functionName} failed: ${payload.error}`)
  return payload.result
}

// Waits until the bridge has written a line holding `text`.
async function bridgeSays (text, ms) {
  for (const stop = Date.now() + ms; Date.now() < stop; await sleep(20)) {
    if (bridgeLines.some((l) => l.includes(text))) return
  }
  throw new Error(`the bridge did not say "${text}" within ${ms / 1000} s`)
}

async function main () {
  step('The dev backend', 'the local stand-in for the service, on 127.0.0.1 and ports the system picks')
  const backend = await startBackend({ stateDir: path.join(work, 'state'), children })
  controlPort = backend.controlPort
  say(`RPC port ${backend.rpcPort}, bridge port ${backend.bridgePort}, control API port ${backend.controlPort}`)

  step('Log in and connect', 'device-code login in a scratch HOME; the dev backend approves the code itself')
  const home = path.join(work, 'home')
  const tmp = path.join(work, 'tmp')
  const bin = path.join(work, 'bin')
  for (const dir of [home, tmp, bin]) fs.mkdirSync(dir, { recursive: true })
  // login opens the approval address in a browser through xdg-open: here a
  // stand-in that does nothing, since the dev backend approves by itself.
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 })
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), TMPDIR: tmp }
  for (const name of ['NOISE_BACKEND_HOST', 'NOISE_BACKEND_PORT', 'BRIDGE_DEBUG_WIRE', 'BRIDGE_MAX_SESSIONS']) delete env[name]
  env.PATH = `${bin}:${process.env.PATH}`
  env.BRIDGE_PORT = String(backend.bridgePort)
  const args = ['login', '--device-name', 'demo', '--host', '127.0.0.1', '--port', String(backend.rpcPort)]
  say(`$ BRIDGE_PORT=${backend.bridgePort} quillmote-bridge ${args.join(' ')}`)
  bridge = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] })
  children.push(bridge)
  lines(bridge.stderr, bridgeSaid)
  bridge.on('exit', (code, signal) => bridgeSaid(`(ended: ${signal || code})`))
  await bridgeSays('Authenticated', 30000)

  step('Streaming output', 'five lines, 0.4 s apart: each arrives as the command prints it')
  await run('for i in 1 2 3 4 5; do echo "line $i of 5"; sleep 0.4; done')

  step('An exit code', 'standard error comes through the terminal too; the status is the command\'s own')
  await run('echo "looking for /no/such/dir"; ls /no/such/dir')

  step('A command that asks a question', 'the bridge notices that it waits for input; the agent answers')
  const asked = await run('printf "What is your name? "; read -r name; echo "Hello, $name!"', { answer: 'Ada\n' })
  const sessionId = asked.sessionId
  say(dim('(a session that waited for input stays open for later steps)'))

  step('A file written by the agent', 'write_file_b64 into $TMPDIR/quillmote, where sessions start, then shown there')
  const file = path.join(tmp, 'quillmote', 'notes.txt')
  const text = 'Written by the agent through the bridge.\nSecond line.\n'
  const written = await call('write_file_b64', { path: file, dataB64: b64(text) })
  say(`← result ${JSON.stringify(written)}`)
  await run('ls -l notes.txt; cat notes.txt', { sessionId })

  step('The tool probe', 'scan_tools runs each tool\'s version and sign-in commands through the shell')
  const catalogue = [
    ['node', 'node --version', ''],
    ['npm', 'npm --version', ''],
    ['git', 'git --version', 'git config --get user.email'],
    ['gh', 'gh --version', 'gh auth status'],
    ['no-such-tool', 'no-such-tool --version', '']
  ].map(([name, version, auth]) => `${name}\t${b64(version)}\t${auth ? b64(auth) : ''}`).join('\n')
  const tools = await call('scan_tools', { entries: catalogue })
  for (const [name, r] of Object.entries(tools)) {
    const signed = r.authenticated === undefined ? '' : r.authenticated ? ', signed in' : ', not signed in'
    // (git counts as signed in here when it has a user.email)
    say(`← ${name.padEnd(13)} ${r.installed ? `installed${r.version ? ` (${r.version})` : ''}${signed}` : 'not installed'}`)
  }

  step('A dropped connection', 'the backend cuts the TCP connection; the bridge reconnects and the session lives on')
  const authenticated = () => bridgeLines.filter((l) => l.includes('Authenticated')).length
  const before = authenticated()
  say('→ POST /drop (the connection is cut without a close)')
  await api('POST', '/drop', {})
  for (const stop = Date.now() + 20000; authenticated() === before;) {
    if (Date.now() > stop) throw new Error('the bridge did not reconnect')
    await sleep(20)
  }
  await run('echo "still here, $name, in $(pwd)"', { sessionId })

  console.log(`\n${bold('Done')} in ${((Date.now() - started) / 1000).toFixed(1)} s: stopping the bridge and the dev backend.`)
}

function stop () {
  for (const child of children.reverse()) {
    child.removeAllListeners('exit')
    if (child.exitCode === null) child.kill('SIGTERM')
  }
  fs.rmSync(work, { recursive: true, force: true })
}

process.on('SIGINT', () => { stop(); process.exit(130) })
process.on('SIGTERM', () => { stop(); process.exit(143) })
main().then(stop, (err) => {
  console.error(`demo: ${err.message}`)
  stop()
  process.exit(1)
})
