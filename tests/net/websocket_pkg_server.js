// A WebSocket server from the npm "websocket" package, with its default
// settings: messages over 16 KiB go out in 16 KiB fragments, frames over
// 64 KiB are refused with 1009. Prints its port; on connection sends a
// 40,000-byte message (fragmented by the package) and one whose fragments
// have a ping between them; echoes binary messages; closes with 4401 on
// "bye". Exits 0 once the client's CLOSE echo was seen, 2 on a stall, 4 on
// another close (its code printed).
const path = process.argv[2];
const http = require('http');
const { server: WebSocketServer } = require(path);
const WebSocketFrame = require(`${path}/lib/WebSocketFrame`);

function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

const web = http.createServer();
web.listen(0, '127.0.0.1', () => console.log(web.address().port));
const wss = new WebSocketServer({ httpServer: web });
wss.on('request', (request) => {
  const conn = request.accept(null, request.origin);
  conn.sendBytes(pattern(40000, 1));
  // The same with a ping between two fragments, framed by the package.
  const fragment = (opcode, fin, payload) => {
    const f = new WebSocketFrame(conn.maskBytes, conn.frameHeader, conn.config);
    f.opcode = opcode;
    f.fin = fin;
    f.binaryPayload = payload;
    conn.sendFrame(f);
  };
  const second = pattern(20000, 2);
  fragment(0x2, false, second.subarray(0, 12000));
  conn.ping(Buffer.from('between'));
  fragment(0x0, true, second.subarray(12000));
  conn.on('pong', (data) => conn.sendBytes(Buffer.from(`pong ${data}`)));
  conn.on('message', (m) => {
    if (m.type !== 'binary') process.exit(3);
    if (m.binaryData.toString() === 'bye') conn.close(4401, 'bye now');
    else conn.sendBytes(m.binaryData);
  });
  conn.on('close', (code) => {
    if (code === 4401) process.exit(0);
    console.log(`closed ${code}`);
    process.exit(4);
  });
});
setTimeout(() => process.exit(2), 20000).unref();
