// The bridge's WebSocket client: the HTTP upgrade to the bridge path, masked
// client frames queued into a transmit buffer that is written out as the
// non-blocking socket accepts it, and decoding of server frames held in a
// receive buffer that the caller fills from the socket, fragmented messages
// gathered in place. Extensions and subprotocols are neither asked for nor
// accepted; a server frame that breaks the protocol ends the connection with
// a CLOSE saying why (1002, or 1009 for a message over the receive capacity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/socket.h"

// The connected TCP socket the transport runs on.
using ws_socket = socket_handle;
inline constexpr ws_socket ws_no_socket = socket_none;

// One frame carrying the largest inbound Noise message: 65552 bytes of
// ciphertext behind a 10-byte header, plus a little slack.
inline constexpr size_t ws_rx_capacity = 65568;
// The smallest transmit buffer: one frame carrying the largest outbound
// message (66560 bytes behind a 14-byte header), with room for a queued pong
// or close echo beside it. A user queueing more asks for a larger one.
inline constexpr size_t ws_tx_capacity = 66592;
inline constexpr size_t ws_close_reason_size = 128;  // at most 127 bytes and a zero
// Masking keys drawn from the system's random source at a time: one draw
// serves this many frames' keys (4 bytes each) instead of one call per frame.
inline constexpr size_t ws_mask_pool_size = 1024;
inline constexpr size_t ws_error_text_size = 160;  // at most 159 bytes and a zero

// Opcodes the bridge sends or acts on.
inline constexpr uint8_t ws_op_continuation = 0x0;
inline constexpr uint8_t ws_op_text = 0x1;
inline constexpr uint8_t ws_op_binary = 0x2;
inline constexpr uint8_t ws_op_close = 0x8;
inline constexpr uint8_t ws_op_ping = 0x9;
inline constexpr uint8_t ws_op_pong = 0xA;

// Transport state of one connection attempt. Value-initialise it (ws_conn{}),
// never memset it. Once a socket and buffers are stored here this record owns
// them: ws_close (or the destructor) closes the socket and frees the buffers.
struct ws_conn {
  ws_socket socket = ws_no_socket;
  uint32_t closed = 0;                // finished: ws_close, a CLOSE received, a protocol error, EOF
  uint32_t close_sent = 0;            // this side has queued a CLOSE frame
  std::unique_ptr<uint8_t[]> rx_buf;  // received bytes not yet consumed
  size_t rx_len = 0;
  size_t rx_cap = 0;
  std::unique_ptr<uint8_t[]> tx_buf;  // encoded frames not yet written
  size_t tx_len = 0;
  size_t tx_cap = 0;
  // The last ws_flush stopped because the socket would take no more: writing
  // again is worth a call only once the socket is writable.
  uint32_t tx_blocked = 0;
  uint16_t close_code = 0;                       // status code of the peer's CLOSE
  uint32_t close_received = 0;                   // a CLOSE frame has been received
  char close_reason[ws_close_reason_size] = {};  // the peer's reason, zero-terminated
  char error_text[ws_error_text_size] = {};      // the last transport error
  uint8_t mask_pool[ws_mask_pool_size] = {};     // random bytes for masking keys
  size_t mask_pool_used = ws_mask_pool_size;     // how many of them are spent
  // A message the server sent in fragments: its payload so far is gathered at
  // the front of the receive buffer (`message_len` bytes), the frames still
  // to decode behind it. Once complete and held by the handler it waits there.
  uint32_t message_open = 0;   // its first fragment came, its last not yet
  uint32_t message_ready = 0;  // complete, held by the handler
  uint8_t message_opcode = 0;  // the opcode of its first fragment
  size_t message_len = 0;

  ws_conn() = default;
  ~ws_conn();
  ws_conn(const ws_conn&) = delete;
  ws_conn& operator=(const ws_conn&) = delete;
};

// How long ws_upgrade waits in total for the request to be accepted by the
// socket and for the whole response header. Only tests shorten them.
struct ws_upgrade_waits {
  int send_ms = 5000;
  int response_ms = 10000;
};

// Called for every complete binary frame. `payload` points into the receive
// buffer and is valid only during the call; the handler may queue frames.
// Returns ws_frame_taken, or ws_frame_held when it cannot take the frame yet:
// that frame and every one behind it then stay in the receive buffer, and
// decoding stops until the next ws_receive.
using ws_binary_handler = int (*)(void* context, std::span<const uint8_t> payload);
inline constexpr int ws_frame_taken = 0;
inline constexpr int ws_frame_held = 1;

// Closes and frees whatever `ws` holds, then returns every field to its
// initial state (no socket, no buffers, flags, code and texts cleared).
void ws_reset(ws_conn& ws);

// Allocates the receive (ws_rx_capacity) and transmit (`tx_capacity`, at
// least ws_tx_capacity) buffers and sets the capacities, lengths 0. Returns 0,
// or -1 with `error_text` set to "out of memory" and no buffer changed.
[[nodiscard]] int ws_alloc_buffers(ws_conn& ws, size_t tx_capacity = ws_tx_capacity);

// Upgrades the connected socket (blocking or not) with "GET /ws/v2/bridge" and
// a Host header of "host:port". Returns 0 once a 101 response arrived that
// upgrades to "websocket", answers the key with the right Sec-WebSocket-Accept
// and names no subprotocol or extension, with any bytes after the response
// header in the receive buffer; -1 with `error_text` set otherwise.
[[nodiscard]] int ws_upgrade(ws_conn& ws, std::string_view host, uint16_t port,
                             const ws_upgrade_waits& waits = {});

// The Sec-WebSocket-Accept value a server answers `key` with (RFC 6455: the
// Base64 of the SHA-1 of the key and the protocol's fixed GUID), 28
// characters and a zero.
inline constexpr size_t ws_accept_size = 29;
void ws_accept_value(char (&out)[ws_accept_size], std::string_view key);

// Appends one masked frame (FIN set) with `opcode` and `payload` to the
// transmit buffer. Returns 0, or -1 with nothing appended when the transport
// is closed, the frame does not fit, the opcode is above 15 or no mask came.
[[nodiscard]] int ws_queue_frame(ws_conn& ws, uint8_t opcode, std::span<const uint8_t> payload);

// Writes queued bytes until none are left or the socket would block; the rest
// stays queued and `tx_blocked` says so (until a later flush empties the
// buffer). Returns 0, or -1 with "send() failed (errno %d)" set.
// Never raises a broken-pipe signal.
[[nodiscard]] int ws_flush(ws_conn& ws);

// Decodes every complete frame at the front of the receive buffer: binary
// messages (whole, or gathered from their fragments) go to `on_binary`, pings
// are answered (also between fragments), a CLOSE is recorded (an empty one as
// 1005, no status), echoed and ends decoding. A frame that breaks the protocol
// (masked, reserved bits, a stray continuation, a fragmented or long control
// frame, a 1-byte CLOSE) and a message over the receive capacity queue a CLOSE
// with 1002 or 1009 before they fail. A frame the handler holds ends decoding too, with it and
// the rest left buffered (a full buffer is then not an error). Returns 0, or
// -1 on a protocol error with `error_text` set and `closed` = 1. A closed
// transport decodes nothing and returns 0.
[[nodiscard]] int ws_receive(ws_conn& ws, ws_binary_handler on_binary, void* context);

// Closes the socket if there is one, frees both buffers, zeroes their lengths
// and capacities and sets `closed`. Flags, close code and texts stay.
void ws_close(ws_conn& ws);

// Formats `error_text` (cut to 159 bytes), replacing any earlier text.
[[gnu::format(gnu_printf, 2, 3)]] void ws_set_error(ws_conn& ws, const char* format, ...);
