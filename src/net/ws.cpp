#include "net/ws.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <new>

#include "crypto/random.h"
#include "crypto/sha1.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "util/base64.h"
#include "util/json.h"

namespace {

// ---- Upgrade.

constexpr const char* upgrade_path = "/ws/v2/bridge";
constexpr size_t request_size = 1024;
constexpr size_t response_size = 4096;
constexpr size_t key_bytes = 16;  // RFC 6455: a random 16-byte nonce, sent as Base64
constexpr std::string_view header_end = "\r\n\r\n";
constexpr std::string_view status_ok_11 = "HTTP/1.1 101";
constexpr std::string_view status_ok_10 = "HTTP/1.0 101";
constexpr int rejected_line_max = 159;  // what error_text can carry

constexpr const char* no_response_text = "no Upgrade response (server hung up or timed out)";
constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Copies peer text for error_text with control bytes shown as '?', so that
// it cannot drive the terminal it ends up on.
void show_peer_text(char (&shown)[rejected_line_max + 1], std::string_view text) {
  size_t len = std::min<size_t>(text.size(), rejected_line_max);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    shown[i] = (c < 0x20 || c == 0x7F) ? '?' : text[i];
  }
  shown[len] = '\0';
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether the comma-separated list `value` holds `token` (case aside).
bool list_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (same_letters(trim_space(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Checks the header fields of a 101 response against what was asked: the
// upgrade to "websocket", the key's accept value, and neither a subprotocol
// nor an extension, since none was offered. Returns 0, or -1 with the reason.
int check_upgrade_fields(ws_conn& ws, std::string_view head, std::string_view key) {
  char expected[ws_accept_size];
  ws_accept_value(expected, key);
  bool upgrade = false, connection = false, accept_seen = false, accept_ok = false;
  char shown[rejected_line_max + 1];
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    at = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_space(line.substr(0, colon));
    std::string_view value = trim_space(line.substr(colon + 1));
    if (same_letters(name, "Upgrade")) {
      upgrade = upgrade || same_letters(value, "websocket");
    } else if (same_letters(name, "Connection")) {
      connection = connection || list_has_token(value, "Upgrade");
    } else if (same_letters(name, "Sec-WebSocket-Accept")) {
      accept_ok = !accept_seen && value == std::string_view(expected);
      accept_seen = true;
    } else if (same_letters(name, "Sec-WebSocket-Protocol") ||
               same_letters(name, "Sec-WebSocket-Extensions")) {
      show_peer_text(shown, line);
      ws_set_error(ws, "WS upgrade rejected: unrequested %s", shown);
      return -1;
    }
  }
  const char* why = nullptr;
  if (!upgrade)
    why = "no \"Upgrade: websocket\" header";
  else if (!connection)
    why = "no \"Connection: Upgrade\" header";
  else if (!accept_seen)
    why = "no Sec-WebSocket-Accept header";
  else if (!accept_ok)
    why = "Sec-WebSocket-Accept does not answer the key";
  if (!why) return 0;
  ws_set_error(ws, "WS upgrade rejected: %s", why);
  return -1;
}

int64_t deadline_after(int ms) {
  return monotonic_ms() + std::max(ms, 0);
}

// Sends all of `data`, waiting for writability while the socket would block.
// Returns 0, or -1 with the error number in `err`.
int send_all(ws_socket s, std::span<const uint8_t> data, int wait_ms, int& err) {
  auto deadline = deadline_after(wait_ms);
  size_t sent = 0;
  while (sent < data.size()) {
    long r = socket_send(s, data.subspan(sent));
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    int e = r == 0 ? 0 : socket_last_error();
    if (r < 0 && socket_interrupted(e)) continue;
    if (r == 0 || socket_would_block(e)) {
      int w = socket_wait_until(s, true, deadline);
      if (w > 0) continue;
      // A timeout leaves the would-block error as the one to report.
      err = w < 0 ? socket_last_error() : e;
      return -1;
    }
    err = e;
    return -1;
  }
  return 0;
}

// Reads until the response header is complete. On success `held` is the number
// of bytes in `buf` and `body` the offset just past the blank line.
int read_response(ws_socket s, char (&buf)[response_size], size_t& held, size_t& body,
                  int wait_ms) {
  auto deadline = deadline_after(wait_ms);
  held = 0;
  buf[0] = '\0';
  for (;;) {
    if (held + 1 >= response_size) return -1;
    if (socket_wait_until(s, false, deadline) <= 0) return -1;
    long r =
        socket_recv(s, std::span(reinterpret_cast<uint8_t*>(buf) + held, response_size - 1 - held));
    if (r == 0) return -1;
    if (r < 0) {
      int e = socket_last_error();
      if (socket_interrupted(e) || socket_would_block(e)) continue;
      return -1;
    }
    held += static_cast<size_t>(r);
    buf[held] = '\0';
    if (held >= header_end.size()) {
      // Searched as bytes, so a zero byte inside the header cannot hide its end.
      size_t pos = std::string_view(buf, held).find(header_end);
      if (pos != std::string_view::npos) {
        body = pos + header_end.size();
        return 0;
      }
    }
  }
}

// ---- Frames.

constexpr uint8_t fin_bit = 0x80;
constexpr uint8_t mask_bit = 0x80;
constexpr uint8_t opcode_bits = 0x0F;
constexpr uint8_t length_code_bits = 0x7F;
constexpr size_t max_short_length = 125;  // carried in the length code itself
constexpr uint8_t length_code_16 = 126;   // a 16-bit length follows
constexpr uint8_t length_code_64 = 127;   // a 64-bit length follows
constexpr size_t max_16_bit_length = 65535;
constexpr size_t mask_size = 4;
constexpr size_t close_code_size = 2;

// Header size of a client frame (masking key included) for a payload length.
size_t client_header_size(size_t length) {
  if (length <= max_short_length) return 2 + mask_size;
  if (length <= max_16_bit_length) return 2 + 2 + mask_size;
  return 2 + 8 + mask_size;
}

// Removes the first `n` bytes of the receive buffer.
void rx_consume(ws_conn& ws, size_t n) {
  if (n == 0) return;
  memmove(ws.rx_buf.get(), ws.rx_buf.get() + n, ws.rx_len - n);
  ws.rx_len -= n;
}

constexpr uint8_t rsv_bits = 0x70;
constexpr uint8_t control_opcodes = 0x8;  // opcodes 8 to 15 are control frames
constexpr uint16_t close_protocol_error = 1002;
constexpr uint16_t close_too_big = 1009;
constexpr uint16_t close_no_status = 1005;  // reported for a CLOSE without a code

// Ends the connection over a server frame that breaks the protocol: the
// frames before it are removed, a CLOSE with `code` is queued (it leaves
// with the caller's last flush) and decoding stops.
int fail_connection(ws_conn& ws, size_t consumed, uint16_t code, const char* text) {
  rx_consume(ws, consumed);
  if (!ws.close_sent) {
    const uint8_t payload[close_code_size] = {static_cast<uint8_t>(code >> 8),
                                              static_cast<uint8_t>(code)};
    if (ws_queue_frame(ws, ws_op_close, payload) == 0) ws.close_sent = 1;
  }
  ws_set_error(ws, "%s", text);
  ws.closed = 1;
  return -1;
}

int protocol_error(ws_conn& ws, size_t consumed, const char* text) {
  return fail_connection(ws, consumed, close_protocol_error, text);
}

void forget_message(ws_conn& ws) {
  ws.message_open = 0;
  ws.message_ready = 0;
  ws.message_opcode = 0;
  ws.message_len = 0;
}

}  // namespace

ws_conn::~ws_conn() {
  socket_close(socket);
}

void ws_reset(ws_conn& ws) {
  ws_close(ws);
  ws.mask_pool_used = sizeof ws.mask_pool;  // a new connection draws fresh keys
  ws.closed = 0;
  ws.close_sent = 0;
  ws.close_code = 0;
  ws.close_received = 0;
  forget_message(ws);
  memset(ws.close_reason, 0, sizeof ws.close_reason);
  memset(ws.error_text, 0, sizeof ws.error_text);
}

int ws_alloc_buffers(ws_conn& ws, size_t tx_capacity) {
  tx_capacity = std::max(tx_capacity, ws_tx_capacity);
  std::unique_ptr<uint8_t[]> rx(new (std::nothrow) uint8_t[ws_rx_capacity]);
  std::unique_ptr<uint8_t[]> tx(new (std::nothrow) uint8_t[tx_capacity]);
  if (!rx || !tx) {
    ws_set_error(ws, "out of memory");
    return -1;
  }
  ws.rx_buf = std::move(rx);
  ws.rx_len = 0;
  ws.rx_cap = ws_rx_capacity;
  ws.tx_buf = std::move(tx);
  ws.tx_len = 0;
  ws.tx_cap = tx_capacity;
  return 0;
}

void ws_set_error(ws_conn& ws, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(ws.error_text, sizeof ws.error_text, format, args);
  va_end(args);
  if (n < 0) {
    ws.error_text[0] = '\0';
  } else if (static_cast<size_t>(n) >= sizeof ws.error_text) {
    // Cut to fit: on a character boundary.
    ws.error_text[json_utf8_trim(std::string_view(ws.error_text, sizeof ws.error_text - 1))] = '\0';
  }
}

int ws_upgrade(ws_conn& ws, std::string_view host, uint16_t port, const ws_upgrade_waits& waits) {
  if (!ws.rx_buf || !ws.tx_buf) {
    ws_set_error(ws, "transport buffers not allocated");
    return -1;
  }

  uint8_t nonce[key_bytes];
  if (random_bytes(nonce) != 0) {
    ws_set_error(ws, "random source failed");
    return -1;
  }
  char key[base64_encoded_length(key_bytes) + 1];
  if (base64_encode(key, nonce) == 0) {
    ws_set_error(ws, "random source failed");
    return -1;
  }

  char request[request_size];
  int n = -1;
  if (host.size() < request_size) {
    n = snprintf(request, sizeof request,
                 "GET %s HTTP/1.1\r\nHost: %.*s:%u\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                 upgrade_path, static_cast<int>(host.size()), host.data(),
                 static_cast<unsigned>(port), key);
  }
  if (n <= 0 || static_cast<size_t>(n) >= request_size) {
    ws_set_error(ws, "request too large");
    return -1;
  }

  int err = 0;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(request), static_cast<size_t>(n));
  if (send_all(ws.socket, bytes, waits.send_ms, err) != 0) {
    ws_set_error(ws, "send Upgrade request failed (errno %d)", err);
    return -1;
  }

  char response[response_size];
  size_t held = 0;
  size_t body = 0;
  if (read_response(ws.socket, response, held, body, waits.response_ms) != 0) {
    ws_set_error(ws, "%s", no_response_text);
    return -1;
  }

  std::string_view text(response, held);
  if (!text.starts_with(status_ok_11) && !text.starts_with(status_ok_10)) {
    std::string_view line = text.substr(0, text.find("\r\n"));
    // The line comes from an unauthenticated peer and ends up on a terminal.
    char shown[rejected_line_max + 1];
    show_peer_text(shown, line);
    ws_set_error(ws, "WS upgrade rejected: %s", shown);
    return -1;
  }
  if (check_upgrade_fields(ws, text.substr(0, body), key) != 0) return -1;

  size_t leftover = held - body;
  if (leftover > ws.rx_cap) {
    ws_set_error(ws, "first frame too large");
    return -1;
  }
  memcpy(ws.rx_buf.get(), response + body, leftover);
  ws.rx_len = leftover;
  return 0;
}

void ws_accept_value(char (&out)[ws_accept_size], std::string_view key) {
  sha1_state s;
  sha1_init(s);
  sha1_update(s, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  sha1_update(s,
              std::span(reinterpret_cast<const uint8_t*>(accept_guid.data()), accept_guid.size()));
  uint8_t digest[sha1_hash_len];
  sha1_final(s, digest);
  size_t n = base64_encode(std::span<char>(out, ws_accept_size), digest);
  out[n] = '\0';
}

int ws_queue_frame(ws_conn& ws, uint8_t opcode, std::span<const uint8_t> payload) {
  if (ws.closed || opcode > opcode_bits || !ws.tx_buf) return -1;
  size_t length = payload.size();
  if (length > ws.tx_cap) return -1;  // also keeps the sums below from wrapping
  size_t header = client_header_size(length);
  size_t frame = header + length;
  if (frame > ws.tx_cap - ws.tx_len) return -1;

  // Each key is unpredictable all the same: fresh bytes of the system's
  // source, used once.
  if (ws.mask_pool_used + mask_size > sizeof ws.mask_pool) {
    if (random_bytes(ws.mask_pool) != 0) return -1;
    ws.mask_pool_used = 0;
  }
  uint8_t mask[mask_size];
  memcpy(mask, ws.mask_pool + ws.mask_pool_used, mask_size);
  ws.mask_pool_used += mask_size;

  uint8_t* out = ws.tx_buf.get() + ws.tx_len;
  out[0] = static_cast<uint8_t>(fin_bit | opcode);
  size_t at = 2;
  if (length <= max_short_length) {
    out[1] = static_cast<uint8_t>(mask_bit | length);
  } else if (length <= max_16_bit_length) {
    out[1] = mask_bit | length_code_16;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    at = 4;
  } else {
    out[1] = mask_bit | length_code_64;
    uint64_t wide = length;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(wide >> (56 - 8 * i));
    at = 10;
  }
  memcpy(out + at, mask, mask_size);
  at += mask_size;
  // Eight bytes at a time (the key twice), then the rest byte by byte: the
  // key's phase is the same at every multiple of eight.
  uint8_t twice[2 * mask_size];
  memcpy(twice, mask, mask_size);
  memcpy(twice + mask_size, mask, mask_size);
  uint64_t wide_mask;
  memcpy(&wide_mask, twice, sizeof wide_mask);
  size_t i = 0;
  for (; i + sizeof wide_mask <= length; i += sizeof wide_mask) {
    uint64_t word;
    memcpy(&word, payload.data() + i, sizeof word);
    word ^= wide_mask;
    memcpy(out + at + i, &word, sizeof word);
  }
  for (; i < length; ++i) out[at + i] = payload[i] ^ mask[i % mask_size];
  ws.tx_len += frame;
  return 0;
}

int ws_flush(ws_conn& ws) {
  size_t done = 0;
  int result = 0;
  while (done < ws.tx_len) {
    long r =
        socket_send(ws.socket, std::span<const uint8_t>(ws.tx_buf.get() + done, ws.tx_len - done));
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) break;  // nothing accepted: treat as would-block rather than spin
    int e = socket_last_error();
    if (socket_interrupted(e)) continue;
    if (socket_would_block(e)) break;
    ws_set_error(ws, "send() failed (errno %d)", e);
    result = -1;
    break;
  }
  if (done > 0) {
    memmove(ws.tx_buf.get(), ws.tx_buf.get() + done, ws.tx_len - done);
    ws.tx_len -= done;
  }
  ws.tx_blocked = result == 0 && ws.tx_len > 0 ? 1 : 0;
  return result;
}

int ws_receive(ws_conn& ws, ws_binary_handler on_binary, void* context) {
  if (ws.closed || !ws.rx_buf) return 0;
  // A gathered message the handler held last time goes first.
  if (ws.message_ready) {
    if (on_binary(context, std::span<const uint8_t>(ws.rx_buf.get(), ws.message_len)) ==
        ws_frame_held)
      return 0;
    if (!ws.rx_buf) return 0;
    rx_consume(ws, ws.message_len);
    forget_message(ws);
  }
  // Frames are consumed in place; the handled ones are removed in one move at
  // the end, which leaves the buffer as if each had been removed in turn. The
  // gathered part of a fragmented message stays in front of them.
  size_t pos = ws.message_len;
  while (ws.rx_len - pos >= 2) {
    const uint8_t* f = ws.rx_buf.get() + pos;
    size_t avail = ws.rx_len - pos;
    // No extension was agreed, so no reserved bit may be set: a server that
    // compresses anyway must not reach the Noise layer as garbled messages.
    if (f[0] & rsv_bits)
      return protocol_error(ws, pos, "WS protocol error (reserved bits set, no extension agreed)");
    if (f[1] & mask_bit) return protocol_error(ws, pos, "WS protocol error (masked server frame)");

    uint8_t code = f[1] & length_code_bits;
    size_t header = 2;
    uint64_t length = code;
    if (code == length_code_16) {
      if (avail < 4) break;
      length = (uint64_t{f[2]} << 8) | f[3];
      header = 4;
    } else if (code == length_code_64) {
      if (avail < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | f[2 + i];
      header = 10;
    }
    const uint8_t opcode = f[0] & opcode_bits;
    const bool fin = (f[0] & fin_bit) != 0;
    const bool control = (opcode & control_opcodes) != 0;
    // A control frame may come between fragments, never in them.
    if (control && !fin)
      return protocol_error(ws, pos, "WS protocol error (fragmented control frame)");
    if (opcode == ws_op_continuation && !ws.message_open)
      return protocol_error(ws, pos, "WS protocol error (continuation frame without a message)");
    if (!control && opcode != ws_op_continuation && ws.message_open)
      return protocol_error(ws, pos, "WS protocol error (new message inside a fragmented one)");
    // Compared without forming header + length, which could wrap.
    if (length > avail - header) break;
    size_t frame = header + static_cast<size_t>(length);
    std::span<const uint8_t> payload(f + header, static_cast<size_t>(length));

    if (!control && !(fin && opcode != ws_op_continuation)) {
      // A fragment: its payload joins the gathered part, and the frames
      // behind it (and any control frames handled since) close up behind.
      if (opcode != ws_op_continuation) {
        ws.message_open = 1;
        ws.message_opcode = opcode;
      }
      uint8_t* base = ws.rx_buf.get();
      memmove(base + ws.message_len, payload.data(), payload.size());
      ws.message_len += payload.size();
      size_t rest = ws.rx_len - (pos + frame);
      memmove(base + ws.message_len, base + pos + frame, rest);
      ws.rx_len = ws.message_len + rest;
      pos = ws.message_len;
      if (!fin) continue;
      ws.message_open = 0;
      if (ws.message_opcode == ws_op_binary) {
        if (on_binary(context, std::span<const uint8_t>(base, ws.message_len)) == ws_frame_held) {
          ws.message_ready = 1;
          return 0;
        }
        if (!ws.rx_buf) return 0;
      }
      rx_consume(ws, ws.message_len);
      forget_message(ws);
      pos = 0;
      continue;
    }

    switch (opcode) {
      case ws_op_binary:
        if (on_binary(context, payload) == ws_frame_held) {
          // Kept for the next call, as if it had not arrived yet.
          if (ws.rx_buf) rx_consume(ws, pos);
          return 0;
        }
        // A handler that closed the transport took the buffer with it.
        if (!ws.rx_buf) return 0;
        break;
      case ws_op_ping:
        // A pong that does not fit is dropped; the server may ping again.
        (void)ws_queue_frame(ws, ws_op_pong, payload);
        break;
      case ws_op_close: {
        // A code takes two bytes: one byte alone is no CLOSE at all.
        if (payload.size() == 1)
          return protocol_error(ws, pos, "WS protocol error (CLOSE with a 1-byte payload)");
        ws.close_received = 1;
        if (payload.size() >= close_code_size) {
          ws.close_code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
          size_t n = std::min(payload.size() - close_code_size, sizeof ws.close_reason - 1);
          memcpy(ws.close_reason, payload.data() + close_code_size, n);
          ws.close_reason[n] = '\0';
        } else {
          ws.close_code = close_no_status;
          ws.close_reason[0] = '\0';
        }
        if (!ws.close_sent && ws_queue_frame(ws, ws_op_close, payload) == 0) ws.close_sent = 1;
        ws.closed = 1;
        rx_consume(ws, pos + frame);
        forget_message(ws);
        return 0;
      }
      default:
        break;  // text, pong and reserved opcodes are not used by the bridge
    }
    pos += frame;
  }
  // Handled frames behind the gathered part go; the rest moves up to it.
  if (pos > ws.message_len) {
    uint8_t* base = ws.rx_buf.get();
    memmove(base + ws.message_len, base + pos, ws.rx_len - pos);
    ws.rx_len -= pos - ws.message_len;
  }
  if (ws.rx_len < ws.rx_cap) return 0;
  char text[ws_error_text_size];
  snprintf(text, sizeof text, "WS frame exceeds rx capacity (%zu bytes)", ws.rx_cap);
  return fail_connection(ws, 0, close_too_big, text);
}

void ws_close(ws_conn& ws) {
  if (ws.socket != ws_no_socket) {
    socket_close(ws.socket);
    ws.socket = ws_no_socket;
  }
  ws.rx_buf.reset();
  ws.rx_len = 0;
  ws.rx_cap = 0;
  ws.tx_buf.reset();
  ws.tx_len = 0;
  ws.tx_cap = 0;
  ws.tx_blocked = 0;
  ws.closed = 1;
}
