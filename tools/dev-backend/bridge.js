'use strict'
// The bridge endpoint: an HTTP server that upgrades "/ws/v2/bridge" to a
// WebSocket. Each binary frame carries one Noise message: the first one is NX
// message 1, answered with message 2 under the same static key as the RPC
// port; every later one is an encrypted JSON message. The first message must
// be "auth" with the id and secret of a known device, else the connection is
// closed with code 4401. The next is the bridge's "identity".
//
// Beside it, a control API (HTTP + JSON, 127.0.0.1 only) for tests and demos:
//
//   GET  /connections              every connection so far, newest last
//   GET  /frames?since=N           frames recorded after sequence number N
//   GET  /log?since=N[&has=TEXT]   the same as text, one frame a line:
//                                  "seq conn dir kind ms text" (text as received);
//                                  with `has` only the frames whose text holds TEXT
//   GET  /output-counts            with --count-output: the output events of each
//                                  block so far {blocks: {blockId: {events, bytes}},
//                                  malformed} (bytes decoded; "" for output
//                                  outside a step)
//   GET  /wait?since=N&type=T[&has=TEXT][&timeoutMs=M]
//                                  the first message from the bridge after N whose
//                                  "type" is T (and whose text holds TEXT), waiting
//                                  up to M ms (5000): 200 {seq, conn, ms, text} or 408
//   POST /send        {conn?, message}       message: object (sent as JSON) or
//                                            string (sent byte for byte, "" = empty)
//   POST /send        {conn?, messages}      every one of the list, back to back
//   POST /pause       {conn?, ms}            stop reading from the bridge's socket
//                                            for `ms` ms (what it sends meanwhile
//                                            waits in the system's buffers), as a
//                                            slow backend does; 0 reads again now
//   POST /subagent-token {conn?, token}
//   POST /close       {conn?, code, reason}  WebSocket CLOSE with that code and reason
//   POST /drop        {conn?}                cut the TCP connection without a CLOSE
//   POST /refuse      {mode}                 new connections: "none" (served),
//                                            "http" (upgrade answered 503), "tcp" (cut)
//   POST /fault       {mode, conn?, count?, bytes?}
//                         faults of a broken or hostile backend. On the open
//                         connection `conn`:
//                           "close-mid-frame"  half a binary frame, then a TCP FIN
//                           "bad-transport"    a binary frame of `bytes` (64)
//                                              random bytes where a message goes
//                           "replay"           the last frame sent, sent again
//                           "oversize-frame"   a frame declaring 70000 bytes,
//                                              and all of them
//                           "deflated-frame"   a message compressed (RSV1 set)
//                                              without the extension agreed
//                         On the next `count` (1) new connections:
//                           "garbage-message2" `bytes` (96) random bytes answer
//                                              message 1
//                           "hold-upgrade"     the upgrade request read, never answered
//                           "http-200"         upgrade answered "HTTP/1.1 200 OK"
//                           "silent-tcp"       accepted, never read, never answered
//                           "none"             clears the faults still pending
//   POST /enrolment-token {ttlSec?}          mint a token for `login --token`
//   POST /forget-device {deviceId}           its credentials stop working (4401)
//   POST /rpc-reply {type, reply, count?}    the next `count` (1) RPC requests of
//                                            that type get `reply` instead of
//                                            their answer: an object (its "id"
//                                            the request's) or a string (sent
//                                            byte for byte), a hostile backend
//
// `conn` defaults to the newest open connection. Frames are kept in memory
// only, auth secrets included, so tests can compare texts byte for byte; the
// control port is reachable from this machine only. With --count-output the
// bridge's output events are decrypted and counted but not recorded, so that
// a benchmark streaming gigabytes through it measures the bridge, not this.

const http = require('http')
const net = require('net')
const { WebSocketServer } = require('ws')
const nx = require('./noise_nx')

const BRIDGE_PATH = '/ws/v2/bridge'
// How every output event of the bridge begins (its members come in a fixed order).
const OUTPUT_PREFIX = '{"type":"output",'
const OUTPUT_PREFIX_BYTES = Buffer.from(OUTPUT_PREFIX)
const BLOCK_MEMBER = Buffer.from('"blockId":"')
const DATA_MEMBER = Buffer.from('"data":"')
const QUOTE = 0x22
const PAD = 0x3d
const CLOSE_BAD_CREDENTIALS = 4401
const MAX_CONTROL_BODY = 1024 * 1024
const DEFAULT_TOKEN_TTL_SEC = 600
const DEFAULT_WAIT_MS = 5000
const MAX_WAIT_MS = 60000
// The largest frame the bridge can receive: a 65536-byte plaintext and its tag.
const MAX_FRAME = 65536 + nx.MACLEN

// Whether message 1 of `conn` has been answered (with garbage or not).
const shaken = (conn) => conn.channel !== null || conn.garbled

class Bridge {
  constructor (state, countOutput) {
    this.state = state
    // With countOutput, per blockId: { events, bytes }.
    this.countOutput = countOutput
    this.outputCounts = new Map()
    this.malformedOutput = 0
    this.connections = []
    this.frames = []
    this.refuse = 'none'
    this.nextId = 1
    this.waiters = new Set()
    // Faults for the next new connections: [{mode, bytes}], first one next.
    this.faults = []
    // Sockets held open by hold-upgrade and silent-tcp, cut when the server stops.
    this.held = new Set()
  }

  // The fault the next new connection gets, or null.
  nextFault () {
    return this.faults.length ? this.faults.shift() : null
  }

  hold (socket, mode) {
    this.record({ id: 0 }, 'out', 'fault', mode)
    this.held.add(socket)
    socket.on('close', () => this.held.delete(socket))
    socket.on('error', () => {})
  }

  record (conn, dir, kind, text) {
    const entry = { seq: this.frames.length + 1, conn: conn.id, dir, kind, ms: performance.now() }
    if (text !== undefined) entry.text = text
    this.frames.push(entry)
    for (const wake of this.waiters) wake()
  }

  // The "type" of a message from the bridge, read once per frame; null for
  // anything else.
  typeOf (f) {
    if (f.dir !== 'in' || f.kind !== 'message') return null
    if (f.type === undefined) {
      f.type = null
      try {
        const msg = JSON.parse(f.text)
        if (msg && typeof msg.type === 'string') f.type = msg.type
      } catch {}
    }
    return f.type
  }

  // The first message from the bridge at or after frame index `from` (a
  // frame's index is its seq - 1) of type `type` whose text holds `has`, and
  // the index to go on from.
  match (from, type, has) {
    for (let i = from; i < this.frames.length; i++) {
      const f = this.frames[i]
      if (this.typeOf(f) === type && (!has || f.text.includes(has))) return { f, next: i + 1 }
    }
    return { f: null, next: this.frames.length }
  }

  // Resolves to the first such message after `since` as soon as there is
  // one, or to null after `ms`. Each frame is looked at once.
  wait (since, type, has, ms) {
    let next = Math.max(since, 0)
    return new Promise((resolve) => {
      const check = () => {
        const found = this.match(next, type, has)
        next = found.next
        if (!found.f && !timer.expired) return
        this.waiters.delete(check)
        clearTimeout(timer.id)
        resolve(found.f)
      }
      const timer = { expired: false, id: null }
      timer.id = setTimeout(() => { timer.expired = true; check() }, ms)
      this.waiters.add(check)
      check()
    })
  }

  find (id) {
    if (id !== undefined) return this.connections.find((c) => c.id === Number(id)) || null
    for (let i = this.connections.length - 1; i >= 0; i--) {
      if (!this.connections[i].ended) return this.connections[i]
    }
    return null
  }

  serve (socket, fault, raw) {
    const conn = {
      fault, // a fault of the handshake (garbage-message2), or null
      lastSealed: null, // the last frame sent, for replay
      id: this.nextId++,
      socket,
      raw, // the TCP socket under the WebSocket
      pauseTimer: null, // set while reading is paused
      channel: null, // the Noise transport once the handshake is done
      garbled: false, // message 2 was garbage: nothing more is decrypted or sent
      deviceId: null,
      authenticated: false,
      identity: null,
      ended: false,
      closeCode: null,
      closeReason: null
    }
    this.connections.push(conn)

    const fail = (why) => {
      this.record(conn, 'in', 'error', why)
      socket.terminate()
    }

    socket.on('message', (data, isBinary) => {
      if (!isBinary) return fail('text frame')
      const body = Buffer.isBuffer(data) ? data : Buffer.concat(data)
      if (!shaken(conn)) return this.handshake(conn, body, fail)
      if (body.length < nx.MACLEN) return fail('frame shorter than a tag')
      let plain = null
      try {
        if (conn.channel) plain = conn.channel.open(body)
      } catch {}
      if (!plain) return fail('decryption failed')
      if (this.countOutput && conn.authenticated && plain.length > OUTPUT_PREFIX_BYTES.length &&
          plain.compare(OUTPUT_PREFIX_BYTES, 0, OUTPUT_PREFIX_BYTES.length, 0,
            OUTPUT_PREFIX_BYTES.length) === 0) return this.count(plain)
      const text = plain.toString('utf8')
      this.record(conn, 'in', 'message', text)
      this.onMessage(conn, text)
    })
    socket.on('close', (code, reason) => {
      conn.ended = true
      if (conn.pauseTimer) clearTimeout(conn.pauseTimer)
      if (conn.closeCode === null) {
        conn.closeCode = code
        conn.closeReason = reason.toString('utf8')
      }
      this.record(conn, 'in', 'closed', `${code}`)
    })
    // The library answers pings itself; they are recorded for the tests.
    socket.on('ping', () => this.record(conn, 'in', 'ping'))
    socket.on('error', () => {})
  }

  // Counts one output event: its block, and its bytes from the length of its
  // Base64 text (read to the closing quote, not decoded).
  count (plain) {
    const string = (member) => {
      const at = plain.indexOf(member)
      if (at < 0) return null
      const from = at + member.length
      const to = plain.indexOf(QUOTE, from)
      return to < 0 ? null : { from, to }
    }
    const data = string(DATA_MEMBER)
    const length = data ? data.to - data.from : -1
    if (length < 0 || length % 4 !== 0) {
      this.malformedOutput++
      return
    }
    let pad = 0
    while (pad < 2 && pad < length && plain[data.to - 1 - pad] === PAD) pad++
    const block = string(BLOCK_MEMBER)
    const id = block ? plain.toString('utf8', block.from, block.to) : ''
    let c = this.outputCounts.get(id)
    if (!c) {
      c = { events: 0, bytes: 0 }
      this.outputCounts.set(id, c)
    }
    c.events++
    c.bytes += (length / 4) * 3 - pad
  }

  handshake (conn, body, fail) {
    if (conn.fault && conn.fault.mode === 'garbage-message2') {
      this.record(conn, 'out', 'fault', 'garbage-message2')
      conn.garbled = true
      conn.socket.send(require('crypto').randomBytes(conn.fault.bytes), { binary: true })
      return
    }
    let answer
    try {
      answer = nx.respond(this.state.staticKey, body)
    } catch {
      return fail('bad handshake message')
    }
    conn.channel = answer.channel
    this.record(conn, 'in', 'handshake')
    conn.socket.send(answer.message2, { binary: true })
  }

  onMessage (conn, text) {
    // Streamed output is only recorded: nothing here reads it, and parsing
    // every chunk would cost the backend more than the rest of its work.
    if (conn.authenticated && text.startsWith(OUTPUT_PREFIX)) return
    let msg = null
    try {
      msg = JSON.parse(text)
    } catch {
      msg = null
    }
    if (!conn.authenticated) {
      // The bridge sends its auth first; an empty message would be a second one.
      const device = msg && msg.type === 'auth' ? this.state.authenticate(msg.deviceId, msg.secret) : null
      if (!device) return this.close(conn, CLOSE_BAD_CREDENTIALS, 'invalid device credentials')
      conn.authenticated = true
      conn.deviceId = device.id
      return
    }
    if (msg && msg.type === 'identity') conn.identity = msg.data || null
  }

  // Encrypts and sends one message; `text` may be empty.
  sendText (conn, text) {
    const sealed = conn.channel.seal(Buffer.from(text, 'utf8'))
    this.record(conn, 'out', 'message', text)
    conn.lastSealed = sealed
    conn.socket.send(sealed, { binary: true })
  }

  // Stops reading the bridge's socket for `ms` (0: reads again at once). The
  // WebSocket library resumes a socket it paused itself once its own buffer
  // drains: while the pause lasts, such a resume is undone.
  pause (conn, ms) {
    const raw = conn.raw
    if (conn.pauseTimer) {
      clearTimeout(conn.pauseTimer)
      raw.removeListener('resume', conn.keepPaused)
      conn.pauseTimer = null
    }
    if (ms <= 0) {
      this.record(conn, 'out', 'resume')
      raw.resume()
      return
    }
    this.record(conn, 'out', 'pause', `${ms}`)
    conn.keepPaused = () => raw.pause()
    raw.on('resume', conn.keepPaused)
    raw.pause()
    conn.pauseTimer = setTimeout(() => this.pause(conn, 0), ms)
  }

  close (conn, code, reason) {
    conn.closeCode = code
    conn.closeReason = reason
    this.record(conn, 'out', 'close', `${code} ${reason}`)
    conn.socket.close(code, reason)
  }

  // A fault on an open connection; an error text when it cannot be applied.
  fault (conn, mode, bytes) {
    const crypto = require('crypto')
    const raw = conn.raw
    switch (mode) {
      case 'close-mid-frame': {
        // A binary frame of 100 bytes, cut after its header and 40 of them.
        const frame = Buffer.concat([Buffer.from([0x82, 100]), crypto.randomBytes(40)])
        this.record(conn, 'out', 'fault', mode)
        raw.end(frame)
        return null
      }
      case 'bad-transport':
        if (!shaken(conn)) return 'handshake not done'
        this.record(conn, 'out', 'fault', mode)
        conn.socket.send(crypto.randomBytes(bytes === undefined ? 64 : bytes), { binary: true })
        return null
      case 'replay':
        if (!conn.lastSealed) return 'nothing sent yet'
        this.record(conn, 'out', 'fault', mode)
        conn.socket.send(conn.lastSealed, { binary: true })
        return null
      case 'oversize-frame': {
        const size = 70000
        const header = Buffer.from([0x82, 127, 0, 0, 0, 0, 0, 0, 0, 0])
        header.writeUInt32BE(size, 6)
        this.record(conn, 'out', 'fault', mode)
        raw.write(Buffer.concat([header, crypto.randomBytes(size)]))
        return null
      }
      case 'deflated-frame': {
        // The next message compressed (RSV1 set) though no extension was agreed.
        const zlib = require('zlib')
        const sealed = conn.channel.seal(Buffer.from('{"type":"noop"}', 'utf8'))
        const body = zlib.deflateRawSync(sealed)
        this.record(conn, 'out', 'fault', mode)
        raw.write(Buffer.concat([Buffer.from([0xc2, body.length]), body]))
        return null
      }
      default:
        return 'unknown mode'
    }
  }

  summary (conn) {
    const { id, deviceId, authenticated, identity, ended, closeCode, closeReason } = conn
    return { id, deviceId, authenticated, identity, ended, closeCode, closeReason }
  }
}

function readBody (req) {
  return new Promise((resolve, reject) => {
    let size = 0
    const parts = []
    req.on('data', (chunk) => {
      size += chunk.length
      if (size > MAX_CONTROL_BODY) return reject(new Error('body too large'))
      parts.push(chunk)
    })
    req.on('end', () => {
      const text = Buffer.concat(parts).toString('utf8')
      if (!text) return resolve({})
      try {
        resolve(JSON.parse(text))
      } catch {
        reject(new Error('body is not JSON'))
      }
    })
    req.on('error', reject)
  })
}

// A frame's time as the control API shows it: milliseconds to a tenth.
const stamp = (f) => f.ms.toFixed(1)

function reply (res, status, value) {
  const body = JSON.stringify(value) + '\n'
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) })
  res.end(body)
}

async function control (bridge, req, res) {
  const url = new URL(req.url, 'http://127.0.0.1')
  if (req.method === 'GET' && url.pathname === '/connections') {
    return reply(res, 200, bridge.connections.map((c) => bridge.summary(c)))
  }
  if (req.method === 'GET' && url.pathname === '/frames') {
    const since = Number(url.searchParams.get('since') || 0)
    return reply(res, 200, bridge.frames.filter((f) => f.seq > since))
  }
  if (req.method === 'GET' && url.pathname === '/log') {
    const since = Number(url.searchParams.get('since') || 0)
    const has = url.searchParams.get('has') || ''
    const lines = bridge.frames.filter((f) => f.seq > since &&
      (!has || (f.text !== undefined && f.text.includes(has)))).map((f) =>
      `${f.seq} ${f.conn} ${f.dir} ${f.kind} ${stamp(f)} ${f.text === undefined ? '' : f.text}\n`)
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' })
    return res.end(lines.join(''))
  }
  if (req.method === 'GET' && url.pathname === '/output-counts') {
    if (!bridge.countOutput) return reply(res, 409, { error: 'output is recorded, not counted (no --count-output)' })
    return reply(res, 200, { blocks: Object.fromEntries(bridge.outputCounts), malformed: bridge.malformedOutput })
  }
  if (req.method === 'GET' && url.pathname === '/wait') {
    const since = Number(url.searchParams.get('since') || 0)
    const type = url.searchParams.get('type') || ''
    const has = url.searchParams.get('has') || ''
    const ms = Math.min(Number(url.searchParams.get('timeoutMs') || DEFAULT_WAIT_MS), MAX_WAIT_MS)
    const f = await bridge.wait(since, type, has, ms)
    if (!f) return reply(res, 408, { error: 'no such message' })
    return reply(res, 200, { seq: f.seq, conn: f.conn, ms: Number(stamp(f)), text: f.text })
  }
  if (req.method !== 'POST') return reply(res, 404, { error: 'no such endpoint' })
  const body = await readBody(req)
  if (url.pathname === '/refuse') {
    if (!['none', 'http', 'tcp'].includes(body.mode)) return reply(res, 400, { error: 'mode must be none, http or tcp' })
    bridge.refuse = body.mode
    return reply(res, 200, { ok: true })
  }
  if (url.pathname === '/enrolment-token') {
    const ttl = Number.isInteger(body.ttlSec) && body.ttlSec > 0 ? body.ttlSec : DEFAULT_TOKEN_TTL_SEC
    return reply(res, 200, { token: bridge.state.mintToken({ userId: 'user-dev' }, ttl) })
  }
  if (url.pathname === '/forget-device') {
    const known = typeof body.deviceId === 'string' && body.deviceId in bridge.state.devices
    if (known) delete bridge.state.devices[body.deviceId]
    return reply(res, known ? 200 : 404, { ok: known })
  }
  if (url.pathname === '/rpc-reply') {
    const shaped = typeof body.reply === 'string' || (body.reply && typeof body.reply === 'object')
    if (typeof body.type !== 'string' || !shaped) {
      return reply(res, 400, { error: 'type must be a string and reply an object or a string' })
    }
    const count = Number.isInteger(body.count) && body.count > 0 ? body.count : 1
    for (let i = 0; i < count; i++) bridge.state.rpcReplies.push({ type: body.type, reply: body.reply })
    return reply(res, 200, { ok: true })
  }
  if (url.pathname === '/fault' && ['garbage-message2', 'hold-upgrade', 'http-200', 'silent-tcp', 'none'].includes(body.mode)) {
    if (body.mode === 'none') {
      bridge.faults = []
      return reply(res, 200, { ok: true })
    }
    const count = Number.isInteger(body.count) && body.count > 0 ? body.count : 1
    const bytes = Number.isInteger(body.bytes) && body.bytes >= 0 ? body.bytes : 96
    for (let i = 0; i < count; i++) bridge.faults.push({ mode: body.mode, bytes })
    return reply(res, 200, { ok: true })
  }
  const conn = bridge.find(body.conn)
  if (!conn || conn.ended) return reply(res, 409, { error: 'no open connection' })
  switch (url.pathname) {
    case '/send': {
      if (!shaken(conn)) return reply(res, 409, { error: 'handshake not done' })
      const list = Array.isArray(body.messages) ? body.messages : [body.message]
      for (const m of list) bridge.sendText(conn, typeof m === 'string' ? m : JSON.stringify(m))
      return reply(res, 200, { ok: true, conn: conn.id })
    }
    case '/pause': {
      const ms = Number.isInteger(body.ms) && body.ms >= 0 ? Math.min(body.ms, MAX_WAIT_MS) : null
      if (ms === null) return reply(res, 400, { error: 'ms must be a whole number of milliseconds' })
      bridge.pause(conn, ms)
      return reply(res, 200, { ok: true, conn: conn.id })
    }
    case '/subagent-token': {
      if (!shaken(conn)) return reply(res, 409, { error: 'handshake not done' })
      bridge.sendText(conn, JSON.stringify({ type: 'subagent_token', token: body.token }))
      return reply(res, 200, { ok: true, conn: conn.id })
    }
    case '/close': {
      const code = Number.isInteger(body.code) ? body.code : 1000
      bridge.close(conn, code, typeof body.reason === 'string' ? body.reason : '')
      return reply(res, 200, { ok: true, conn: conn.id })
    }
    case '/fault': {
      const bytes = Number.isInteger(body.bytes) && body.bytes >= 0 ? body.bytes : undefined
      const why = bridge.fault(conn, body.mode, bytes)
      if (why) return reply(res, why === 'unknown mode' ? 400 : 409, { error: why })
      return reply(res, 200, { ok: true, conn: conn.id })
    }
    case '/drop':
      bridge.record(conn, 'out', 'drop')
      conn.socket.terminate()
      return reply(res, 200, { ok: true, conn: conn.id })
    default:
      return reply(res, 404, { error: 'no such endpoint' })
  }
}

function listen (server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', () => resolve(server.address().port))
  })
}

// Starts the bridge endpoint and its control API (with `countOutput`, output
// events are counted, not recorded); resolves to their ports and a stop function.
async function startBridge (state, bridgePort, controlPort, countOutput = false) {
  const bridge = new Bridge(state, countOutput)
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME })
  wss.on('connection', (socket, req, fault, raw) => bridge.serve(socket, fault, raw))

  const server = http.createServer((req, res) => {
    res.writeHead(404, { 'Content-Type': 'text/plain' })
    res.end('not found\n')
  })
  // Connections are accepted here and handed to the HTTP server, unless they
  // are to be cut or left unread.
  const front = net.createServer((socket) => {
    if (bridge.refuse === 'tcp') return socket.destroy()
    const first = bridge.faults[0]
    if (first && first.mode === 'silent-tcp') {
      // Nothing is read: the request stays in the system's buffers.
      bridge.nextFault()
      socket.pause()
      return bridge.hold(socket, 'silent-tcp')
    }
    server.emit('connection', socket)
  })
  server.on('upgrade', (req, socket, head) => {
    // (a silent-tcp queued since this socket was accepted waits for the next one)
    const fault = bridge.faults.length && bridge.faults[0].mode !== 'silent-tcp' ? bridge.nextFault() : null
    if (fault && fault.mode === 'hold-upgrade') return bridge.hold(socket, 'hold-upgrade')
    if (fault && fault.mode === 'http-200') {
      bridge.record({ id: 0 }, 'out', 'fault', 'http-200')
      socket.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
      return
    }
    const path = new URL(req.url, 'http://127.0.0.1').pathname
    if (bridge.refuse === 'http' || path !== BRIDGE_PATH) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
      return
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req, fault, socket))
  })

  const controlServer = http.createServer((req, res) => {
    control(bridge, req, res).catch((err) => reply(res, 400, { error: err.message }))
  })

  const port = await listen(front, bridgePort)
  const cport = await listen(controlServer, controlPort)
  const stop = () => {
    for (const c of bridge.connections) {
      if (c.pauseTimer) clearTimeout(c.pauseTimer)
      if (!c.ended) c.socket.terminate()
    }
    for (const s of bridge.held) s.destroy()
    front.close()
    server.close()
    controlServer.close()
  }
  return { port, controlPort: cport, stop }
}

module.exports = { startBridge }
