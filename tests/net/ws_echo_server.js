// A WebSocket server from the npm "ws" package for the client's interop test.
// Prints its port, greets with the request path and Host header, pings with
// "hello", reports the pong, echoes binary frames, and closes with 4401 on "bye".
// Exits 0 once the client's CLOSE echo has been seen, 2 on a stall.
const { WebSocketServer } = require(process.argv[2]);

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws/v2/bridge' });
wss.on('listening', () => console.log(wss.address().port));
wss.on('connection', (sock, req) => {
  sock.send(Buffer.from(`${req.url} ${req.headers.host}`), { binary: true });
  sock.ping(Buffer.from('hello'));
  sock.on('pong', (data) => sock.send(Buffer.from(`pong ${data}`), { binary: true }));
  sock.on('message', (data, isBinary) => {
    if (!isBinary) process.exit(3);
    if (data.toString() === 'bye') sock.close(4401, 'bye now');
    else sock.send(data, { binary: true });
  });
  sock.on('close', (code) => process.exit(code === 4401 ? 0 : 4));
  sock.on('error', () => process.exit(5));
});
setTimeout(() => process.exit(2), 20000).unref();
