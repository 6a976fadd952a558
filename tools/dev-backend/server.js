#!/usr/bin/env node
'use strict'
// The local stand-in for the service's backend. Listens on 127.0.0.1 only.
//
//   node server.js [--state-dir DIR] [--rpc-port N] [--http-port N]
//                  [--auto-approve] [--code-ttl SECONDS]
//                  [--bridge-port N] [--control-port N] [--count-output]
//
// Port 0 lets the system choose. Once listening it prints one JSON line on
// standard output: {"rpcPort":N,"httpPort":N,"publicKey":"<64 hex digits>"},
// then a second one for the bridge endpoint and its control API (bridge.js):
// {"bridgePort":N,"controlPort":N}.

const path = require('path')
const { State } = require('./state')
const { startRpc } = require('./rpc')
const { startApproval } = require('./approval')
const { startBridge } = require('./bridge')

const DEFAULTS = {
  stateDir: path.join(__dirname, '.state'),
  rpcPort: 14100,
  httpPort: 14180,
  autoApprove: false,
  codeTtlSec: 600,
  bridgePort: 4000,
  controlPort: 4080,
  countOutput: false
}

const USAGE = 'usage: node server.js [--state-dir DIR] [--rpc-port N] [--http-port N] ' +
  '[--auto-approve] [--code-ttl SECONDS] [--bridge-port N] [--control-port N] [--count-output]\n'

const HELP = USAGE + '\n' +
  'The local stand-in for the backend, on 127.0.0.1 only (port 0: the system chooses).\n' +
  '  --state-dir DIR      devices, tokens and the static key (default: .state here)\n' +
  '  --rpc-port N         Noise-TCP RPC port for the account commands (default 14100)\n' +
  '  --http-port N        approval page for device codes (default 14180)\n' +
  '  --auto-approve       approve every device code at once\n' +
  '  --code-ttl SECONDS   how long a device code lives (default 600)\n' +
  '  --bridge-port N      WebSocket bridge endpoint (default 4000)\n' +
  '  --control-port N     control API the tests drive the bridge with (default 4080)\n' +
  '  --count-output       count the bridge\'s output events instead of recording them\n' +
  '  -h, --help           this text\n'

function usage (message) {
  process.stderr.write(`dev-backend: ${message}\n` + USAGE)
  process.exit(2)
}

function parseArgs (argv) {
  const opts = { ...DEFAULTS }
  const number = (flag, value) => {
    const n = Number(value)
    if (!Number.isInteger(n) || n < 0 || n > 65535) usage(`${flag} needs a number from 0 to 65535`)
    return n
  }
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    const value = () => {
      if (i + 1 >= argv.length) usage(`${flag} needs a value`)
      return argv[++i]
    }
    switch (flag) {
      case '-h':
      case '--help':
        process.stdout.write(HELP)
        process.exit(0)
        break
      case '--state-dir': opts.stateDir = path.resolve(value()); break
      case '--rpc-port': opts.rpcPort = number(flag, value()); break
      case '--http-port': opts.httpPort = number(flag, value()); break
      case '--auto-approve': opts.autoApprove = true; break
      case '--code-ttl': opts.codeTtlSec = number(flag, value()); break
      case '--bridge-port': opts.bridgePort = number(flag, value()); break
      case '--control-port': opts.controlPort = number(flag, value()); break
      case '--count-output': opts.countOutput = true; break
      default: usage(`unknown option ${flag}`)
    }
  }
  return opts
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const state = new State(opts.stateDir, opts)
  const approval = await startApproval(state, opts.httpPort)
  const httpPort = approval.address().port
  state.approvalBase = `http://127.0.0.1:${httpPort}`
  const rpc = await startRpc(state, opts.rpcPort)
  const rpcPort = rpc.address().port
  const bridge = await startBridge(state, opts.bridgePort, opts.controlPort, opts.countOutput)

  process.stdout.write(JSON.stringify({ rpcPort, httpPort, publicKey: state.publicKeyHex() }) + '\n')
  process.stdout.write(JSON.stringify({ bridgePort: bridge.port, controlPort: bridge.controlPort }) + '\n')
  process.stderr.write(`dev-backend: RPC on 127.0.0.1:${rpcPort}, approval page on ` +
    `http://127.0.0.1:${httpPort}/, static key ${state.publicKeyHex()}, state in ${opts.stateDir}` +
    (opts.autoApprove ? ', approving every device code' : '') +
    (opts.countOutput ? ', counting output events without recording them' : '') + '\n')
  process.stderr.write(`dev-backend: bridge on ws://127.0.0.1:${bridge.port}/ws/v2/bridge, ` +
    `control API on http://127.0.0.1:${bridge.controlPort}/\n`)

  const stop = () => {
    rpc.close()
    bridge.stop()
    approval.close()
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

main().catch((err) => {
  process.stderr.write(`dev-backend: ${err.message}\n`)
  process.exit(1)
})
