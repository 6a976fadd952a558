'use strict'
// The Noise RPC port: TCP frames of a 4-byte big-endian length and a body; the
// first frame is Noise NX message 1, answered by message 2 with an empty
// payload; every later frame is one encrypted JSON request, answered by one
// encrypted JSON response.

const net = require('net')
const nx = require('./noise_nx')
const { DEV_USER } = require('./state')

const MAX_FRAME = 1024 * 1024
const MAX_TTL_SEC = 24 * 60 * 60
const EMPTY = Buffer.alloc(0)

function frame (body) {
  const head = Buffer.alloc(4)
  head.writeUInt32BE(body.length)
  return Buffer.concat([head, body])
}

function userJson () {
  return { id: DEV_USER.id, email: DEV_USER.email, name: DEV_USER.name }
}

function deviceJson (device) {
  return { id: device.id, secret: device.secret, name: device.name }
}

function handle (state, request) {
  const p = request && typeof request.payload === 'object' && request.payload ? request.payload : {}
  const id = request && request.id
  const scripted = state.takeReply(request && request.type)
  if (scripted !== null) return typeof scripted === 'string' ? scripted : { id, ...scripted }
  switch (request && request.type) {
    case 'cli.login.init': {
      const { code, url } = state.newDeviceCode(p.deviceName, p.identity)
      return { id, ok: true, code, url, expiresIn: String(state.codeTtlSec) }
    }
    case 'cli.login.poll': {
      const entry = state.codes.get(p.code)
      if (!entry) return { id, ok: false, message: 'unknown device code' }
      if (entry.expiresAt <= Date.now()) {
        state.codes.delete(p.code)
        return { id, ok: true, status: 'expired' }
      }
      if (!entry.approved) return { id, ok: true, status: 'pending' }
      state.codes.delete(p.code)
      const device = state.newDevice(entry.deviceName, entry.identity, false)
      return { id, ok: true, status: 'complete', device: deviceJson(device), user: userJson() }
    }
    case 'cli.enroll.mint': {
      const device = state.authenticate(p.deviceId, p.secret)
      if (!device) return { id, ok: false, message: 'unknown device or wrong secret' }
      const ttl = p.ttlSec
      if (!Number.isInteger(ttl) || ttl < 1 || ttl > MAX_TTL_SEC) {
        return { id, ok: false, message: `ttlSec must be between 1 and ${MAX_TTL_SEC}` }
      }
      return { id, ok: true, token: state.mintToken(device, ttl), expiresIn: String(ttl) }
    }
    case 'cli.enroll.redeem': {
      const outcome = state.redeemToken(p.token)
      if (outcome === 'unknown') return { id, ok: false, message: 'unknown enrolment token' }
      if (outcome === 'used') return { id, ok: false, message: 'enrolment token already used' }
      if (outcome === 'expired') return { id, ok: false, message: 'enrolment token expired' }
      const device = state.newDevice(p.deviceName, p.identity, true)
      return { id, ok: true, device: deviceJson(device), user: userJson(), apiToken: device.apiToken }
    }
    default:
      return { id, ok: false, message: 'unknown request type' }
  }
}

// One connection: collects frames and runs the handshake, then the requests.
function serve (state, socket) {
  let pending = EMPTY
  let channel = null

  const fail = () => socket.destroy()

  const onFrame = (body) => {
    if (!channel) {
      const answer = nx.respond(state.staticKey, body)
      channel = answer.channel
      socket.write(frame(answer.message2))
      return
    }
    const plain = channel.open(body)
    let request = null
    try {
      request = JSON.parse(plain.toString('utf8'))
    } catch {
      request = null
    }
    state.record(request)
    const answer = handle(state, request)
    const reply = Buffer.from(typeof answer === 'string' ? answer : JSON.stringify(answer), 'utf8')
    socket.write(frame(channel.seal(reply)))
  }

  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk])
    try {
      while (pending.length >= 4) {
        const length = pending.readUInt32BE(0)
        if (length < 1 || length > MAX_FRAME) return fail()
        if (pending.length < 4 + length) break
        const body = pending.subarray(4, 4 + length)
        pending = pending.subarray(4 + length)
        onFrame(Buffer.from(body))
      }
    } catch (err) {
      // A bad handshake or a frame that fails authentication ends the connection.
      fail()
    }
  })
  socket.on('error', () => {})
}

function startRpc (state, port) {
  const server = net.createServer((socket) => serve(state, socket))
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', () => resolve(server))
  })
}

module.exports = { startRpc }
