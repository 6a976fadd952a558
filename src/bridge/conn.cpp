#include "bridge/conn.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "account/credentials.h"
#include "account/identity.h"
#include "bridge/dispatch.h"
#include "bridge/phases.h"
#include "bridge/sessions.h"
#include "bridge/steps.h"
#include "bridge/trace.h"
#include "crypto/wipe.h"
#include "functions/router.h"
#include "net/endpoint.h"
#include "net/proxy.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "util/console.h"
#include "util/json.h"

namespace {

constexpr int connect_wait_ms = 10000;      // per address tried
constexpr int64_t identity_delay_ms = 100;  // between the auth frame and the identity frame
constexpr int64_t save_retry_ms = 100;      // between tries at saving the session token
constexpr uint16_t plain_http_port = 80;    // left out of an http:// URL

constexpr const char* handshake_failed_text =
    "noise handshake failed (server identity changed since login)";
// A message 2 that does not even decrypt says nothing about the backend's
// key: a transport fault or something that is not the backend.
constexpr const char* handshake_corrupt_text =
    "noise handshake failed (message 2 malformed or corrupt)";
constexpr const char* decrypt_failed_text =
    "noise decrypt failed (corrupt frame, replay, or out-of-order)";

void fail_poll(bridge_conn& conn, int err) {
  bridge_fail(conn, "poll failed (%s %d)", socket_error_label, err);
}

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
  std::string proxy_error;
  if (proxy_connect(ws.socket, why, proxy_error, host, service, connect_wait_ms) == 0) {
    socket_no_delay(ws.socket);
    return 0;
  }
  if (!proxy_error.empty()) {
    ws_set_error(ws, "%s", proxy_error.c_str());
    return -1;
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
  return sink_has_room(conn.events, dispatch_queue_room);
}

// Called by ws_receive for every complete binary frame: the handshake's second
// message, or one transport message. A transport message waits in the receive
// buffer while the outbound queue lacks room for its replies.
int on_binary_frame(void* context, std::span<const uint8_t> payload) {
  bridge_conn& conn = *static_cast<bridge_conn*>(context);
  ptrdiff_t length = -1;
  if (conn.handshake_done) {
    // An input still waits for its program: what came after it waits too.
    if (!inbound_room(conn) || conn.input_hold.held) {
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
      if (r == noise_key_mismatch) {
        bridge_fail(conn, "%s", handshake_failed_text);
        conn.handshake_refused = 1;
      } else {
        bridge_fail(conn, "%s", handshake_corrupt_text);
      }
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
  if (conn.wire_trace) trace_recv(message);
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
  conn.rx_unread = 0;
  if (ws_receive(ws, on_binary_frame, &conn) != 0) return -1;
  if (ws.closed) return -1;
  while (ws.rx_len < ws.rx_cap) {
    long n = socket_recv(ws.socket, std::span(ws.rx_buf.get() + ws.rx_len, ws.rx_cap - ws.rx_len));
    if (n > 0) {
      ws.rx_len += static_cast<size_t>(n);
      conn.last_inbound_ms = monotonic_ms();
      conn.pings_unanswered = 0;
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
  if (!conn.inbound_held || ws.closed || ws.rx_len == 0 || !inbound_room(conn) ||
      conn.input_hold.held)
    return 0;
  conn.inbound_held = 0;
  return ws_receive(ws, on_binary_frame, &conn);
}

// Keeps an idle link alive through proxies that cut silent connections, and
// notices one that died without a word: a ping after each interval without
// a byte from the backend; when that many pings all went unanswered, the
// attempt ends. Returns false when it ended.
bool keep_alive(bridge_conn& conn, bridge_loop& loop) {
  if (conn.ping_interval_ms <= 0) return true;
  const int64_t now = monotonic_ms();
  int64_t due = conn.last_inbound_ms + conn.ping_interval_ms * (conn.pings_unanswered + 1);
  if (now >= due) {
    if (conn.pings_unanswered >= bridge_ping_tries) {
      bridge_fail(conn, "no answer from the backend for %lld s",
                  static_cast<long long>((now - conn.last_inbound_ms) / 1000));
      return false;
    }
    // One that does not fit now counts all the same: a queue that does not
    // drain is part of what a dead link looks like.
    (void)ws_queue_frame(conn.ws, ws_op_ping, {});
    ++conn.pings_unanswered;
    due += conn.ping_interval_ms;
  }
  loop_wake_by(loop, due);
  return true;
}

// The identity frame is still to go once its delay has passed.
bool identity_due(const bridge_conn& conn) {
  return conn.handshake_done && !conn.identity_sent && conn.auth_sent_ms != 0;
}

// One pass of the message loop.
// One try at saving the connection's session token, never waiting for the
// credentials lock: any process of the user can hold it (a read-only open is
// enough to lock it), and the loop must not stall behind it. While it is held
// the token is kept and tried again a little later; a token that cannot be
// saved still serves this connection.
void try_saving_session_token(bridge_conn& conn) {
  credential_set rec{};
  std::snprintf(rec.apiToken, sizeof rec.apiToken, "%s", conn.session_token);
  const int r = merge_credentials_try(rec);
  credentials_wipe(rec);
  conn.token_unsaved = r == 1 ? 1 : 0;
  if (r == 1) conn.token_retry_ms = monotonic_ms() + save_retry_ms;
  if (r < 0)
    fprintf(stderr, "warn: the device session token was not saved; it serves this connection\n");
}

void run_pass(bridge_conn& conn) {
  ws_conn& ws = conn.ws;
  bridge_loop& loop = conn.sessions->loop;
  // While received frames wait for queue room, the socket is not read either:
  // the wait is for the queue to drain, which a writable socket tells.
  const bool want_read = (!conn.inbound_held && !conn.input_hold.held) || !conn.handshake_done;
  const uint32_t wanted = (want_read ? wait_read : 0) | (ws.tx_len > 0 ? wait_write : 0);
  if (identity_due(conn)) loop_wake_by(loop, conn.auth_sent_ms + identity_delay_ms);
  if (conn.token_unsaved) {
    if (monotonic_ms() >= conn.token_retry_ms) try_saving_session_token(conn);
    if (conn.token_unsaved) loop_wake_by(loop, conn.token_retry_ms);
  }
  if (!keep_alive(conn, loop)) return;
  // Bytes already received (behind the upgrade response) are not waited for.
  const int limit = conn.rx_unread ? 0 : -1;
  uint32_t ready = 0;
  uint32_t system_bits = 0;
  int error = 0;
  int r = loop_wait(loop, wanted, sessions_wait_terminals(conn), limit, ready, system_bits, error);
  if (r == wait_interrupted) return;
  if (r < 0) {
    fail_poll(conn, error);
    return;
  }
  if (ready & wait_error) {
    bridge_fail(conn, "socket error (revents=0x%x)", static_cast<unsigned>(system_bits));
    return;
  }
  if ((ready & (wait_read | wait_hangup)) || conn.rx_unread) {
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
  if ((ready & wait_write) && ws_flush(ws) != 0) {
    bridge_fail(conn, "%s", ws.error_text);
    return;
  }
  (void)dispatch_held_input(conn);
  if (take_held_frames(conn) != 0) {
    bridge_fail(conn, "%s", ws.error_text);
    return;
  }
  if (identity_due(conn) && monotonic_ms() - conn.auth_sent_ms >= identity_delay_ms) {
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

// Writes what is queued now, as far as the socket takes it. A write error is
// left for the pass's own flush, which meets it again and reports it.
void push_now(ws_conn& ws) {
  if (ws.socket != ws_no_socket && ws.tx_len > 0) (void)ws_flush(ws);
}

int send_on_queue(void* context, std::string_view text) {
  bridge_conn& conn = *static_cast<bridge_conn*>(context);
  if (conn.ws.closed || !conn.handshake_done) return sink_closed;
  if (bridge_send(conn, text) != 0) return sink_full;
  // A full enough queue leaves at once; a socket that would not take more
  // is not tried again before the loop's wait finds it writable.
  if (conn.ws.tx_len >= bridge_push_size && !conn.ws.tx_blocked) push_now(conn.ws);
  return sink_queued;
}

bool queue_has_room(const void* context, size_t room) {
  return bridge_has_room(*static_cast<const bridge_conn*>(context), room);
}

void push_queue(void* context) {
  push_now(static_cast<bridge_conn*>(context)->ws);
}

}  // namespace

bridge_conn::bridge_conn()
    : events{send_on_queue, queue_has_room, push_queue, this,
             std::span<char>(output_b64_buf, sizeof output_b64_buf)} {}

bridge_conn::~bridge_conn() {
  router_stop(sink_reply(events));
  wipe_noise(*this);
  secure_wipe(session_token, sizeof session_token);
  secure_wipe(message_buf, sizeof message_buf);
}

int bridge_ping_seconds() {
  const char* text = getenv("BRIDGE_PING_S");
  if (!text || !*text) return bridge_ping_default_s;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end == '\0' && v >= 0 && v <= 3600) return static_cast<int>(v);
  // Said once a run, not at every reconnect.
  static bool warned = false;
  if (!warned) {
    warned = true;
    char shown[64];
    fprintf(stderr,
            "warn: BRIDGE_PING_S=%s is not a whole number of seconds from 0 to 3600; using %d\n",
            console_safe(shown, std::string_view(text, strnlen(text, sizeof shown - 1))),
            bridge_ping_default_s);
  }
  return bridge_ping_default_s;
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

void bridge_conn_reset(bridge_conn& conn) {
  conn.stop = 0;
  conn.result = 0;
  conn.identity_sent = 0;
  conn.inbound_held = 0;
  conn.rx_unread = 0;
  conn.auth_sent_ms = 0;
  conn.server_closed = 0;
  conn.server_close_code = 0;
  conn.server_close_after_handshake = 0;
  conn.handshake_refused = 0;
  memset(conn.server_close_reason, 0, sizeof conn.server_close_reason);
  memset(conn.fatal_text, 0, sizeof conn.fatal_text);
  secure_wipe(conn.session_token, sizeof conn.session_token);
  conn.token_unsaved = 0;
  ws_reset(conn.ws);
  wipe_noise(conn);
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
  // Looked up once a connection: every streamed event passes here.
  if (conn.wire_trace) trace_send(text);
  if (text.size() > bridge_send_max) return -1;
  if (!ws.tx_buf) return -1;
  // Sealed no longer than Noise allows: a strict peer would drop the link.
  static_assert(bridge_encrypt_size <= noise_message_max);
  uint8_t sealed[bridge_encrypt_size];
  cipher_state& cs = conn.ciphers.send;
  uint64_t nonce = cs.nonce;
  ptrdiff_t n = noise_encrypt(
      cs, sealed, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (n < 0) return -1;
  int r =
      ws_queue_frame(ws, ws_op_binary, std::span<const uint8_t>(sealed, static_cast<size_t>(n)));
  // A message encrypted but not queued (the frame does not fit) must not use
  // up its nonce, or the backend's next decryption would fail: it goes back,
  // as if this message had never been encrypted.
  if (r != 0) cs.nonce = nonce;
  return r;
}

void set_session_token(bridge_conn& conn, std::optional<std::string_view> token) {
  if (!token || token->empty() || token->size() >= sizeof conn.session_token) {
    secure_wipe(conn.session_token, sizeof conn.session_token);
    conn.token_unsaved = 0;
    fprintf(stderr, "subagent_token: missing or invalid 'token' field; ignoring\n");
    return;
  }
  memcpy(conn.session_token, token->data(), token->size());
  conn.session_token[token->size()] = '\0';
  fprintf(stderr, "device session token received (%zu bytes)\n", token->size());
  try_saving_session_token(conn);
}

int bridge_run_connection(bridge_conn& conn, const char* device_id, const char* device_secret,
                          const char* host, uint16_t port,
                          std::span<const uint8_t, noise_key_len> backend_key) {
  conn.device_id = device_id;
  conn.device_secret = device_secret;
  bridge_api_url(conn.api_url, host, port);

  conn.handshake_refused = 0;
  wipe_noise(conn);
  noise_init(conn.noise, backend_key);

  ws_reset(conn.ws);
  conn.inbound_held = 0;
  conn.wire_trace = wire_trace_enabled() ? 1 : 0;
  if (!conn.sessions || !conn.sessions->slots) {
    ws_set_error(conn.ws, "no session table");
    return fail_setup(conn, true);
  }
  if (ws_alloc_buffers(conn.ws, bridge_queue_size) != 0) return fail_setup(conn, true);
  if (connect_socket(conn.ws, host, port) != 0) return fail_setup(conn, true);
  if (ws_upgrade(conn.ws, host, port) != 0) return fail_setup(conn, true);
  // What came in the same packet as the upgrade response (the server's CLOSE,
  // say) is handled by the first pass, without waiting for the socket.
  conn.rx_unread = conn.ws.rx_len > 0;
  conn.ping_interval_ms = int64_t{bridge_ping_seconds()} * 1000;
  conn.last_inbound_ms = monotonic_ms();
  conn.pings_unanswered = 0;

  uint8_t message1[noise_message1_len];
  if (noise_write_message1(conn.noise, message1) < 0 ||
      ws_queue_frame(conn.ws, ws_op_binary, message1) != 0) {
    bridge_fail(conn, "failed to start noise handshake");
    return fail_setup(conn, false);
  }

  loop_watch_socket(conn.sessions->loop, conn.ws.socket);
  while (!conn.stop) run_pass(conn);

  loop_forget_socket(conn.sessions->loop);
  ws_close(conn.ws);
  wipe_noise(conn);
  return conn.result;
}
