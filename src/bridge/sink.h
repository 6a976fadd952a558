// The event sink: the one way the session engine and the function calls hand
// what they send to the connection's outbound queue, where it waits encrypted
// and framed until the socket takes it. Producers hold the sink, not the
// connection, and ask it for room before they start work that sends.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "crypto/noise.h"
#include "functions/router.h"

// The largest outbound ciphertext: one Noise message at its bound; the
// plaintext is 16 bytes (the tag) less. A function call's reply is shaped to
// fit it (function_message_max).
inline constexpr size_t bridge_encrypt_size = noise_message_max;
inline constexpr size_t bridge_send_max = bridge_encrypt_size - noise_tag_len;
static_assert(bridge_send_max == function_message_max, "replies are shaped to what is sent");

// Everything the bridge sends waits in one outbound queue, encrypted and
// framed, until the socket takes it (the WebSocket transmit buffer, of this
// size). Work that sends asks for room first (sink_has_room) with the most
// it may send, and waits while the queue cannot take that: a backend that
// reads slowly holds terminals unread, inbound messages undecrypted and
// deadlines and probes that would report unfired, instead of losing what they
// would send. Room for several terminal reads and a largest message beyond
// what any one piece of work may ask for, so the queue keeps the link busy.
inline constexpr size_t bridge_queue_size = 384 * 1024;
// What is queued leaves for the socket once the queue holds this much, and
// at the end of every pass of the loop, in one write of all its frames:
// fewer and fuller writes cost the bridge and the backend far less per byte
// than one per terminal read, and one pass is all a queued event waits
// (a streaming terminal's output is queued a little later: phases.cpp).
inline constexpr size_t bridge_push_size = 32 * 1024;
// A client frame's header with its mask, at most.
inline constexpr size_t bridge_frame_header_max = 14;

// Queue room one message of `length` plaintext bytes takes: its ciphertext
// with the tag, in one frame.
constexpr size_t bridge_message_room(size_t length) {
  return length + noise_tag_len + bridge_frame_header_max;
}

struct output_gather;

// Where outbound messages go. The connection makes the one real sink over
// its queue (bridge_send, bridge_has_room); `scratch` is its buffer for
// building output events, reused by every one. `context` must outlive the sink.
struct event_sink {
  // Queues one message; returns what sink_send returns. The queue goes to
  // the socket once it holds bridge_push_size.
  int (*send)(void* context, std::string_view text) = nullptr;
  // True when the queue can take `room` more bytes now.
  bool (*has_room)(const void* context, size_t room) = nullptr;
  // Writes what is queued to the socket now, as far as it takes it.
  void (*push)(void* context) = nullptr;
  void* context = nullptr;
  std::span<char> scratch;
  // While set, output events are gathered here instead of being sent one by
  // one (events.h: output_gather_begin).
  output_gather* gather = nullptr;
};

// What sink_send returns: queued; not now, the channel cannot carry messages
// (its handshake is not done, or its transport has closed); not taken, the
// queue has no room for it or it is longer than bridge_send_max.
inline constexpr int sink_queued = 0;
inline constexpr int sink_closed = -1;
inline constexpr int sink_full = -2;

// Hands one message to the sink. Returns sink_queued, sink_closed or
// sink_full; unless queued, the message is the caller's to keep or drop.
[[nodiscard]] int sink_send(const event_sink& sink, std::string_view text);

// True when the sink can take `room` more bytes now (see bridge_message_room).
[[nodiscard]] bool sink_has_room(const event_sink& sink, size_t room);

// Starts what the sink holds on its way now instead of at the end of the
// loop's pass, for an event the backend waits on before work that takes a
// while (a step's step_done before its staged file is removed or its
// one-shot shell closed, a function call's reply). A write error is left for
// the pass's own flush to report.
void sink_push(const event_sink& sink);

// The sink as a function call's reply: a reply it takes is pushed at once
// (sink_push); a message it does not take now is offered again later
// (reply_later), except one longer than any message the queue takes
// (reply_refused). The sink must outlive the reply.
function_reply sink_reply(const event_sink& sink);
