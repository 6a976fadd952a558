#include "net/rpc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/random.h"
#include "crypto/wipe.h"
#include "platform/clock.h"
#include "util/hex.h"

namespace {

// Waits a careful user would accept before calling the backend unreachable.
constexpr int default_connect_ms = 10000;
constexpr int default_reply_ms = 30000;
constexpr size_t frame_header_len = 4;
// Room for the tag a sealed request gains, with a margin.
constexpr size_t request_overhead = 64;

// A zero-initialised heap buffer of `size` bytes, or an empty one.
rpc_buffer allocate(size_t size) {
  uint8_t* p = new (std::nothrow) uint8_t[size > 0 ? size : 1]();
  return rpc_buffer(p, rpc_buffer_free{size});
}

// Wipes a session and the key copy on every path out of the handshake.
struct session_wiper {
  noise_session& s;
  ~session_wiper() { secure_wipe(&s, sizeof s); }
};

}  // namespace

rpc_wait_limits rpc_default_wait_limits() {
  rpc_wait_limits limits{default_connect_ms, default_reply_ms};
  const char* text = std::getenv("QUILLMOTE_TEST_RPC_TIMEOUT_MS");
  if (text && *text) {
    char* end = nullptr;
    long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms > 0) {
      if (ms < limits.connect_ms) limits.connect_ms = static_cast<int>(ms);
      if (ms < limits.reply_ms) limits.reply_ms = static_cast<int>(ms);
    }
  }
  return limits;
}

void rpc_buffer_free::operator()(uint8_t* p) const {
  if (!p) return;
  secure_wipe(p, size);
  delete[] p;
}

rpc_client::~rpc_client() {
  rpc_close(*this);
}

void rpc_close(rpc_client& c) {
  tcp_close(c.socket);
  secure_wipe(&c.transport, sizeof c.transport);
}

int rpc_send_frame(const tcp_socket& s, std::span<const uint8_t> body, long long deadline_ms) {
  if (body.size() > UINT32_MAX) return -1;
  uint32_t n = static_cast<uint32_t>(body.size());
  uint8_t header[frame_header_len] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (tcp_send_all(s, header, deadline_ms) != 0) return -1;
  return tcp_send_all(s, body, deadline_ms);
}

ptrdiff_t rpc_recv_frame(rpc_buffer& body, const tcp_socket& s, long long deadline_ms) {
  body.reset();
  uint8_t header[frame_header_len];
  if (tcp_recv_exact(s, header, deadline_ms) != 0) return -1;
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
               (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n < 1 || n > rpc_frame_max) return -1;
  rpc_buffer got = allocate(n);
  if (!got) return -1;
  if (tcp_recv_exact(s, std::span<uint8_t>(got.get(), n), deadline_ms) != 0) return -1;
  body = std::move(got);
  return static_cast<ptrdiff_t>(n);
}

void rpc_report_proxy_failure(const char* address) {
  std::fprintf(
      stderr,
      "error: cannot reach %s through the HTTP proxy named above.\n"
      "  - Check the proxy variable (https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY), or\n"
      "    add the host to NO_PROXY to connect directly.\n",
      address);
}

int rpc_connect(rpc_client& c, const char* host, const char* port,
                const uint8_t (*expected_key)[noise_key_len],
                uint8_t (*learnt_key)[noise_key_len]) {
  rpc_close(c);
  const int tcp = tcp_connect(c.socket, host, port, c.limits.connect_ms);
  if (tcp != 0) return tcp == tcp_proxy_failed ? rpc_proxy_failed : -1;

  noise_session session;
  session_wiper wiper{session};
  if (expected_key)
    noise_init(session, std::span<const uint8_t, noise_key_len>(*expected_key));
  else
    noise_init(session, std::nullopt);

  uint8_t message1[noise_message1_len];
  uint8_t payload[noise_payload_max];
  rpc_buffer message2;
  long long deadline = monotonic_ms() + c.limits.reply_ms;
  ptrdiff_t got = -1;
  bool ok = noise_write_message1(session, message1) == static_cast<int>(noise_message1_len) &&
            rpc_send_frame(c.socket, message1, deadline) == 0 &&
            (got = rpc_recv_frame(message2, c.socket, deadline)) > 0 &&
            noise_read_message2(
                session, payload,
                std::span<const uint8_t>(message2.get(), static_cast<size_t>(got))) >= 0 &&
            noise_split(c.transport, session) == 0;
  secure_wipe(payload, sizeof payload);
  if (!ok) {
    rpc_close(c);
    return -2;
  }
  if (learnt_key) std::memcpy(*learnt_key, session.rs, noise_key_len);
  return 0;
}

ptrdiff_t rpc_call(rpc_buffer& response, rpc_client& c, std::string_view request) {
  response.reset();
  if (c.socket.fd == socket_none) return -1;
  size_t sealed_capacity = request.size() + request_overhead;
  rpc_buffer sealed = allocate(sealed_capacity);
  if (!sealed) return -1;
  ptrdiff_t sealed_len = noise_encrypt(
      c.transport.send, std::span<uint8_t>(sealed.get(), sealed_capacity),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (sealed_len < 0) return -1;
  long long deadline = monotonic_ms() + c.limits.reply_ms;
  if (rpc_send_frame(c.socket,
                     std::span<const uint8_t>(sealed.get(), static_cast<size_t>(sealed_len)),
                     deadline) != 0)
    return -1;
  sealed.reset();

  rpc_buffer frame;
  deadline = monotonic_ms() + c.limits.reply_ms;
  ptrdiff_t frame_len = rpc_recv_frame(frame, c.socket, deadline);
  if (frame_len < 0) return -1;
  rpc_buffer plain = allocate(static_cast<size_t>(frame_len));
  if (!plain) return -1;
  ptrdiff_t plain_len = noise_decrypt(
      c.transport.recv, std::span<uint8_t>(plain.get(), static_cast<size_t>(frame_len)), {},
      std::span<const uint8_t>(frame.get(), static_cast<size_t>(frame_len)));
  if (plain_len < 0) return -1;
  response = std::move(plain);
  return plain_len;
}

int rpc_split_address(char (&host)[rpc_host_size], char (&port)[rpc_port_size],
                      const char* address) {
  const char* colon = std::strrchr(address, ':');
  if (!colon) return -1;
  size_t host_len = static_cast<size_t>(colon - address);
  if (host_len >= rpc_host_size) return -2;
  std::memcpy(host, address, host_len);
  host[host_len] = '\0';
  std::snprintf(port, sizeof port, "%s", colon + 1);
  return 0;
}

int rpc_request_id(char (&out)[rpc_request_id_size]) {
  uint8_t raw[(rpc_request_id_size - 1) / 2];
  out[0] = '\0';
  if (random_bytes(raw) != 0) return -1;
  return hex_encode(out, raw) == rpc_request_id_size - 1 ? 0 : -1;
}

int rpc_request_once(char (&response)[rpc_response_size], const char* address,
                     const char* expected_key_hex, std::string_view request,
                     char (*learnt_key_hex)[rpc_key_hex_size]) {
  // A socket layer that does not start is reported there; the connect below
  // then fails with its own message.
  (void)tcp_startup();
  uint8_t expected[noise_key_len];
  if (expected_key_hex && (std::strlen(expected_key_hex) != 2 * noise_key_len ||
                           hex_decode(expected, std::string_view(expected_key_hex)) != 0)) {
    std::fprintf(stderr, "error: stored pubkey is corrupt (re-run login)\n");
    return -1;
  }
  char host[rpc_host_size];
  char port[rpc_port_size];
  int split = rpc_split_address(host, port, address);
  if (split == -1) {
    std::fprintf(stderr, "error: invalid address (missing port): %s\n", address);
    return -1;
  }
  if (split == -2) {
    std::fprintf(stderr, "error: host too long\n");
    return -1;
  }

  rpc_client client;
  uint8_t learnt[noise_key_len];
  int connected = rpc_connect(client, host, port, expected_key_hex ? &expected : nullptr,
                              learnt_key_hex ? &learnt : nullptr);
  if (connected == rpc_proxy_failed) {
    rpc_report_proxy_failure(address);
    return -1;
  }
  if (connected == -1) {
    std::fprintf(stderr,
                 "error: cannot reach %s (TCP connect failed).\n"
                 "  - Is the server running and listening on this host:port?\n"
                 "  - Check firewall / network. Try: nc -zv %s %s\n",
                 address, host, port);
    return -1;
  }
  if (connected != 0) {
    std::fprintf(stderr,
                 "error: connected to %s but Noise handshake failed.\n"
                 "  - Server identity changed since login \xE2\x80\x94 log in again.\n"
                 "  - Or the port isn't a Noise endpoint.\n",
                 address);
    return -1;
  }
  if (learnt_key_hex && hex_encode(*learnt_key_hex, learnt) != 2 * noise_key_len) return -1;

  rpc_buffer reply;
  ptrdiff_t reply_len = rpc_call(reply, client, request);
  rpc_close(client);
  if (reply_len < 0) return -1;
  size_t kept = static_cast<size_t>(reply_len) < rpc_response_size - 1
                    ? static_cast<size_t>(reply_len)
                    : rpc_response_size - 1;
  std::memcpy(response, reply.get(), kept);
  response[kept] = '\0';
  return static_cast<int>(kept);
}
