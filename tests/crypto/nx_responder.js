// An independent Noise_NX_25519_ChaChaPoly_BLAKE2b responder for the
// initiator's interoperability test: the dev backend's responder
// (tools/dev-backend/noise_nx.js, on the npm package noise-protocol).
//
//   node nx_responder.js <the dev backend's node_modules dir> <mode>
//
// Listens on 127.0.0.1 with an ephemeral port, prints
// "LISTENING <port> <static public key hex>", serves one connection and exits
// 0 when the exchange went as the mode intends. Frames are a 4-byte big-endian
// length followed by one Noise message.
//
// Modes:
//   echo      handshake, then answer each transport message with "echo:" and
//             its plaintext until the initiator sends "bye"
//   low-order message 2 carries a low-order point as the ephemeral key
//   replay    after the handshake, send one transport message twice
//   alter     after the handshake, send one transport message with a bit flipped
'use strict'

const net = require('net')
const path = require('path')

const [modules, mode] = process.argv.slice(2)
const nx = require(path.join(modules, '..', 'noise_nx'))

// The point of order 8 from the X25519 literature: every scalar maps it to 0.
const LOW_ORDER = Buffer.from('e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800', 'hex')

const staticKeys = nx.keygen()

function frame (buf) {
  const head = Buffer.alloc(4)
  head.writeUInt32BE(buf.length)
  return Buffer.concat([head, buf])
}

function fail (why) {
  process.stderr.write('nx_responder: ' + why + '\n')
  process.exit(1)
}

const server = net.createServer((sock) => {
  server.close()
  let channel = null
  let pending = Buffer.alloc(0)

  function onMessage (msg) {
    if (channel === null) {
      // Message 1 is the ephemeral key alone: the program sends no payload.
      if (msg.length !== 32) fail('message 1 is ' + msg.length + ' bytes')
      const answer = nx.respond(staticKeys, msg)
      channel = answer.channel
      const out = Buffer.from(answer.message2)
      if (mode === 'low-order') {
        LOW_ORDER.copy(out, 0)
        sock.end(frame(out))
        return
      }
      sock.write(frame(out))
      if (mode === 'replay') {
        const ct = channel.seal(Buffer.from('once only'))
        sock.end(Buffer.concat([frame(ct), frame(ct)]))
      } else if (mode === 'alter') {
        const ct = channel.seal(Buffer.from('do not trust this'))
        ct[3] ^= 0x04
        sock.end(frame(ct))
      }
      return
    }
    let pt
    try {
      pt = channel.open(msg)
    } catch (e) {
      fail('transport message did not authenticate')
    }
    if (pt.toString() === 'bye') {
      sock.end(frame(channel.seal(Buffer.from('bye'))))
      process.stdout.write('DONE\n')
      return
    }
    sock.write(frame(channel.seal(Buffer.concat([Buffer.from('echo:'), pt]))))
  }

  sock.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk])
    while (pending.length >= 4) {
      const len = pending.readUInt32BE(0)
      if (pending.length < 4 + len) break
      const msg = pending.subarray(4, 4 + len)
      pending = pending.subarray(4 + len)
      try {
        onMessage(msg)
      } catch (e) {
        fail('handshake: ' + e.message)
      }
    }
  })
  sock.on('error', () => {})
  sock.on('close', () => process.exit(0))
})

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING ' + server.address().port + ' ' +
    Buffer.from(staticKeys.publicKey).toString('hex') + '\n')
})
// Never outlive a test that went away.
setTimeout(() => fail('timed out'), 20000).unref()
