#include "bridge/conn.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "account/credentials.h"
#include "account/identity.h"
#include "bridge/dispatch.h"
#include "bridge/sessions.h"
#include "bridge/steps.h"
#include "cli/console.h"
#include "crypto/wipe.h"
#include "functions/router.h"
#include "net/endpoint.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "util/json.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace {

constexpr int loop_poll_ms = 50;            // bounds the latency of terminal output
constexpr int connect_wait_ms = 10000;      // per address tried
constexpr int64_t identity_delay_ms = 100;  // between the auth frame and the identity frame
constexpr uint16_t plain_http_port = 80;    // left out of an http:// URL

constexpr const char* handshake_failed_text =
    "noise handshake failed (server identity changed \xE2\x80\x94 re-run `quillmote-bridge login`)";
constexpr const char* decrypt_failed_text =
    "noise decrypt failed (corrupt frame, replay, or out-of-order)";

void fail_poll(bridge_conn& conn, int err) {
  bridge_fail(conn, "poll failed (%s %d)", socket_error_label, err);
}

#ifdef _WIN32
// The loop's wait: the socket alone (a pseudo console's pipes cannot join it).
int loop_poll(bridge_conn& conn, bool want_read, bool want_write, int timeout_ms, short& revents) {
  return socket_poll(conn.ws.socket, want_read, want_write, timeout_ms, revents);
}
#else
// The loop's one poll set: the socket first, then every live terminal, so a
// pass starts as soon as either has something instead of after the full wait.
// `revents` is the socket's.
int loop_poll(bridge_conn& conn, bool want_read, bool want_write, int timeout_ms, short& revents) {
  session_table* table = conn.sessions;
  if (!table || !table->poll_set)
    return socket_poll(conn.ws.socket, want_read, want_write, timeout_ms, revents);
  pollfd* set = table->poll_set.get();
  set[0] = pollfd{conn.ws.socket, socket_poll_events(want_read, want_write), 0};
  // With the queue too full to read terminals, only the socket counts.
  const bool terminals = bridge_has_room(conn, session_read_queue_room);
  int epoll_fd = terminals ? sessions_epoll_prepare(conn) : -1;
  size_t n = 1;
  if (epoll_fd >= 0)
    set[n++] = pollfd{epoll_fd, POLLIN, 0};
  else if (terminals)
    n += sessions_poll_fds(std::span(set + 1, table->capacity), conn);
  int r = poll(set, static_cast<nfds_t>(n), timeout_ms);
  revents = set[0].revents;
  if (epoll_fd >= 0 && r >= 0) sessions_epoll_collect(conn, (set[1].revents & POLLIN) != 0);
  return r;
}
#endif

// Resolves host:port and connects to the first address that answers, leaving a
// non-blocking socket with Nagle's algorithm off in `ws`. Returns 0, or -1 with
// the transport error text set.
int connect_socket(ws_conn& ws, const char* host, uint16_t port) {
  if (socket_startup() != 0) {
    ws_set_error(ws, "WSAStartup failed");
    return -1;
  }
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  socket_failure why;
  if (socket_connect(ws.socket, why, host, service, connect_wait_ms) == 0) {
    socket_no_delay(ws.socket);
    return 0;
  }
  char text[socket_text_size];
  if (why.resolve != 0)
    ws_set_error(ws, "DNS lookup failed for %s: %s", host,
                 socket_resolve_error_text(text, why.resolve));
  else if (why.system != 0)
    ws_set_error(ws, "cannot connect to %s:%u%s", host, static_cast<unsigned>(port),
                 socket_connect_error_detail(text, why.system));
  else
    ws_set_error(ws, "no response from %s:%u (timed out)", host, static_cast<unsigned>(port));
  return -1;
}

// Size of the masked client frame ws_queue_frame makes for a payload length:
// the 2-byte header, a 16- or 64-bit extended length, and the 4-byte mask.
size_t client_frame_size(size_t payload) {
  constexpr size_t short_max = 125;
  constexpr size_t medium_max = 65535;
  constexpr size_t mask = 4;
  size_t header = payload <= short_max ? 2 : (payload <= medium_max ? 4 : 10);
  return header + mask + payload;
}

void wipe_noise(bridge_conn& conn) {
  conn.handshake_done = 0;
  secure_wipe(&conn.noise, sizeof conn.noise);
  secure_wipe(&conn.ciphers, sizeof conn.ciphers);
}

void send_auth_frame(bridge_conn& conn) {
  char frame[bridge_auth_frame_size];
  int n = bridge_auth_frame(frame, conn.device_id, conn.device_secret);
  if (n < 0) {
    bridge_fail(conn, "failed to build auth frame");
  } else if (bridge_send(conn, std::string_view(frame, static_cast<size_t>(n))) != 0) {
    bridge_fail(conn, "failed to send auth frame");
  } else {
    conn.auth_sent_ms = monotonic_ms();
  }
  secure_wipe(frame, sizeof frame);
}

// Whether the queue can take all that handling one more inbound message may
// send; until it can, received frames wait undecrypted.
bool inbound_room(const bridge_conn& conn) {
  return bridge_has_room(conn, dispatch_queue_room);
}

// Called by ws_receive for every complete binary frame: the handshake's second
// message, or one transport message. A transport message waits in the receive
// buffer while the outbound queue lacks room for its replies.
int on_binary_frame(void* context, std::span<const uint8_t> payload) {
  bridge_conn& conn = *static_cast<bridge_conn*>(context);
  ptrdiff_t length = -1;
  if (conn.handshake_done) {
    if (!inbound_room(conn)) {
      conn.inbound_held = 1;
      return ws_frame_held;
    }
    conn.inbound_held = 0;
    length = noise_decrypt(conn.ciphers.recv, conn.message_buf, {}, payload);
    if (length < 0) {
      bridge_fail(conn, "%s", decrypt_failed_text);
      return ws_frame_taken;
    }
  } else {
    uint8_t unused[noise_payload_max];
    int r = noise_read_message2(conn.noise, unused, payload);
    secure_wipe(unused, sizeof unused);
    if (r < 0 || noise_split(conn.ciphers, conn.noise) != 0) {
      bridge_fail(conn, "%s", handshake_failed_text);
      return ws_frame_taken;
    }
    conn.handshake_done = 1;
    length = 0;
  }
  if (length == 0) {
    send_auth_frame(conn);
    return ws_frame_taken;
  }
  std::string_view message(reinterpret_cast<const char*>(conn.message_buf),
                           static_cast<size_t>(length));
  trace_recv(message);
  dispatch_message(conn, message);
  return ws_frame_taken;
}

// Records a CLOSE frame received in this attempt for the supervisor.
void note_server_close(bridge_conn& conn) {
  if (!conn.ws.close_received) return;
  conn.server_closed = 1;
  conn.server_close_code = conn.ws.close_code;
  // Frames are handled in order, so this says whether message 2 came first.
  conn.server_close_after_handshake = conn.handshake_done;
  snprintf(conn.server_close_reason, sizeof conn.server_close_reason, "%s", conn.ws.close_reason);
}

// Reads what the socket has and decodes it. Returns 0 while the connection
// goes on, -1 when it failed or the transport closed.
int read_socket(bridge_conn& conn) {
  ws_conn& ws = conn.ws;
  if (ws_receive(ws, on_binary_frame, &conn) != 0) return -1;
  if (ws.closed) return -1;
  while (ws.rx_len < ws.rx_cap) {
    long n = socket_recv(ws.socket, std::span(ws.rx_buf.get() + ws.rx_len, ws.rx_cap - ws.rx_len));
    if (n > 0) {
      ws.rx_len += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      (void)ws_receive(ws, on_binary_frame, &conn);
      if (ws.error_text[0] == '\0')
        ws_set_error(ws, "%s",
                     ws.close_received ? "peer closed connection"
                                       : "TCP EOF (peer closed without WS CLOSE)");
      ws.closed = 1;
      return -1;
    }
    int e = socket_last_error();
    if (socket_interrupted(e)) continue;
    if (socket_would_block(e)) break;
    ws_set_error(ws, "recv() failed (errno %d)", e);
    ws.closed = 1;
    return -1;
  }
  if (ws_receive(ws, on_binary_frame, &conn) != 0) return -1;
  return ws.closed ? -1 : 0;
}

// Hands on the frames that waited in the receive buffer for queue room, once
// there is room again. Returns 0, or -1 when decoding failed.
int take_held_frames(bridge_conn& conn) {
  ws_conn& ws = conn.ws;
  if (!conn.inbound_held || ws.closed || ws.rx_len == 0 || !inbound_room(conn)) return 0;
  conn.inbound_held = 0;
  return ws_receive(ws, on_binary_frame, &conn);
}

// One pass of the message loop.
void run_pass(bridge_conn& conn) {
  ws_conn& ws = conn.ws;
  short revents = 0;
  // While received frames wait for queue room, the socket is not read either:
  // the wait is for the queue to drain, which a writable socket tells.
  const bool want_read = !conn.inbound_held || !conn.handshake_done;
  int r = loop_poll(conn, want_read, ws.tx_len > 0, loop_poll_ms, revents);
  if (r < 0) {
    int e = socket_last_error();
    if (socket_interrupted(e)) return;
    fail_poll(conn, e);
    return;
  }
  if (revents & socket_ready_error) {
    bridge_fail(conn, "socket error (revents=0x%x)", static_cast<unsigned>(revents));
    return;
  }
  if (revents & socket_ready_read) {
    int outcome = read_socket(conn);
    note_server_close(conn);
    if (outcome != 0 || ws.closed) {
      const char* reason = ws.error_text;
      if (reason[0] == '\0')
        reason = conn.identity_sent ? "peer closed connection (server died or network dropped)"
                                    : "peer closed connection before authentication";
      bridge_fail(conn, "%s", reason);
      // The echo of a server's CLOSE is worth one try; the socket is going anyway.
      if (ws.tx_len > 0) (void)ws_flush(ws);
      conn.stop = 1;
      return;
    }
  }
  if ((revents & socket_ready_write) && ws_flush(ws) != 0) {
    bridge_fail(conn, "%s", ws.error_text);
    return;
  }
  if (take_held_frames(conn) != 0) {
    bridge_fail(conn, "%s", ws.error_text);
    return;
  }
  if (conn.handshake_done && !conn.identity_sent && conn.auth_sent_ms != 0 &&
      monotonic_ms() - conn.auth_sent_ms >= identity_delay_ms) {
    char identity[identity_text_size];
    int n = build_identity(identity, identity_form::wrapped);
    if (n <= 0 || bridge_send(conn, std::string_view(identity, static_cast<size_t>(n))) != 0) {
      bridge_fail(conn, "failed to send identity frame");
      return;
    }
    conn.identity_sent = 1;
    if (conn.user_label && conn.user_label[0]) {
      // The label comes from the credentials file; it has a stored e-mail
      // address's room.
      char label[256];
      fprintf(stderr, "\xE2\x9C\x93 Authenticated as %s\n", console_safe(label, conn.user_label));
    } else {
      fprintf(stderr, "\xE2\x9C\x93 Authenticated\n");
    }
  }
  sessions_poll(conn);
  if (ws.tx_len > 0 && ws_flush(ws) != 0) bridge_fail(conn, "%s", ws.error_text);
}

// Ends an attempt that failed before the loop.
int fail_setup(bridge_conn& conn, bool with_transport_text) {
  char text[ws_error_text_size];
  snprintf(text, sizeof text, "%s", conn.ws.error_text);
  ws_close(conn.ws);
  if (with_transport_text) bridge_fail(conn, "%s", text);
  wipe_noise(conn);
  return -1;
}

}  // namespace

bridge_conn::~bridge_conn() {
  router_stop(*this);
  wipe_noise(*this);
  secure_wipe(session_token, sizeof session_token);
  secure_wipe(message_buf, sizeof message_buf);
}

void bridge_api_url(char (&out)[bridge_api_url_size], const char* host, uint16_t port) {
  if (!endpoint_host_is_private(host))
    snprintf(out, sizeof out, "%s://%s", "https", host);
  else if (port == plain_http_port)
    snprintf(out, sizeof out, "%s://%s", "http", host);
  else
    snprintf(out, sizeof out, "%s://%s:%u", "http", host, static_cast<unsigned>(port));
}

int bridge_auth_frame(std::span<char, bridge_auth_frame_size> out, const char* device_id,
                      const char* device_secret) {
  json_out j{out.data(), out.size(), 0};
  if (json_put_raw(j, "{") != 0 || json_put_field(j, "type", "auth", -1, false) != 0 ||
      json_put_field(j, "deviceId", device_id, -1, true) != 0 ||
      json_put_field(j, "secret", device_secret, -1, true) != 0)
    return -1;
  if (j.position >= bridge_auth_frame_size - 1) return -1;
  out[j.position++] = '}';
  return static_cast<int>(j.position);
}

void bridge_fail(bridge_conn& conn, const char* format, ...) {
  if (conn.fatal_text[0] == '\0') {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(conn.fatal_text, sizeof conn.fatal_text, format, args);
    va_end(args);
    if (n < 0) conn.fatal_text[0] = '\0';
  }
  conn.stop = 1;
  conn.result = 1;
}

bool bridge_has_room(const bridge_conn& conn, size_t room) {
  const ws_conn& ws = conn.ws;
  return !ws.tx_buf || ws.tx_cap - ws.tx_len >= room;
}

int bridge_send(bridge_conn& conn, std::string_view text) {
  ws_conn& ws = conn.ws;
  if (ws.closed || !conn.handshake_done) return -1;
  trace_send(text);
  if (text.size() > bridge_send_max) return -1;
  // A message encrypted but then not queued would still use up a nonce, and
  // the backend's next decryption would fail: make sure the frame fits first.
  if (!ws.tx_buf || client_frame_size(text.size() + noise_tag_len) > ws.tx_cap - ws.tx_len)
    return -1;
  uint8_t sealed[bridge_encrypt_size];
  cipher_state& cs = conn.ciphers.send;
  uint64_t nonce = cs.nonce;
  ptrdiff_t n = noise_encrypt(
      cs, sealed, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (n < 0) return -1;
  int r =
      ws_queue_frame(ws, ws_op_binary, std::span<const uint8_t>(sealed, static_cast<size_t>(n)));
  // Not sent: the nonce goes back, as if this message had never been encrypted.
  if (r != 0) cs.nonce = nonce;
  return r;
}

void set_session_token(bridge_conn& conn, std::optional<std::string_view> token) {
  if (!token || token->empty() || token->size() >= sizeof conn.session_token) {
    secure_wipe(conn.session_token, sizeof conn.session_token);
    fprintf(stderr, "subagent_token: missing or invalid 'token' field; ignoring\n");
    return;
  }
  memcpy(conn.session_token, token->data(), token->size());
  conn.session_token[token->size()] = '\0';
  fprintf(stderr, "device session token received (%zu bytes)\n", token->size());
  credential_set rec{};
  memcpy(rec.apiToken, token->data(), token->size());
  // A token that cannot be saved still serves this connection.
  (void)merge_credentials(rec);
  credentials_wipe(rec);
}

int bridge_run_connection(bridge_conn& conn, const char* device_id, const char* device_secret,
                          const char* host, uint16_t port,
                          std::span<const uint8_t, noise_key_len> backend_key) {
  conn.device_id = device_id;
  conn.device_secret = device_secret;
  bridge_api_url(conn.api_url, host, port);

  wipe_noise(conn);
  noise_init(conn.noise, backend_key);

  ws_reset(conn.ws);
  conn.inbound_held = 0;
  if (ws_alloc_buffers(conn.ws, bridge_queue_size) != 0) return fail_setup(conn, true);
  if (connect_socket(conn.ws, host, port) != 0) return fail_setup(conn, true);
  if (ws_upgrade(conn.ws, host, port) != 0) return fail_setup(conn, true);

  uint8_t message1[noise_message1_len];
  if (noise_write_message1(conn.noise, message1) < 0 ||
      ws_queue_frame(conn.ws, ws_op_binary, message1) != 0) {
    bridge_fail(conn, "failed to start noise handshake");
    return fail_setup(conn, false);
  }

  while (!conn.stop) run_pass(conn);

  ws_close(conn.ws);
  wipe_noise(conn);
  return conn.result;
}
