'use strict'
// The responder's side of Noise_NX_25519_ChaChaPoly_BLAKE2b with an empty
// prologue, on the npm package noise-protocol: what the RPC port, the bridge
// endpoint and the initiator's interoperability test all speak.
//
// The package's Split hands its first cipher state to whichever side wrote
// the last handshake message. In NX that is the responder, so the state it
// calls `tx` is the initiator-to-responder key: a responder sends with the
// one it calls `rx` and receives with `tx`. This is the one place that knows.
//
// Receiving goes straight to libsodium's ChaCha20-Poly1305 with the key taken
// from that state and our own counter: one native call per message instead of
// the package's six, which is most of what a streaming bridge costs us.

const noise = require('noise-protocol')
const cipher = require('noise-protocol/cipher')()
const cipherState = require('noise-protocol/cipher-state')({ cipher })
const sodium = require('sodium-native')

const MACLEN = cipher.MACLEN
// Message 2 with an empty payload: e, encrypted s and its tag, the payload's tag.
const MESSAGE2_LEN = 32 + 32 + MACLEN + MACLEN
const EMPTY = Buffer.alloc(0)
// A cipher state is the key followed by the 8-byte nonce; the AEAD's 12-byte
// nonce is 4 zero bytes and that counter, little-endian.
const KEYLEN = 32
const COUNTER_AT = 4

// A fresh static key pair: { publicKey, secretKey } of PKLEN and SKLEN bytes.
function keygen () {
  return noise.keygen()
}

// The transport after the handshake.
class Channel {
  constructor (split) {
    this.sending = split.rx
    this.receivingKey = Buffer.from(split.tx.subarray(0, KEYLEN))
    this.receivingNonce = Buffer.alloc(sodium.crypto_aead_chacha20poly1305_ietf_NPUBBYTES)
  }

  // `plain` sealed as the next message to the initiator.
  seal (plain) {
    // Filled whole by the cipher: no need to zero it first.
    const sealed = Buffer.allocUnsafe(plain.length + MACLEN)
    cipherState.encryptWithAd(this.sending, sealed, EMPTY, plain)
    return sealed
  }

  // The plaintext of the initiator's next message; throws when it does not
  // authenticate (tampered, replayed, out of order) or is shorter than a tag.
  open (sealed) {
    if (sealed.length < MACLEN) throw new Error('message shorter than a tag')
    const n = this.receivingNonce
    if (n.readBigUInt64LE(COUNTER_AT) === 0xffffffffffffffffn) throw new Error('nonce overflow')
    const plain = Buffer.allocUnsafe(sealed.length - MACLEN)
    // Throws when the tag does not check; the counter then stays, as it must.
    sodium.crypto_aead_chacha20poly1305_ietf_decrypt(plain, null, sealed, null, n, this.receivingKey)
    n.writeBigUInt64LE(n.readBigUInt64LE(COUNTER_AT) + 1n, COUNTER_AT)
    return plain
  }
}

// Reads message 1 under the static key pair `staticKeys` and answers it with
// message 2 (an empty payload): { message2, channel }. Throws on a message 1
// that is not one (too short, or carrying a payload).
function respond (staticKeys, message1) {
  const hs = noise.initialize('NX', false, EMPTY, staticKeys)
  try {
    noise.readMessage(hs, message1, EMPTY)
    const out = Buffer.alloc(MESSAGE2_LEN)
    const split = noise.writeMessage(hs, EMPTY, out)
    return { message2: out.subarray(0, noise.writeMessage.bytes), channel: new Channel(split) }
  } finally {
    noise.destroy(hs)
  }
}

module.exports = { MACLEN, PKLEN: noise.PKLEN, SKLEN: noise.SKLEN, keygen, respond }
