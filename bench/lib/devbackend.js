'use strict'
// What the benchmark drivers share: the dev backend started on free loopback
// ports, its control API, and small helpers for child processes' output.

const { spawn } = require('child_process')
const http = require('http')
const path = require('path')

const SERVER = path.resolve(__dirname, '..', '..', 'tools', 'dev-backend', 'server.js')

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64')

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

// Starts the dev backend with `stateDir`, auto-approving, on ports the system
// chooses; the process goes into `children`. `onStderr` gets its standard
// error line by line (ignored without it); with `onExit` its end is reported
// there, and an end before both start lines fails the start. Resolves once it
// has named its ports.
async function startBackend ({ stateDir, children, onStderr, onExit }) {
  const proc = spawn(process.execPath, [SERVER, '--state-dir', stateDir, '--rpc-port', '0',
    '--http-port', '0', '--bridge-port', '0', '--control-port', '0', '--auto-approve'],
  { stdio: ['ignore', 'pipe', onStderr ? 'pipe' : 'ignore'] })
  children.push(proc)
  if (onStderr) lines(proc.stderr, onStderr)
  const got = []
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dev backend did not start')), 15000)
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
  return { proc, rpcPort: got[0].rpcPort, bridgePort: got[1].bridgePort, controlPort: got[1].controlPort }
}

module.exports = { SERVER, sleep, b64, control, lines, startBackend }
