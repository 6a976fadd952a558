// One connection attempt of the bridge: TCP connect, WebSocket upgrade, the
// Noise NX handshake with the backend's key pinned, the auth and identity
// frames, and the message loop that decrypts inbound messages, hands them to
// the dispatcher, drives the session table and flushes what was queued. Every
// Noise message travels as exactly one binary WebSocket frame.
//
// The bridge layer (src/bridge) is the session engine: this connection and
// its loop (loop.h, the one owner of what the program waits on), the event
// sink everything sent goes through (sink.h), the dispatcher, the session
// table, steps, events and awaiting-input detection. It builds on the
// transports (net), the credentials and identity (account), the platform
// layer and the function calls it routes (functions); only the front end
// (cli) sits above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bridge/budget.h"
#include "bridge/events.h"
#include "bridge/sink.h"
#include "crypto/noise.h"
#include "net/ws.h"
// The times kept here (the auth frame's, the sessions') are monotonic_ms readings.
#include "platform/clock.h"
#include "util/ids.h"

struct session_table;

inline constexpr size_t bridge_session_token_size = 80;  // at most 79 bytes and a zero
inline constexpr size_t bridge_api_url_size = 320;
inline constexpr size_t bridge_close_reason_size = 128;  // at most 127 bytes and a zero
inline constexpr size_t bridge_fatal_text_size = 160;    // at most 159 bytes and a zero
inline constexpr size_t bridge_pty_read_size = 4096;
// Output events are built here: it holds the largest one a step makes, its
// kept tail through the line limit, so no event waits on an allocation.
inline constexpr size_t bridge_output_b64_size =
    event_output_overhead + base64_encoded_length(step_line_copy_size(output_tail_size));
// The largest inbound plaintext: the largest frame the receive buffer holds,
// less the Noise tag.
inline constexpr size_t bridge_message_size = 65536;
// The auth frame is built in this buffer and must stay below it by one byte.
inline constexpr size_t bridge_auth_frame_size = 1024;

// The largest input's bytes (4096) with a little room.
inline constexpr size_t bridge_input_bytes_size = 4100;

// An "input" whose session could not queue it yet because its program has
// not read what is queued before it. While it waits here no further inbound
// frame is taken (they stay in order in the receive buffer and the socket),
// so nothing typed later can overtake it; the dispatcher hands it on as the
// program reads, or refuses it once the program has read nothing for the
// stall time (dispatch_held_input).
struct held_input {
  uint32_t held = 0;
  uint32_t has_request_id = 0;
  uint32_t len = 0;
  int64_t since_ms = 0;  // when it began to wait
  char session_id[uuid_text_size] = {};
  char request_id[id_max_length + 1] = {};
  uint8_t bytes[bridge_input_bytes_size] = {};
};

// One bridge connection's context, allocated once per bridge run by the
// supervisor (value-initialised: every field zero) and reused by every attempt.
// The three text references point into the supervisor's credential_set, the
// sessions reference at its table; this record owns neither. Its destructor
// wipes the Noise state and the session token.
//
// Everything the session engine and the function calls send goes into
// `events`, the sink over this connection's outbound queue.
struct bridge_conn {
  ws_conn ws;
  uint32_t handshake_done = 0;  // the transport ciphers exist
  // The backend's handshake answer did not prove the pinned key: the same
  // answer comes on every attempt until a person acts.
  uint32_t handshake_refused = 0;
  noise_session noise{};
  cipher_pair ciphers{};  // sending state, then receiving state
  const char* device_id = nullptr;
  const char* device_secret = nullptr;
  const char* user_label = nullptr;  // shown once authenticated
  uint32_t stop = 0;                 // the loop ends after the current pass
  int32_t result = 0;                // what the loop returns
  uint32_t identity_sent = 0;        // authenticated, as the supervisor sees it
  uint32_t inbound_held = 0;         // a received frame waits for queue room before it is handled
  uint32_t rx_unread = 0;            // the receive buffer holds bytes the loop has not decoded yet
  uint32_t wire_trace = 0;           // BRIDGE_DEBUG_WIRE, read once per connection
  int64_t auth_sent_ms = 0;          // monotonic time the auth frame was queued; 0 = not yet
  // Keepalive: after `ping_interval_ms` without a byte from the backend a
  // ping goes out, and another each interval; when bridge_ping_tries of them
  // got nothing back, the link is taken for dead.
  int64_t ping_interval_ms = 0;  // BRIDGE_PING_S, read once per connection; 0 = off
  int64_t last_inbound_ms = 0;   // monotonic time bytes last came in
  uint32_t pings_unanswered = 0;
  char session_token[bridge_session_token_size] = {};
  // The session token is still to be saved: the credentials lock was held
  // elsewhere, and the loop tries again (without waiting) from this time.
  uint32_t token_unsaved = 0;
  int64_t token_retry_ms = 0;
  char api_url[bridge_api_url_size] = {};
  uint16_t server_close_code = 0;
  uint32_t server_closed = 0;  // the server sent a CLOSE frame in this attempt
  // That CLOSE came once the Noise handshake had proven the backend's key. A
  // CLOSE is plain WebSocket, so one before it may come from anyone.
  uint32_t server_close_after_handshake = 0;
  char server_close_reason[bridge_close_reason_size] = {};
  char fatal_text[bridge_fatal_text_size] = {};  // the first fatal reason of this attempt
  session_table* sessions = nullptr;
  uint8_t pty_read_buf[bridge_pty_read_size] = {};
  output_gather gather;  // a terminal's reads of one pass, as one output event
  char output_b64_buf[bridge_output_b64_size] = {};
  uint8_t message_buf[bridge_message_size] = {};  // plaintext of the message being handled
  event_sink events;                              // bridge_send and bridge_has_room on this record
  // Kept across attempts: the session it is for outlives the connection.
  held_input input_hold;

  bridge_conn();
  ~bridge_conn();
  bridge_conn(const bridge_conn&) = delete;
  bridge_conn& operator=(const bridge_conn&) = delete;
};

// Runs one attempt against host:port with `backend_key` pinned, until the
// connection ends. Returns -1 when it failed before the message loop, 1 when
// the loop ended; `fatal_text`, `server_closed`, `server_close_code`,
// `server_close_reason`, `server_close_after_handshake` and `identity_sent`
// then say how it went. Afterwards the socket is closed, the buffers freed and
// the Noise state wiped. The id and secret must outlive the call. The loop
// waits in the session table's loop, so conn.sessions must be set (an
// attempt without a table fails with "no session table").
int bridge_run_connection(bridge_conn& conn, const char* device_id, const char* device_secret,
                          const char* host, uint16_t port,
                          std::span<const uint8_t, noise_key_len> backend_key);

// Clears what one attempt left behind for the next: the loop's flags, the
// server's close, the fatal text, the transport, the Noise state and the
// session token (wiped). The credentials references, the session table and
// the sink stay.
void bridge_conn_reset(bridge_conn& conn);

// Encrypts one outbound message and queues it as a binary frame; it leaves at
// the loop's next flush. Returns 0, or -1 (nothing queued, the message is the
// caller's to keep or retry) before the handshake, on a closed transport, when
// too long or when it does not fit the queue now.
[[nodiscard]] int bridge_send(bridge_conn& conn, std::string_view text);

// True when the outbound queue can take `room` more bytes now (see
// bridge_message_room). Work that may send up to that much asks before it
// starts and waits while the answer is false; the queue drains as the socket
// takes its bytes. Without a transport there is nothing to wait for: true.
[[nodiscard]] bool bridge_has_room(const bridge_conn& conn, size_t room);

// Records the fatal reason of this attempt (only the first one is kept) and
// ends the loop after the current pass.
[[gnu::format(gnu_printf, 2, 3)]] void bridge_fail(bridge_conn& conn, const char* format, ...);

// Stores a device session token of 1 to 79 bytes (raw text of the "token"
// member) and saves it as the current profile's apiToken; anything else,
// `none` included, clears the stored token. Reports either on standard error.
void set_session_token(bridge_conn& conn, std::optional<std::string_view> token);

// Seconds of silence from the backend before the bridge pings it, from
// BRIDGE_PING_S: unset or not a whole number from 0 to 3600 gives 25; 0 turns
// keepalive and dead-link detection off.
inline constexpr int bridge_ping_default_s = 25;
inline constexpr uint32_t bridge_ping_tries = 3;
[[nodiscard]] int bridge_ping_seconds();

// Writes the API base URL handed to terminal steps into `out` (cut to 319
// bytes): "http://host" or "http://host:port" for a local or private host,
// "https://host" for any other.
void bridge_api_url(char (&out)[bridge_api_url_size], const char* host, uint16_t port);

// Writes the auth frame {"type":"auth","deviceId":...,"secret":...} into `out`
// (no terminator). Returns its length, or -1 when it does not fit below 1023
// bytes. `out` holds the secret afterwards; the caller wipes it.
[[nodiscard]] int bridge_auth_frame(std::span<char, bridge_auth_frame_size> out,
                                    const char* device_id, const char* device_secret);
