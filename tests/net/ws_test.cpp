#include "net/ws.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "crypto/vectors.h"
#include "util/base64.h"

namespace {

using bytes = std::string;

// ---- Sockets.

struct fd_owner {
  int fd = -1;
  fd_owner() = default;
  explicit fd_owner(int f) : fd(f) {}
  fd_owner(fd_owner&& o) noexcept : fd(o.fd) { o.fd = -1; }
  fd_owner& operator=(fd_owner&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void set_nonblocking(int fd) {
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// A TCP connection over 127.0.0.1: `client` is non-blocking (as the bridge
// leaves it), `server` is the accepted, blocking end held by the test.
struct tcp_pair {
  fd_owner client;
  fd_owner server;
  uint16_t port = 0;
};

tcp_pair make_tcp_pair() {
  tcp_pair p;
  fd_owner listener(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listener.fd, 1), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  p.port = ntohs(addr.sin_port);
  p.client = fd_owner(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(connect(p.client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.server = fd_owner(accept(listener.fd, nullptr, nullptr));
  EXPECT_GE(p.server.fd, 0);
  set_nonblocking(p.client.fd);
  return p;
}

void send_all(int fd, const bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<size_t>(n);
  }
}

// Reads exactly `n` bytes from a blocking socket (fails after 5 s of silence).
bytes recv_exact(int fd, size_t n) {
  bytes out;
  while (out.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) break;
    char buf[65536];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Everything that has arrived on `fd` by now, waiting up to `wait_ms` for the first byte.
bytes recv_available(int fd, int wait_ms) {
  bytes out;
  pollfd pfd{fd, POLLIN, 0};
  while (poll(&pfd, 1, out.empty() ? wait_ms : 50) == 1) {
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// What the bridge's loop does between decodes: move the bytes that arrived on
// the socket into the receive buffer, here until `n` more bytes are held.
void pump(ws_conn& ws, size_t n) {
  size_t want = ws.rx_len + n;
  ASSERT_LE(want, ws.rx_cap);
  while (ws.rx_len < want) {
    pollfd pfd{ws.socket, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "bytes did not arrive";
    ssize_t r = recv(ws.socket, ws.rx_buf.get() + ws.rx_len, want - ws.rx_len, 0);
    ASSERT_GT(r, 0);
    ws.rx_len += static_cast<size_t>(r);
  }
}

// A transport with buffers on the client end of a fresh loopback connection.
struct fixture {
  tcp_pair pair = make_tcp_pair();
  ws_conn ws;
  fixture() {
    EXPECT_EQ(ws_alloc_buffers(ws), 0);
    ws.socket = pair.client.release();
  }
  int server() const { return pair.server.fd; }
  // Sends `data` from the server in chunks and moves it into the receive buffer.
  void deliver(const bytes& data) {
    constexpr size_t chunk = 16384;
    for (size_t at = 0; at < data.size(); at += chunk) {
      bytes part = data.substr(at, chunk);
      send_all(server(), part);
      pump(ws, part.size());
    }
  }
};

// ---- Frames.

// A server frame (never masked): FIN + opcode, then the shortest length form
// unless `length_form` forces one (2 = 7-bit, 4 = 16-bit, 10 = 64-bit).
bytes server_frame(uint8_t first, const bytes& payload, int length_form = 0) {
  size_t n = payload.size();
  if (length_form == 0) length_form = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
  bytes f(1, static_cast<char>(first));
  if (length_form == 2) {
    f += static_cast<char>(n);
  } else if (length_form == 4) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
  }
  return f + payload;
}

bytes binary(const bytes& payload) {
  return server_frame(0x82, payload);
}

bytes close_payload(uint16_t code, const bytes& reason) {
  return bytes{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

struct client_frame {
  uint8_t first = 0;  // FIN, RSV and opcode
  bool masked = false;
  uint8_t length_code = 0;
  size_t header = 0;
  uint8_t mask[4] = {};
  bytes payload;  // unmasked
};

// Splits client frames off the front of `wire`; stops at an incomplete frame.
std::vector<client_frame> parse_client_frames(const bytes& wire) {
  std::vector<client_frame> out;
  size_t at = 0;
  while (wire.size() - at >= 2) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(wire[at + i]); };
    client_frame f;
    f.first = b(0);
    f.masked = (b(1) & 0x80) != 0;
    f.length_code = b(1) & 0x7F;
    uint64_t len = f.length_code;
    size_t h = 2;
    if (f.length_code == 126) {
      len = (uint64_t{b(2)} << 8) | b(3);
      h = 4;
    } else if (f.length_code == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      h = 10;
    }
    if (f.masked) {
      for (int i = 0; i < 4; ++i) f.mask[i] = b(h + i);
      h += 4;
    }
    if (wire.size() - at < h + len) break;
    f.header = h;
    f.payload = wire.substr(at + h, len);
    if (f.masked)
      for (size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] ^= static_cast<char>(f.mask[i % 4]);
    out.push_back(f);
    at += h + len;
  }
  return out;
}

bytes queued(const ws_conn& ws) {
  return bytes(reinterpret_cast<const char*>(ws.tx_buf.get()), ws.tx_len);
}

bytes pattern(size_t n) {
  bytes s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

std::span<const uint8_t> as_span(const bytes& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Records every binary payload handed over by ws_receive.
int record(void* context, std::span<const uint8_t> payload) {
  static_cast<std::vector<bytes>*>(context)->emplace_back(
      reinterpret_cast<const char*>(payload.data()), payload.size());
  return ws_frame_taken;
}

// ---- Encoding.

struct encode_case {
  size_t length;
  uint8_t length_code;
  size_t frame_size;
};

class WsEncode : public ::testing::TestWithParam<encode_case> {};

TEST_P(WsEncode, FrameHeaderMaskAndPayloadReachThePeer) {
  const encode_case& c = GetParam();
  fixture fx;
  bytes payload = pattern(c.length);
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(payload)), 0);
  EXPECT_EQ(fx.ws.tx_len, c.frame_size);

  // Write it out the way the bridge's loop does: flush whenever the socket
  // takes more, while the peer reads.
  bytes wire;
  while (fx.ws.tx_len > 0 || wire.size() < c.frame_size) {
    ASSERT_EQ(ws_flush(fx.ws), 0);
    bytes got = recv_available(fx.server(), 2000);
    if (got.empty() && fx.ws.tx_len == 0) break;
    wire += got;
  }
  ASSERT_EQ(wire.size(), c.frame_size);
  EXPECT_EQ(fx.ws.tx_len, 0u);

  auto frames = parse_client_frames(wire);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x82);  // FIN, no RSV bits, binary
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].length_code, c.length_code);
  EXPECT_EQ(frames[0].header, c.frame_size - c.length);
  EXPECT_EQ(frames[0].payload, payload);
  if (c.length >= 4) {
    // The bytes on the wire really are masked with the key in the header.
    size_t h = frames[0].header;
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(static_cast<uint8_t>(wire[h + i]),
                static_cast<uint8_t>(payload[i]) ^ frames[0].mask[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, WsEncode,
                         ::testing::Values(encode_case{0, 0, 6}, encode_case{125, 125, 131},
                                           encode_case{126, 126, 134},
                                           encode_case{65535, 126, 65543},
                                           encode_case{65536, 127, 65550},
                                           encode_case{66578, 127, ws_tx_capacity}),
                         [](const auto& tp) { return "Length" + std::to_string(tp.param.length); });

TEST(WsQueue, EveryFrameGetsAFreshMask) {
  fixture fx;
  bytes payload = pattern(8);
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(payload)), 0);
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(payload)), 0);
  auto frames = parse_client_frames(queued(fx.ws));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, payload);
  EXPECT_EQ(frames[1].payload, payload);
  // Two equal 4-byte random keys would happen once in 2^32 runs.
  EXPECT_NE(memcmp(frames[0].mask, frames[1].mask, 4), 0);
}

TEST(WsQueue, RefusalsAppendNothing) {
  fixture fx;
  bytes first = pattern(100);
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(first)), 0);
  bytes before = queued(fx.ws);

  // The largest payload that would fit an empty buffer no longer fits now.
  bytes big = pattern(ws_tx_capacity - 14);
  EXPECT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(big)), -1);
  bytes huge = pattern(ws_tx_capacity + 1);
  EXPECT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(huge)), -1);
  EXPECT_EQ(ws_queue_frame(fx.ws, 0x10, as_span(first)), -1);  // not an opcode
  // Exactly what is left still fits.
  bytes rest = pattern(ws_tx_capacity - before.size() - 14);
  EXPECT_EQ(queued(fx.ws), before);
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(rest)), 0);
  EXPECT_EQ(fx.ws.tx_len, ws_tx_capacity);

  fx.ws.tx_len = before.size();
  fx.ws.closed = 1;
  EXPECT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(first)), -1);
  EXPECT_EQ(queued(fx.ws), before);
}

// ---- Flushing.

TEST(WsFlush, WouldBlockKeepsTheRestQueuedInOrder) {
  fixture fx;
  int small = 4096;
  ASSERT_EQ(setsockopt(fx.ws.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(fx.server(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::vector<bytes> payloads = {pattern(65536), pattern(300), pattern(5)};
  for (const bytes& p : payloads) ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(p)), 0);
  size_t total = fx.ws.tx_len;

  // The peer is not reading: the socket fills, the flush still returns at once.
  ASSERT_EQ(ws_flush(fx.ws), 0);
  EXPECT_GT(fx.ws.tx_len, 0u);
  EXPECT_LT(fx.ws.tx_len, total);

  bytes wire;
  for (int i = 0; i < 1000 && wire.size() < total; ++i) {
    wire += recv_available(fx.server(), 100);
    ASSERT_EQ(ws_flush(fx.ws), 0);
  }
  EXPECT_EQ(fx.ws.tx_len, 0u);
  auto frames = parse_client_frames(wire);
  ASSERT_EQ(frames.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(frames[i].payload, payloads[i]);
}

TEST(WsFlush, ResetPeerFailsWithoutABrokenPipeSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ws_conn ws;
  ASSERT_EQ(ws_alloc_buffers(ws), 0);
  ws.socket = sv[0];
  close(sv[1]);
  bytes p = pattern(10);
  ASSERT_EQ(ws_queue_frame(ws, ws_op_binary, as_span(p)), 0);
  // With SIGPIPE raised the test process would die right here.
  EXPECT_EQ(ws_flush(ws), -1);
  EXPECT_STREQ(ws.error_text, ("send() failed (errno " + std::to_string(EPIPE) + ")").c_str());
  EXPECT_EQ(ws.tx_len, 16u);  // nothing was written, so nothing was removed
}

TEST(WsFlush, EmptyBufferIsANoOp) {
  fixture fx;
  EXPECT_EQ(ws_flush(fx.ws), 0);
  EXPECT_EQ(recv_available(fx.server(), 50), "");
}

// ---- Decoding.

struct decode_case {
  const char* name;
  bytes input;
  int result;
  const char* error;  // expected error_text; "" for none
  bool closed;
  std::vector<bytes> handled;                 // binary payloads, in order
  std::vector<std::pair<uint8_t, bytes>> tx;  // frames queued in reply
  size_t rx_left;                             // bytes left in the receive buffer
  uint16_t close_code = 0;
  const char* close_reason = "";
  bool close_received = false;
};

void PrintTo(const decode_case& c, std::ostream* os) {
  *os << c.name;
}

class WsDecode : public ::testing::TestWithParam<decode_case> {};

TEST_P(WsDecode, Table) {
  const decode_case& c = GetParam();
  fixture fx;
  fx.ws.close_code = 77;  // must stay unless a CLOSE carries a code
  fx.deliver(c.input);
  std::vector<bytes> handled;
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), c.result);
  EXPECT_STREQ(fx.ws.error_text, c.error);
  EXPECT_EQ(fx.ws.closed, c.closed ? 1u : 0u);
  EXPECT_EQ(handled, c.handled);
  EXPECT_EQ(fx.ws.rx_len, c.rx_left);
  // What is left is the tail of the input, moved to the front.
  EXPECT_EQ(bytes(reinterpret_cast<char*>(fx.ws.rx_buf.get()), fx.ws.rx_len),
            c.input.substr(c.input.size() - c.rx_left));

  auto frames = parse_client_frames(queued(fx.ws));
  ASSERT_EQ(frames.size(), c.tx.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, 0x80 | c.tx[i].first);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload, c.tx[i].second);
  }
  EXPECT_EQ(fx.ws.close_received, c.close_received ? 1u : 0u);
  EXPECT_EQ(fx.ws.close_code, c.close_received && c.close_code ? c.close_code : 77);
  EXPECT_STREQ(fx.ws.close_reason, c.close_reason);
  // A CLOSE goes out as the echo of the server's, or as this side's own over
  // a broken frame.
  const bool close_queued = !c.tx.empty() && c.tx.back().first == 0x8;
  EXPECT_EQ(fx.ws.close_sent, close_queued ? 1u : 0u);
}

const bytes bye_close = server_frame(0x88, close_payload(1000, "bye"));
const bytes masked_binary = bytes("\x82\x83\x01\x02\x03\x04xyz", 9);
const bytes partial = binary("abcdef").substr(0, 4);
const bytes close_1002 = close_payload(1002, "");

INSTANTIATE_TEST_SUITE_P(
    Frames, WsDecode,
    ::testing::Values(
        decode_case{"binary", binary("hello"), 0, "", false, {"hello"}, {}, 0},
        decode_case{"empty_binary", binary(""), 0, "", false, {""}, {}, 0},
        decode_case{"non_minimal_lengths",
                    binary(pattern(200)) + server_frame(0x82, pattern(1000), 10) +
                        server_frame(0x82, "ab", 4),
                    0,
                    "",
                    false,
                    {pattern(200), pattern(1000), "ab"},
                    {},
                    0},
        decode_case{"len64_65536", binary(pattern(65536)), 0, "", false, {pattern(65536)}, {}, 0},
        decode_case{"frames_then_partial",
                    binary("one") + binary("two") + partial,
                    0,
                    "",
                    false,
                    {"one", "two"},
                    {},
                    partial.size()},
        decode_case{"ignored_opcodes",
                    server_frame(0x81, "text") + server_frame(0x8A, "pong") +
                        server_frame(0x83, "r3") + server_frame(0x8F, "r15") + binary("x"),
                    0,
                    "",
                    false,
                    {"x"},
                    {},
                    0},
        // No extension was agreed: a set reserved bit (a compressed frame
        // among them) is a protocol error, answered with 1002.
        decode_case{"reserved_bits",
                    server_frame(0xF2, "rsv"),
                    -1,
                    "WS protocol error (reserved bits set, no extension agreed)",
                    true,
                    {},
                    {{0x8, close_1002}},
                    5},
        decode_case{"deflated_after_good",
                    binary("ok") + server_frame(0xC2, "\xf2\x48\xcd"),
                    -1,
                    "WS protocol error (reserved bits set, no extension agreed)",
                    true,
                    {"ok"},
                    {{0x8, close_1002}},
                    5},
        decode_case{"ping", server_frame(0x89, "12345"), 0, "", false, {}, {{0xA, "12345"}}, 0},
        decode_case{"masked",
                    masked_binary,
                    -1,
                    "WS protocol error (masked server frame)",
                    true,
                    {},
                    {{0x8, close_1002}},
                    masked_binary.size()},
        decode_case{"masked_after_good",
                    binary("ok") + masked_binary,
                    -1,
                    "WS protocol error (masked server frame)",
                    true,
                    {"ok"},
                    {{0x8, close_1002}},
                    masked_binary.size()},
        // A first fragment waits for the rest (gathered: "part" alone stays).
        decode_case{"first_fragment_waits", server_frame(0x02, "part"), 0, "", false, {}, {}, 4},
        decode_case{"continuation_without_message",
                    server_frame(0x80, "more"),
                    -1,
                    "WS protocol error (continuation frame without a message)",
                    true,
                    {},
                    {{0x8, close_1002}},
                    6},
        decode_case{"close_with_reason",
                    bye_close + binary("late"),
                    0,
                    "",
                    true,
                    {},
                    {{0x8, close_payload(1000, "bye")}},
                    binary("late").size(),
                    1000,
                    "bye",
                    true},
        // An empty CLOSE carries no status: reported as 1005, echoed empty.
        decode_case{"close_empty",
                    server_frame(0x88, ""),
                    0,
                    "",
                    true,
                    {},
                    {{0x8, ""}},
                    0,
                    1005,
                    "",
                    true},
        // One byte cannot hold a code: not echoed back, failed with 1002.
        decode_case{"close_one_byte",
                    server_frame(0x88, "\x03"),
                    -1,
                    "WS protocol error (CLOSE with a 1-byte payload)",
                    true,
                    {},
                    {{0x8, close_1002}},
                    3},
        decode_case{"close_long_reason",
                    server_frame(0x88, close_payload(4401, bytes(200, 'r'))),
                    0,
                    "",
                    true,
                    {},
                    {{0x8, close_payload(4401, bytes(200, 'r'))}},
                    0,
                    4401,
                    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr"
                    "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
                    true}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Holds every frame while `hold` is set, records the rest.
struct holder {
  bool hold = true;
  std::vector<bytes> taken;
};
int hold_or_record(void* context, std::span<const uint8_t> payload) {
  auto& h = *static_cast<holder*>(context);
  if (h.hold) return ws_frame_held;
  return record(&h.taken, payload);
}

TEST(WsDecode, AHeldFrameWaitsInTheBufferWithTheFramesBehindIt) {
  fixture fx;
  // A ping before the held frame is answered; the frames behind it wait, also
  // in a buffer filled to the last byte.
  const bytes ping = bytes{'\x89', '\x02'} + "hi";
  const bytes first = binary(bytes(100, 'a'));
  const bytes filler = binary(bytes(ws_rx_capacity - ping.size() - first.size() - 4, 'b'));
  fx.deliver(ping + first + filler);
  ASSERT_EQ(fx.ws.rx_len, fx.ws.rx_cap);
  holder h;
  EXPECT_EQ(ws_receive(fx.ws, hold_or_record, &h), 0);
  EXPECT_EQ(fx.ws.closed, 0u);
  EXPECT_EQ(fx.ws.error_text[0], '\0');
  EXPECT_TRUE(h.taken.empty());
  EXPECT_EQ(fx.ws.rx_len, first.size() + filler.size());
  auto pongs = parse_client_frames(queued(fx.ws));
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload, "hi");
  // Still held on the next call: nothing moves.
  EXPECT_EQ(ws_receive(fx.ws, hold_or_record, &h), 0);
  EXPECT_EQ(fx.ws.rx_len, first.size() + filler.size());
  h.hold = false;
  EXPECT_EQ(ws_receive(fx.ws, hold_or_record, &h), 0);
  ASSERT_EQ(h.taken.size(), 2u);
  EXPECT_EQ(h.taken[0], bytes(100, 'a'));
  EXPECT_EQ(h.taken[1].size(), filler.size() - 4);
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

TEST(WsDecode, SecondCloseIsNotEchoedAgain) {
  fixture fx;
  fx.deliver(bye_close + bye_close);
  std::vector<bytes> handled;
  ASSERT_EQ(ws_receive(fx.ws, record, &handled), 0);
  ASSERT_EQ(fx.ws.closed, 1u);
  // A closed transport decodes nothing more, so one echo is all there is.
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
  fx.ws.closed = 0;  // even when decoding is forced, close_sent prevents a second echo
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
  auto frames = parse_client_frames(queued(fx.ws));
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

TEST(WsDecode, RepliesThatDoNotFitAreDropped) {
  fixture fx;
  // Fill the transmit buffer so that not even an empty control frame fits.
  bytes filler = pattern(ws_tx_capacity - 14 - 3);
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(filler)), 0);
  bytes before = queued(fx.ws);
  fx.deliver(server_frame(0x89, "ping") + bye_close);
  std::vector<bytes> handled;
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
  EXPECT_EQ(queued(fx.ws), before);
  EXPECT_EQ(fx.ws.close_received, 1u);
  EXPECT_EQ(fx.ws.close_code, 1000);
  EXPECT_EQ(fx.ws.close_sent, 0u);  // nothing was queued, so nothing claims to be
  EXPECT_EQ(fx.ws.closed, 1u);
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

struct split_case {
  const char* name;
  bytes frame;
};

class WsDecodeSplit : public ::testing::TestWithParam<split_case> {};

TEST_P(WsDecodeSplit, ByteByByteIsHandledOnlyWhenComplete) {
  fixture fx;
  const bytes& frame = GetParam().frame;
  std::vector<bytes> handled;
  for (size_t i = 0; i < frame.size(); ++i) {
    fx.deliver(frame.substr(i, 1));
    ASSERT_EQ(ws_receive(fx.ws, record, &handled), 0);
    ASSERT_EQ(handled.size(), i + 1 == frame.size() ? 1u : 0u) << "after byte " << i;
    ASSERT_EQ(fx.ws.rx_len, i + 1 == frame.size() ? 0u : i + 1);
  }
  EXPECT_EQ(handled[0], frame.substr(frame.size() - handled[0].size()));
}

INSTANTIATE_TEST_SUITE_P(Forms, WsDecodeSplit,
                         ::testing::Values(split_case{"short", binary("split")},
                                           split_case{"len16", binary(pattern(300))},
                                           split_case{"len64",
                                                      server_frame(0x82, pattern(70), 10)}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(WsDecode, MaskedFrameFailsAsSoonAsItsSecondByteArrives) {
  fixture fx;
  std::vector<bytes> handled;
  fx.deliver(masked_binary.substr(0, 1));
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
  EXPECT_EQ(fx.ws.closed, 0u);
  fx.deliver(masked_binary.substr(1, 1));
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), -1);
  EXPECT_STREQ(fx.ws.error_text, "WS protocol error (masked server frame)");
  EXPECT_EQ(fx.ws.closed, 1u);
}

TEST(WsDecode, ReceiveCapacity) {
  // 10 + 65558 bytes fill the buffer exactly: the largest frame that completes.
  {
    fixture fx;
    std::vector<bytes> handled;
    fx.deliver(binary(pattern(ws_rx_capacity - 10)));
    ASSERT_EQ(fx.ws.rx_len, ws_rx_capacity);
    EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], pattern(ws_rx_capacity - 10));
    EXPECT_EQ(fx.ws.rx_len, 0u);
  }
  // One byte more can never complete; the client fails once the buffer is full.
  const bytes too_big = binary(pattern(ws_rx_capacity - 9));
  fixture fx;
  std::vector<bytes> handled;
  fx.deliver(too_big.substr(0, ws_rx_capacity - 1));
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
  EXPECT_EQ(fx.ws.closed, 0u);
  fx.deliver(too_big.substr(ws_rx_capacity - 1, 1));
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), -1);
  EXPECT_STREQ(fx.ws.error_text, "WS frame exceeds rx capacity (65568 bytes)");
  EXPECT_EQ(fx.ws.closed, 1u);
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(fx.ws.rx_len, ws_rx_capacity);
  // The server is told why before the connection goes: 1009, too big.
  auto frames = parse_client_frames(queued(fx.ws));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x88);
  EXPECT_EQ(frames[0].payload, close_payload(1009, ""));
}

// ---- Fragmented messages.

// A message sent as fragments: the first with `opcode`, the rest
// continuations, FIN on the last; `between` goes after the first fragment.
bytes fragments(uint8_t opcode, const std::vector<bytes>& parts, const bytes& between = "") {
  bytes out;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t first = static_cast<uint8_t>((i == 0 ? opcode : 0) | (i + 1 == parts.size() ? 0x80 : 0));
    out += server_frame(first, parts[i]);
    if (i == 0) out += between;
  }
  return out;
}

struct fragment_case {
  const char* name;
  bytes input;
  int result;
  const char* error;
  std::vector<bytes> handled;
  std::vector<std::pair<uint8_t, bytes>> tx;
  size_t gathered;  // payload bytes of an unfinished message held in front
};

void PrintTo(const fragment_case& c, std::ostream* os) {
  *os << c.name;
}

class WsFragments : public ::testing::TestWithParam<fragment_case> {};

TEST_P(WsFragments, Table) {
  const fragment_case& c = GetParam();
  fixture fx;
  fx.deliver(c.input);
  std::vector<bytes> handled;
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), c.result);
  EXPECT_STREQ(fx.ws.error_text, c.error);
  EXPECT_EQ(handled, c.handled);
  EXPECT_EQ(fx.ws.message_len, c.gathered);
  auto frames = parse_client_frames(queued(fx.ws));
  ASSERT_EQ(frames.size(), c.tx.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, 0x80 | c.tx[i].first);
    EXPECT_EQ(frames[i].payload, c.tx[i].second);
  }
  EXPECT_EQ(fx.ws.closed, (c.result < 0 || (!c.tx.empty() && c.tx.back().first == 0x8)) ? 1u : 0u);
}

const bytes ping_frame = server_frame(0x89, "beat");

INSTANTIATE_TEST_SUITE_P(
    Messages, WsFragments,
    ::testing::Values(
        fragment_case{"three_parts", fragments(0x2, {"aa", "bb", "cc"}), 0, "", {"aabbcc"}, {}, 0},
        fragment_case{"ping_between_is_answered",
                      fragments(0x2, {"aa", "bb", "cc"}, ping_frame),
                      0,
                      "",
                      {"aabbcc"},
                      {{0xA, "beat"}},
                      0},
        fragment_case{"whole_frames_around",
                      binary("x") + fragments(0x2, {pattern(300), pattern(20)}) + binary("y"),
                      0,
                      "",
                      {"x", pattern(300) + pattern(20), "y"},
                      {},
                      0},
        fragment_case{"empty_fragments", fragments(0x2, {"", "ab", ""}), 0, "", {"ab"}, {}, 0},
        fragment_case{"unfinished_waits",
                      server_frame(0x02, "aa") + ping_frame + server_frame(0x00, "bb"),
                      0,
                      "",
                      {},
                      {{0xA, "beat"}},
                      4},
        fragment_case{"fragmented_text_is_ignored",
                      fragments(0x1, {"t1", "t2"}) + binary("z"),
                      0,
                      "",
                      {"z"},
                      {},
                      0},
        fragment_case{"close_between_fragments",
                      server_frame(0x02, "aa") + server_frame(0x88, close_payload(1001, "going")),
                      0,
                      "",
                      {},
                      {{0x8, close_payload(1001, "going")}},
                      0},
        fragment_case{"new_message_inside_one",
                      server_frame(0x02, "aa") + binary("bb"),
                      -1,
                      "WS protocol error (new message inside a fragmented one)",
                      {},
                      {{0x8, close_1002}},
                      2},
        fragment_case{"fragmented_ping",
                      server_frame(0x09, "p") + server_frame(0x80, "q"),
                      -1,
                      "WS protocol error (fragmented control frame)",
                      {},
                      {{0x8, close_1002}},
                      0}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(WsFragments, ArrivingByteByByteIsHandledOnceComplete) {
  fixture fx;
  const bytes wire = fragments(0x2, {"abc", pattern(200), "xyz"}, ping_frame);
  std::vector<bytes> handled;
  for (size_t i = 0; i < wire.size(); ++i) {
    fx.deliver(wire.substr(i, 1));
    ASSERT_EQ(ws_receive(fx.ws, record, &handled), 0) << fx.ws.error_text;
    ASSERT_EQ(handled.size(), i + 1 == wire.size() ? 1u : 0u) << "after byte " << i;
  }
  EXPECT_EQ(handled[0], "abc" + pattern(200) + "xyz");
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

// Feeds `wire` as the loop does: whatever fits the receive buffer, then a
// decode, until all is in or decoding fails.
int feed(fixture& fx, const bytes& wire, std::vector<bytes>& handled) {
  size_t at = 0;
  while (at < wire.size()) {
    size_t room = fx.ws.rx_cap - fx.ws.rx_len;
    if (room == 0) return -2;  // never reached while decoding works
    bytes part = wire.substr(at, std::min(room, size_t{4096}));
    fx.deliver(part);
    at += part.size();
    int r = ws_receive(fx.ws, record, &handled);
    if (r != 0) return r;
  }
  return 0;
}

TEST(WsFragments, TheLargestMessageInSixteenKiBFragmentsIsGatheredWhole) {
  // What the npm "websocket" server sends for a message over 16 KiB: 16 KiB
  // fragments. The largest inbound Noise message (65552 bytes) fits.
  const bytes message = pattern(65552);
  std::vector<bytes> parts;
  for (size_t at = 0; at < message.size(); at += 16384) parts.push_back(message.substr(at, 16384));
  fixture fx;
  std::vector<bytes> handled;
  ASSERT_EQ(feed(fx, fragments(0x2, parts, ping_frame), handled), 0) << fx.ws.error_text;
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], message);
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

TEST(WsFragments, AMessageOverTheCapacityFailsWith1009) {
  std::vector<bytes> parts(5, pattern(16384));  // 81920 bytes
  fixture fx;
  std::vector<bytes> handled;
  EXPECT_EQ(feed(fx, fragments(0x2, parts), handled), -1);
  EXPECT_STREQ(fx.ws.error_text, "WS frame exceeds rx capacity (65568 bytes)");
  EXPECT_TRUE(handled.empty());
  auto frames = parse_client_frames(queued(fx.ws));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, close_payload(1009, ""));
  EXPECT_EQ(fx.ws.close_sent, 1u);
}

TEST(WsFragments, AHeldMessageIsOfferedAgainWithTheFramesBehindIt) {
  fixture fx;
  fx.deliver(fragments(0x2, {"he", "ld"}) + binary("next"));
  holder h;
  EXPECT_EQ(ws_receive(fx.ws, hold_or_record, &h), 0);
  EXPECT_TRUE(h.taken.empty());
  EXPECT_EQ(fx.ws.message_ready, 1u);
  h.hold = false;
  EXPECT_EQ(ws_receive(fx.ws, hold_or_record, &h), 0);
  EXPECT_EQ(h.taken, (std::vector<bytes>{"held", "next"}));
  EXPECT_EQ(fx.ws.rx_len, 0u);
  EXPECT_EQ(fx.ws.message_ready, 0u);
}

TEST(WsDecode, DeclaredLengthNearTwoToThe64DoesNotWrap) {
  fixture fx;
  bytes f = bytes("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFA", 10) + "abcdef";
  fx.deliver(f);
  std::vector<bytes> handled;
  EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(fx.ws.rx_len, f.size());
}

// A handler that ends the transport from inside the callback.
int close_on_first(void* context, std::span<const uint8_t>) {
  ws_close(*static_cast<ws_conn*>(context));
  return ws_frame_taken;
}

TEST(WsDecode, HandlerThatClosesTheTransportEndsDecoding) {
  fixture fx;
  fx.deliver(binary("a") + binary("b"));
  EXPECT_EQ(ws_receive(fx.ws, close_on_first, &fx.ws), 0);
  EXPECT_EQ(fx.ws.closed, 1u);
  EXPECT_EQ(fx.ws.rx_buf, nullptr);
  EXPECT_EQ(fx.ws.socket, ws_no_socket);
}

TEST(WsClose, ReleasesEverythingAndResetClears) {
  fixture fx;
  ASSERT_EQ(ws_queue_frame(fx.ws, ws_op_binary, as_span(pattern(3))), 0);
  ws_set_error(fx.ws, "%s", "kept");
  ws_close(fx.ws);
  EXPECT_EQ(fx.ws.socket, ws_no_socket);
  EXPECT_EQ(fx.ws.rx_buf, nullptr);
  EXPECT_EQ(fx.ws.tx_buf, nullptr);
  EXPECT_EQ(fx.ws.rx_len + fx.ws.rx_cap + fx.ws.tx_len + fx.ws.tx_cap, 0u);
  EXPECT_EQ(fx.ws.closed, 1u);
  EXPECT_STREQ(fx.ws.error_text, "kept");
  // The peer sees the connection end.
  EXPECT_EQ(recv_exact(fx.server(), 1), "");
  ws_close(fx.ws);  // a second close is harmless

  ws_reset(fx.ws);
  EXPECT_EQ(fx.ws.closed, 0u);
  EXPECT_STREQ(fx.ws.error_text, "");
  ASSERT_EQ(ws_alloc_buffers(fx.ws), 0);
  EXPECT_EQ(fx.ws.rx_cap, ws_rx_capacity);
  EXPECT_EQ(fx.ws.tx_cap, ws_tx_capacity);
}

TEST(WsSetError, CutsAt159BytesAndReplaces) {
  ws_conn ws;
  ws_set_error(ws, "code %d", 7);
  EXPECT_STREQ(ws.error_text, "code 7");
  ws_set_error(ws, "%s", bytes(300, 'e').c_str());
  EXPECT_EQ(strlen(ws.error_text), 159u);
  // A cut inside a character leaves that character out.
  ws_set_error(ws, "%s\xc3\xa9", bytes(158, 'e').c_str());
  EXPECT_EQ(std::string(ws.error_text), bytes(158, 'e'));
}

// ---- Upgrade.

// The request, with the key taken out and checked.
bytes request_without_key(const bytes& request, bytes& key) {
  const bytes field = "Sec-WebSocket-Key: ";
  size_t at = request.find(field);
  if (at == bytes::npos) return request;
  size_t end = request.find("\r\n", at);
  key = request.substr(at + field.size(), end - at - field.size());
  return request.substr(0, at + field.size()) + "KEY" + request.substr(end);
}

// The header fields every accepted upgrade carries; {accept} stands for the
// value that answers the request's key.
const bytes upgrade_fields =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n";

// Reads the request on the server end and answers with `response`, its
// {accept} replaced by the value for the request's key, from a thread (the
// client blocks in ws_upgrade meanwhile). The request lands in `*request`.
// With `hang_up` the server half-closes after it; with `byte_by_byte` the
// response goes out one byte every 2 ms.
std::thread answer_upgrade(int server, bytes response, bytes* request = nullptr,
                           bool hang_up = false, bool byte_by_byte = false) {
  return std::thread([server, response, request, hang_up, byte_by_byte] {
    bytes got;
    while (got.find("\r\n\r\n") == bytes::npos) {
      bytes more = recv_available(server, 5000);
      if (more.empty()) return;
      got += more;
    }
    bytes key;
    request_without_key(got, key);
    char accept[ws_accept_size];
    ws_accept_value(accept, key);
    bytes out = response;
    for (size_t at; (at = out.find("{accept}")) != bytes::npos;) out.replace(at, 8, accept);
    if (byte_by_byte) {
      for (char ch : out) {
        send_all(server, bytes(1, ch));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      send_all(server, out);
    }
    if (hang_up) shutdown(server, SHUT_WR);
    if (request) *request = got;
  });
}

TEST(WsAccept, AnswersThePublishedExampleKey) {
  auto v = crypto_test::load_vectors("sha1_rfc3174.json");
  ASSERT_GE(v["websocket_accept"].size(), 1u);
  for (const auto& row : v["websocket_accept"].items) {
    char accept[ws_accept_size];
    ws_accept_value(accept, row["key"].str());
    EXPECT_EQ(bytes(accept), row["accept"].str());
  }
}

bytes expected_request(const bytes& host_port) {
  return "GET /ws/v2/bridge HTTP/1.1\r\nHost: " + host_port +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: KEY\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

TEST(WsUpgrade, SendsTheRequestAndKeepsFrameBytesAfterTheHeader) {
  std::vector<bytes> keys;
  for (int round = 0; round < 2; ++round) {
    fixture fx;
    const bytes response = "HTTP/1.1 101 Switching Protocols\r\n" + upgrade_fields + "\r\n";
    bytes request;
    std::thread server = answer_upgrade(
        fx.server(), response + binary("first") + binary("second").substr(0, 3), &request);
    int rc = ws_upgrade(fx.ws, "127.0.0.1", fx.pair.port);
    server.join();
    ASSERT_EQ(rc, 0) << fx.ws.error_text;
    EXPECT_STREQ(fx.ws.error_text, "");

    bytes key;
    EXPECT_EQ(request_without_key(request, key),
              expected_request("127.0.0.1:" + std::to_string(fx.pair.port)));
    ASSERT_EQ(key.size(), 24u);
    uint8_t nonce[17];
    EXPECT_EQ(base64_decode(nonce, key), 16u);
    keys.push_back(key);

    // The frame that came with the response is decoded by the first receive.
    EXPECT_EQ(fx.ws.rx_len, binary("first").size() + 3);
    std::vector<bytes> handled;
    EXPECT_EQ(ws_receive(fx.ws, record, &handled), 0);
    EXPECT_EQ(handled, std::vector<bytes>{"first"});
    EXPECT_EQ(fx.ws.rx_len, 3u);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST(WsUpgrade, HostHeaderAlwaysCarriesThePort) {
  fixture fx;
  bytes request;
  std::thread server =
      answer_upgrade(fx.server(), "HTTP/1.1 101 OK\r\n" + upgrade_fields + "\r\n", &request);
  int rc = ws_upgrade(fx.ws, "bridge.example.test", 80);
  server.join();
  ASSERT_EQ(rc, 0) << fx.ws.error_text;
  bytes key;
  EXPECT_EQ(request_without_key(request, key), expected_request("bridge.example.test:80"));
}

TEST(WsUpgrade, ResponseArrivingByteByByteIsReadUpToTheBlankLine) {
  fixture fx;
  const bytes response = "HTTP/1.0 101 Switching\r\nX: y\r\n" + upgrade_fields + "\r\n";
  std::thread server = answer_upgrade(fx.server(), response, nullptr, false, true);
  int rc = ws_upgrade(fx.ws, "127.0.0.1", fx.pair.port);
  server.join();
  EXPECT_EQ(rc, 0) << fx.ws.error_text;
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

struct response_case {
  const char* name;
  bytes response;
  bool hang_up;  // the server half-closes after the response
  int result;
  bytes error;  // expected error_text
  size_t rx_len = 0;
};

void PrintTo(const response_case& c, std::ostream* os) {
  *os << c.name;
}

class WsUpgradeResponse : public ::testing::TestWithParam<response_case> {};

TEST_P(WsUpgradeResponse, Table) {
  const response_case& c = GetParam();
  fixture fx;
  std::thread server = answer_upgrade(fx.server(), c.response, nullptr, c.hang_up);
  ws_upgrade_waits waits;
  waits.response_ms = 300;  // the silent cases end by this wait
  EXPECT_EQ(ws_upgrade(fx.ws, "127.0.0.1", fx.pair.port, waits), c.result);
  server.join();
  EXPECT_EQ(bytes(fx.ws.error_text), c.error);
  EXPECT_EQ(fx.ws.rx_len, c.rx_len);
  EXPECT_EQ(fx.ws.closed, 0u);
}

const bytes no_response = "no Upgrade response (server hung up or timed out)";
const bytes long_line = "HTTP/1.1 400 " + bytes(300, 'L');

INSTANTIATE_TEST_SUITE_P(
    Responses, WsUpgradeResponse,
    ::testing::Values(
        response_case{"http11_101", "HTTP/1.1 101 Switching Protocols\r\n" + upgrade_fields + "\r\n",
                      false, 0, ""},
        response_case{"http10_101", "HTTP/1.0 101\r\n" + upgrade_fields + "\r\n", false, 0, ""},
        response_case{"other_lines_after_101",
                      "HTTP/1.1 101x\r\nnot a header at all\r\n" + upgrade_fields + "\r\nAB", false,
                      0, "", 2},
        response_case{"zero_byte_in_header",
                      bytes("HTTP/1.1 101 \0z\r\n", 17) + upgrade_fields + "\r\n", false, 0, ""},
        // Names and tokens in any case, values with space around them, the
        // Connection token in a list.
        response_case{"fields_in_any_case",
                      "HTTP/1.1 101 OK\r\nupgrade:WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
                      "sec-websocket-accept:  {accept} \r\n\r\n",
                      false, 0, ""},
        response_case{"wrong_accept",
                      "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                      false, -1, "WS upgrade rejected: Sec-WebSocket-Accept does not answer the key"},
        response_case{"no_accept",
                      "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false,
                      -1, "WS upgrade rejected: no Sec-WebSocket-Accept header"},
        response_case{"two_accepts",
                      "HTTP/1.1 101 OK\r\n" + upgrade_fields + "Sec-WebSocket-Accept: {accept}\r\n\r\n",
                      false, -1, "WS upgrade rejected: Sec-WebSocket-Accept does not answer the key"},
        response_case{"no_upgrade_field",
                      "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                      false, -1, "WS upgrade rejected: no \"Upgrade: websocket\" header"},
        response_case{"no_connection_field",
                      "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                      false, -1, "WS upgrade rejected: no \"Connection: Upgrade\" header"},
        response_case{"unrequested_protocol",
                      "HTTP/1.1 101 OK\r\n" + upgrade_fields + "Sec-WebSocket-Protocol: chat\r\n\r\n",
                      false, -1, "WS upgrade rejected: unrequested Sec-WebSocket-Protocol: chat"},
        response_case{"unrequested_extension",
                      "HTTP/1.1 101 OK\r\n" + upgrade_fields +
                          "sec-websocket-extensions: permessage-deflate\x1b\r\n\r\n",
                      false, -1,
                      "WS upgrade rejected: unrequested sec-websocket-extensions: "
                      "permessage-deflate?"},
        response_case{"status_200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, -1,
                      "WS upgrade rejected: HTTP/1.1 200 OK"},
        response_case{"status_10", "HTTP/1.1 10\r\n\r\n", false, -1,
                      "WS upgrade rejected: HTTP/1.1 10"},
        response_case{"lower_case", "http/1.1 101 ok\r\n\r\n", false, -1,
                      "WS upgrade rejected: http/1.1 101 ok"},
        response_case{"control_bytes_shown_as_marks", "HTTP/1.1 403 \x1b[2J\x07no\r\n\r\n", false,
                      -1, "WS upgrade rejected: HTTP/1.1 403 ?[2J?no"},
        response_case{"long_status_line", long_line + "\r\n\r\n", false, -1,
                      ("WS upgrade rejected: " + long_line).substr(0, 159)},
        response_case{"hang_up_mid_header", "HTTP/1.1 101 Switching\r\n", true, -1, no_response},
        response_case{"hang_up_at_once", "", true, -1, no_response},
        response_case{"silence", "HTTP/1.1 101", false, -1, no_response},
        response_case{"header_never_ends", bytes(5000, 'a'), false, -1, no_response}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(WsUpgrade, LeftoverLargerThanTheReceiveBufferFails) {
  fixture fx;
  // A deliberately tiny receive buffer, so a response read can overfill it.
  fx.ws.rx_buf = std::make_unique<uint8_t[]>(4);
  fx.ws.rx_cap = 4;
  std::thread server =
      answer_upgrade(fx.server(), "HTTP/1.1 101 OK\r\n" + upgrade_fields + "\r\n" + binary("12345"));
  EXPECT_EQ(ws_upgrade(fx.ws, "127.0.0.1", fx.pair.port), -1);
  server.join();
  EXPECT_STREQ(fx.ws.error_text, "first frame too large");
  EXPECT_EQ(fx.ws.rx_len, 0u);
}

TEST(WsUpgrade, RequestTooLargeSendsNothing) {
  fixture fx;
  EXPECT_EQ(ws_upgrade(fx.ws, bytes(1000, 'h'), 443), -1);
  EXPECT_STREQ(fx.ws.error_text, "request too large");
  EXPECT_EQ(recv_available(fx.server(), 50), "");
}

TEST(WsUpgrade, SendToAClosedPeerFails) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ws_conn ws;
  ASSERT_EQ(ws_alloc_buffers(ws), 0);
  ws.socket = sv[0];
  close(sv[1]);
  EXPECT_EQ(ws_upgrade(ws, "127.0.0.1", 9), -1);
  EXPECT_EQ(bytes(ws.error_text),
            "send Upgrade request failed (errno " + std::to_string(EPIPE) + ")");
}

TEST(WsUpgrade, WithoutBuffersFails) {
  fixture fx;
  fx.ws.rx_buf.reset();
  EXPECT_EQ(ws_upgrade(fx.ws, "127.0.0.1", fx.pair.port), -1);
  EXPECT_STRNE(fx.ws.error_text, "");
  EXPECT_EQ(recv_available(fx.server(), 50), "");
}

// ---- Against a real WebSocket server (the npm "ws" package of the dev backend).

// True when node runs and the dev backend's npm package `package` is installed.
bool node_package_present(const char* package) {
  const std::string module =
      test_support::source_path(std::string("tools/dev-backend/node_modules/") + package);
  return system("node --version >/dev/null 2>&1") == 0 && access(module.c_str(), R_OK) == 0;
}

// Starts tests/net/`script` on the npm package `package`; it prints the port
// it listens on, which is read into `port`.
void start_node_peer(const char* package, const char* script, FILE*& server, uint16_t& port) {
  const std::string module =
      test_support::source_path(std::string("tools/dev-backend/node_modules/") + package);
  const std::string path = test_support::source_path(std::string("tests/net/") + script);
  const std::string command = "node '" + path + "' '" + module + "'";
  server = popen(command.c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, server), nullptr);
  port = static_cast<uint16_t>(atoi(line));
  ASSERT_GT(port, 0);
}

// Connects `ws` to the loopback server on `port` and upgrades it.
void connect_upgraded(ws_conn& ws, uint16_t port) {
  ASSERT_EQ(ws_alloc_buffers(ws), 0);
  ws.socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(connect(ws.socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  set_nonblocking(ws.socket);
  ASSERT_EQ(ws_upgrade(ws, "127.0.0.1", port), 0) << ws.error_text;
}

TEST(WsInterop, RealServerAcceptsTheUpgradeAndFramesBothWays) {
  if (!node_package_present("ws")) GTEST_SKIP() << "node or the ws package is not available";
  FILE* server = nullptr;
  uint16_t port = 0;
  ws_conn ws;
  ASSERT_NO_FATAL_FAILURE(start_node_peer("ws", "ws_echo_server.js", server, port));
  ASSERT_NO_FATAL_FAILURE(connect_upgraded(ws, port));

  // The server greets with what it saw, pings, and echoes every binary frame;
  // "bye" makes it close with 4401.
  std::vector<bytes> sent = {pattern(5), pattern(65536), pattern(300)};
  for (const bytes& p : sent) ASSERT_EQ(ws_queue_frame(ws, ws_op_binary, as_span(p)), 0);
  std::vector<bytes> got;
  bool bye_queued = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ws.closed && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ws_flush(ws), 0) << ws.error_text;
    pollfd pfd{ws.socket, POLLIN, 0};
    if (poll(&pfd, 1, 50) == 1) {
      ssize_t n = recv(ws.socket, ws.rx_buf.get() + ws.rx_len, ws.rx_cap - ws.rx_len, 0);
      ASSERT_GT(n, 0) << "server hung up";
      ws.rx_len += static_cast<size_t>(n);
    }
    // Also decodes what arrived together with the upgrade response.
    ASSERT_EQ(ws_receive(ws, record, &got), 0) << ws.error_text;
    if (got.size() == sent.size() + 2 && !bye_queued) {
      ASSERT_EQ(ws_queue_frame(ws, ws_op_binary, as_span(bytes("bye"))), 0);
      bye_queued = true;
    }
  }
  ASSERT_EQ(ws.closed, 1u);
  ASSERT_EQ(got.size(), sent.size() + 2);
  EXPECT_EQ(got[0], "/ws/v2/bridge 127.0.0.1:" + std::to_string(port));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i + 1], sent[i]);
  EXPECT_EQ(got.back(), "pong hello");  // our pong carried the ping's payload back
  EXPECT_EQ(ws.close_received, 1u);
  EXPECT_EQ(ws.close_code, 4401);
  EXPECT_STREQ(ws.close_reason, "bye now");
  EXPECT_EQ(ws.close_sent, 1u);
  EXPECT_EQ(ws_flush(ws), 0);  // the echo goes out; the server then exits
  ws_close(ws);
  int status = pclose(server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Against the npm "websocket" server, which fragments what it sends.

// Runs the client loop against `port` until closed: flush, read, decode.
// Queues "bye" once `want` payloads have arrived.
void run_until_closed(ws_conn& ws, std::vector<bytes>& got, size_t want) {
  bool bye_queued = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ws.closed && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ws_flush(ws), 0) << ws.error_text;
    pollfd pfd{ws.socket, POLLIN, 0};
    if (poll(&pfd, 1, 50) == 1) {
      ssize_t n = recv(ws.socket, ws.rx_buf.get() + ws.rx_len, ws.rx_cap - ws.rx_len, 0);
      ASSERT_GT(n, 0) << "server hung up";
      ws.rx_len += static_cast<size_t>(n);
    }
    ASSERT_EQ(ws_receive(ws, record, &got), 0) << ws.error_text;
    if (got.size() == want && !bye_queued) {
      ASSERT_EQ(ws_queue_frame(ws, ws_op_binary, as_span(bytes("bye"))), 0);
      bye_queued = true;
    }
  }
}

bytes node_pattern(size_t n, int seed) {
  bytes s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

TEST(WsInterop, FragmentingServerMessagesAreGatheredAndTheLargestFrameIsTaken) {
  if (!node_package_present("websocket")) GTEST_SKIP() << "node or the websocket package is not available";
  FILE* server = nullptr;
  uint16_t port = 0;
  ws_conn ws;
  ASSERT_NO_FATAL_FAILURE(start_node_peer("websocket", "websocket_pkg_server.js", server, port));
  ASSERT_NO_FATAL_FAILURE(connect_upgraded(ws, port));

  // The largest frame the bridge sends (one Noise message of 65535 bytes) is
  // within the package's frame limit; its echo comes back in fragments.
  const bytes largest = pattern(65535);
  ASSERT_EQ(ws_queue_frame(ws, ws_op_binary, as_span(largest)), 0);
  std::vector<bytes> got;
  run_until_closed(ws, got, 4);
  ASSERT_EQ(ws.closed, 1u) << ws.error_text;
  EXPECT_STREQ(ws.error_text, "");
  ASSERT_EQ(got.size(), 4u);
  // (Compared as flags: a failure would print tens of kilobytes.)
  EXPECT_TRUE(got[0] == node_pattern(40000, 1)) << got[0].size();
  EXPECT_TRUE(got[1] == node_pattern(20000, 2)) << got[1].size();
  // The ping between the fragments was answered at once; the echo of the
  // largest frame comes after the pong's answer or before it.
  const bool pong_first = got[2].size() < 100;
  EXPECT_EQ(got[pong_first ? 2 : 3], "pong between");
  EXPECT_TRUE(got[pong_first ? 3 : 2] == largest) << got[pong_first ? 3 : 2].size();
  EXPECT_EQ(ws.close_code, 4401);
  EXPECT_EQ(ws_flush(ws), 0);
  ws_close(ws);
  int status = pclose(server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
