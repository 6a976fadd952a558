'use strict'
// What the dev backend remembers between runs, in its state directory:
//   static-key.json  the Noise static key pair (a restart keeps the key that
//                    logged-in programs have pinned)
//   devices.json     the devices it issued credentials to
//   requests.log     one JSON line per RPC request received, secrets masked
// Device codes and enrolment tokens live in memory only: both are short-lived.

const crypto = require('crypto')
const fs = require('fs')
const path = require('path')
const nx = require('./noise_nx')

// The one account every approval and enrolment belongs to.
const DEV_USER = Object.freeze({ id: 'user-dev', email: 'dev@localhost', name: 'Dev User' })

// Payload members never written to the request log.
const MASKED = ['secret', 'token']

function writePrivate (file, text) {
  const tmp = file + '.tmp'
  fs.writeFileSync(tmp, text, { mode: 0o600 })
  fs.renameSync(tmp, file)
}

function loadStaticKey (dir) {
  const file = path.join(dir, 'static-key.json')
  if (fs.existsSync(file)) {
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'))
    const publicKey = Buffer.from(saved.publicKey, 'hex')
    const secretKey = Buffer.from(saved.secretKey, 'hex')
    if (publicKey.length !== nx.PKLEN || secretKey.length !== nx.SKLEN) {
      throw new Error(`${file} does not hold a Curve25519 key pair`)
    }
    return { publicKey, secretKey }
  }
  const pair = nx.keygen()
  const keys = { publicKey: Buffer.from(pair.publicKey), secretKey: Buffer.from(pair.secretKey) }
  writePrivate(file, JSON.stringify({
    publicKey: keys.publicKey.toString('hex'),
    secretKey: keys.secretKey.toString('hex')
  }, null, 2) + '\n')
  return keys
}

class State {
  constructor (dir, options) {
    this.dir = dir
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 })
    this.staticKey = loadStaticKey(dir)
    this.devicesFile = path.join(dir, 'devices.json')
    this.devices = fs.existsSync(this.devicesFile)
      ? JSON.parse(fs.readFileSync(this.devicesFile, 'utf8')).devices || {}
      : {}
    this.logFile = path.join(dir, 'requests.log')
    this.requests = []
    this.codes = new Map() // device code -> { expiresAt, approved, deviceName, identity }
    this.tokens = new Map() // enrolment token -> { userId, expiresAt, used }
    this.autoApprove = !!options.autoApprove
    this.codeTtlSec = options.codeTtlSec
    this.approvalBase = '' // set once the approval server listens
    this.rpcReplies = [] // [{type, reply}]: answers set through the control API, first one next
  }

  // The reply set for the next RPC request of `type` (taken), or null.
  takeReply (type) {
    const i = this.rpcReplies.findIndex((r) => r.type === type)
    return i < 0 ? null : this.rpcReplies.splice(i, 1)[0].reply
  }

  publicKeyHex () {
    return this.staticKey.publicKey.toString('hex')
  }

  record (request) {
    const payload = { ...(request && typeof request.payload === 'object' ? request.payload : {}) }
    for (const key of MASKED) if (key in payload) payload[key] = '***'
    const entry = { time: new Date().toISOString(), type: request && request.type, payload }
    this.requests.push(entry)
    fs.appendFileSync(this.logFile, JSON.stringify(entry) + '\n', { mode: 0o600 })
  }

  newDeviceCode (deviceName, identity) {
    const code = crypto.randomBytes(4).toString('hex').toUpperCase()
    this.codes.set(code, {
      expiresAt: Date.now() + this.codeTtlSec * 1000,
      approved: this.autoApprove,
      deviceName,
      identity
    })
    return { code, url: `${this.approvalBase}/approve?code=${code}` }
  }

  approve (code) {
    const entry = this.codes.get(code)
    if (!entry || entry.expiresAt <= Date.now()) return false
    entry.approved = true
    return true
  }

  pendingCodes () {
    const now = Date.now()
    return [...this.codes.entries()].filter(([, c]) => !c.approved && c.expiresAt > now).map(([code]) => code)
  }

  // Issues and remembers credentials for a new device of the dev user.
  newDevice (name, identity, withApiToken) {
    const id = 'dev-' + crypto.randomBytes(6).toString('hex')
    const host = identity && typeof identity.hostname === 'string' ? identity.hostname : ''
    const device = {
      id,
      secret: crypto.randomBytes(24).toString('hex'),
      name: typeof name === 'string' && name ? name : (host || id),
      userId: DEV_USER.id
    }
    if (withApiToken) device.apiToken = 'qba_' + crypto.randomBytes(24).toString('hex')
    this.devices[id] = device
    writePrivate(this.devicesFile, JSON.stringify({ devices: this.devices }, null, 2) + '\n')
    return device
  }

  // The device whose id and secret both match, or null.
  authenticate (deviceId, secret) {
    const device = typeof deviceId === 'string' ? this.devices[deviceId] : undefined
    if (!device || typeof secret !== 'string') return null
    const a = Buffer.from(device.secret)
    const b = Buffer.from(secret)
    return a.length === b.length && crypto.timingSafeEqual(a, b) ? device : null
  }

  mintToken (device, ttlSec) {
    const token = 'qbe_' + crypto.randomBytes(24).toString('hex')
    this.tokens.set(token, { userId: device.userId, expiresAt: Date.now() + ttlSec * 1000, used: false })
    return token
  }

  // 'ok' and marks the token used, or 'unknown', 'used' or 'expired'.
  redeemToken (token) {
    const entry = typeof token === 'string' ? this.tokens.get(token) : undefined
    if (!entry) return 'unknown'
    if (entry.used) return 'used'
    if (entry.expiresAt <= Date.now()) return 'expired'
    entry.used = true
    return 'ok'
  }
}

module.exports = { State, DEV_USER }
