'use strict'
// The approval server on HTTP: the page a person opens to approve a device
// code (one button), and read-only views for tests:
//   GET  /approve?code=C   the approval page
//   POST /approve          form body code=C: approves the code
//   GET  /requests         the RPC requests received so far, as a JSON array
//   GET  /                 the codes waiting for approval

const http = require('http')

const MAX_BODY = 4096

function escapeHtml (text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)
}

function page (res, status, title, body) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' })
  res.end(`<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>` +
    `<body><h1>${title}</h1>${body}</body></html>\n`)
}

function approvalForm (code) {
  const c = escapeHtml(code)
  return `<form method="post" action="/approve"><p>Device code <code>${c}</code></p>` +
    `<input type="hidden" name="code" value="${c}"><button type="submit">Approve</button></form>`
}

function handle (state, req, res) {
  const url = new URL(req.url, 'http://127.0.0.1')
  if (req.method === 'GET' && url.pathname === '/approve') {
    const code = url.searchParams.get('code') || ''
    if (!state.codes.has(code)) return page(res, 404, 'Unknown device code', '')
    return page(res, 200, 'Approve this device?', approvalForm(code))
  }
  if (req.method === 'POST' && url.pathname === '/approve') {
    let body = ''
    req.on('data', (chunk) => {
      body += chunk
      if (body.length > MAX_BODY) req.destroy()
    })
    req.on('end', () => {
      const code = new URLSearchParams(body).get('code') || ''
      if (!state.approve(code)) return page(res, 404, 'Unknown or expired device code', '')
      page(res, 200, 'Device approved', '<p>You can close this window.</p>')
    })
    return
  }
  if (req.method === 'GET' && url.pathname === '/requests') {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    return res.end(JSON.stringify(state.requests) + '\n')
  }
  if (req.method === 'GET' && url.pathname === '/') {
    const codes = state.pendingCodes()
    return page(res, 200, 'Quillmote dev backend',
      codes.length ? codes.map(approvalForm).join('') : '<p>No device codes waiting.</p>')
  }
  page(res, 404, 'Not found', '')
}

function startApproval (state, port) {
  const server = http.createServer((req, res) => handle(state, req, res))
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', () => resolve(server))
  })
}

module.exports = { startApproval }
