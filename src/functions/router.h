// Function calls from the backend's agent: a FUNCTION_CALL_REQUEST_AGENT
// message names a function ("write_file_b64" or "scan_tools") and its
// arguments; the answer is one FUNCTION_CALL_RESULT_AGENT message that echoes
// the request's identifiers. Routing and every answer happen on the bridge's
// loop thread. "write_file_b64" finishes before the next inbound message is
// read; "scan_tools" probes on a thread of its own, and router_poll sends its
// answer on a later pass.
//
// The functions layer (src/functions) holds the agent's function calls: this
// router, the file writer and the tool probe. It knows nothing of the bridge:
// every answer goes to the function_reply its caller hands it, so it builds
// only on the platform layer and the text utilities, and the bridge's
// dispatcher sits above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"

// The identifiers a result echoes, as raw text from the request (a string's
// bytes between its quotes, still escaped; any other value's token). Views
// into the inbound message, valid while it is being handled. An empty agent or
// edge id is left out of the result.
struct function_ids {
  std::string_view request_id;
  std::string_view agent_id;
  std::string_view edge_id;
};

// What a function_reply's `send` returns.
inline constexpr int reply_taken = 0;
// Not taken for now (no room in the transmit buffer, or the channel is down
// until the next connection): the same message may be offered again later.
inline constexpr int reply_later = 1;
// Never taken: the message is too long for the channel.
inline constexpr int reply_refused = -1;

// Where a call's result message goes: the bridge's outbound queue, a capture
// in tests. `send` returns reply_taken, reply_later or reply_refused.
struct function_reply {
  int (*send)(void* context, std::string_view message) = nullptr;
  void* context = nullptr;
};

// Room for a failure result; a longer one is not sent.
inline constexpr size_t router_error_size = 1024;
// The longest message a reply can carry: one Noise transport message (65535
// bytes) less its 16-byte tag. Replies that could be longer are shaped to fit.
inline constexpr size_t function_message_max = 65519;

// What one call did, for the bridge's local record of the agent's actions:
// which function ran, what it was asked to do and whether it failed. Plain
// data with copies of the texts; value-initialise it.
enum class function_kind { other, write_file, scan_tools };
inline constexpr size_t function_note_path_size = 4096;  // a path kept up to 4095 bytes
struct function_note {
  function_kind kind = function_kind::other;
  // write_file_b64: the path as decoded (cut at a character boundary when
  // longer), the offset, the decoded byte count and whether it truncates.
  char path[function_note_path_size] = {};
  long offset = 0;
  uint64_t bytes = 0;
  bool truncate = false;
  // scan_tools: how many tools the catalogue names.
  uint64_t tools = 0;
  // The failure answered; empty when the file was written or the probe began.
  char error[router_error_size] = {};
};

// Copies the failure `message` into the note (cut to fit).
void function_note_error(function_note& note, const char* message);

// Once per pass of the loop: sends the answer of a call that finished on a
// thread of its own (a tool probe) through `reply`, or keeps it for the next
// pass while `reply` has no room for it. Returns true while such a call still
// runs or its answer waits: the loop then looks again within a short time.
[[nodiscard]] bool router_poll(const function_reply& reply);

// When the connection behind `reply` goes: ends the calls still running for
// it (their commands killed, their threads joined) without an answer.
void router_stop(const function_reply& reply);

// Handles one function call whose envelope the dispatcher has checked:
// `payload` is the whole "payload" object, `request_id` the raw text of its
// non-empty "requestId" string. Both views live in the inbound message. Every
// outcome is a result message through `reply` (when it fits) and, for
// failures, a line on standard error.
void router_handle(const function_reply& reply, std::string_view payload,
                   std::string_view request_id);

// The same, with what the call did written into `note`.
void router_handle(function_note& note, const function_reply& reply, std::string_view payload,
                   std::string_view request_id);

// Sends the failure result carrying `message` and prints
// "function_call_error: <message>" on standard error, even when the result did
// not fit and was not sent.
void send_function_error(const function_reply& reply, const function_ids& ids, const char* message);

// Sends the success result with `result` (a JSON value) copied verbatim.
// Prints nothing; a result that cannot be built is silently not sent.
void send_function_result(const function_reply& reply, const function_ids& ids,
                          std::string_view result);

// Builds the failure result into `out` (position reset to 0). Returns its
// length, or -1 when it does not fit; the text is not zero-terminated.
[[nodiscard]] ptrdiff_t router_build_error(json_out& out, const function_ids& ids,
                                           const char* message);

// Builds the success result into `out`. Returns its length, or -1 when it does
// not fit. router_result_capacity gives the buffer size that always fits.
[[nodiscard]] ptrdiff_t router_build_result(json_out& out, const function_ids& ids,
                                            std::string_view result);

// The buffer size for a success result: the result, six bytes per identifier
// byte (the longest escape, \u00xx) and room for the fixed members.
size_t router_result_capacity(const function_ids& ids, size_t result_length);
