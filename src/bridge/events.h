// The events the bridge sends about terminal sessions: run_started, output,
// step_done, step_awaiting_input, exit, error and ack. Each is one JSON object
// without whitespace, "type" first, members in a fixed order, built in a buffer
// of fixed size; an event that does not fit is dropped. The builders write
// the text only; the send_ functions build, hand the event to the sink and
// write the console line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bridge/sink.h"
#include "util/base64.h"
#include "util/json.h"

struct pty_session;

// Buffer sizes of the fixed events.
inline constexpr size_t event_run_started_size = 384;
inline constexpr size_t event_step_done_size = 512;
inline constexpr size_t event_awaiting_size = 512;
inline constexpr size_t event_exit_size = 384;
inline constexpr size_t event_error_size = 1024;
inline constexpr size_t event_ack_size = 128;
// Room an output event needs beside its Base64 text.
inline constexpr size_t event_output_overhead = 256;

// Outbound queue room of one output event carrying a chunk of `n` bytes.
constexpr size_t event_output_queue_room(size_t n) {
  return bridge_message_room(base64_encoded_length(n) + event_output_overhead);
}

// Raw output bytes one gathered output event carries at most: its Base64
// text and members stay well within one message.
inline constexpr size_t output_gather_size = 32 * 1024;
static_assert(event_output_queue_room(output_gather_size) <= bridge_message_room(bridge_send_max),
              "a gathered output event fits one message");

// Output events of one session gathered into one while its terminal is read
// several times in a pass: consecutive chunks with the same members (session,
// todo, block) become one event whose data is their bytes in order, built
// as they come (the Base64 text of whole groups of three, the last one or two
// bytes kept aside). Any other event, another session's or other members'
// output, the bound, or output_gather_end sends what is gathered first, so
// the events leave in the order they were made. What is gathered is not in
// the queue yet: the room asked for a read covers it with
// event_output_queue_room(output_gather_size), and while output is kept
// gathered past its pass, every room asked of the sink covers it too
// (sink_has_room).
struct output_gather {
  size_t head_len = 0;  // event text before the Base64
  size_t text_len = 0;  // event text so far: head and whole groups
  size_t bytes = 0;     // raw bytes gathered
  uint8_t rest[2] = {};
  uint8_t rest_len = 0;
  // Set when the first bytes of an event are gathered, for the read phase to
  // date them (since_us, monotonic_us); `kept` is the read phase's choice to
  // keep what is gathered past the end of its pass.
  bool fresh = false;
  bool kept = false;
  int64_t since_us = 0;
  char text[event_output_overhead + base64_encoded_length(output_gather_size)] = {};
};

// Gathers `sink`'s output events in `gather` from now on, until
// output_gather_end, which sends what it holds and sends output one event per
// chunk again. Where the sink still gathers in `gather` (output kept from an
// earlier pass), what it holds stays and the same session's output joins it.
void output_gather_begin(event_sink& sink, output_gather& gather);
void output_gather_end(event_sink& sink);

// Queue room the event of what `gather` holds will take; 0 when it holds
// nothing.
[[nodiscard]] size_t output_gather_room(const output_gather& gather);

// ---- Builders. Each writes the event into `out` from position 0 and returns
// its length (no terminator), or -1 when it does not fit.

[[nodiscard]] ptrdiff_t event_run_started(json_out& out, const pty_session& s, bool created);
// `data_b64` is the chunk's Base64 text.
[[nodiscard]] ptrdiff_t event_output(json_out& out, const pty_session& s,
                                     std::string_view data_b64);
// `exit_known` false writes "exitCode":null.
[[nodiscard]] ptrdiff_t event_step_done(json_out& out, const pty_session& s, bool exit_known,
                                        int exit_code, bool timed_out);
[[nodiscard]] ptrdiff_t event_step_awaiting_input(json_out& out, const pty_session& s);
[[nodiscard]] ptrdiff_t event_exit(json_out& out, const pty_session& s, int code);
// An empty session or block id leaves that member out.
[[nodiscard]] ptrdiff_t event_error(json_out& out, std::string_view session_id,
                                    std::string_view block_id, std::string_view code,
                                    std::string_view message);
[[nodiscard]] ptrdiff_t event_request_error(json_out& out, std::string_view session_id,
                                            std::string_view request_id, std::string_view code,
                                            std::string_view message);
[[nodiscard]] ptrdiff_t event_ack(json_out& out, std::string_view request_id);

// ---- Senders. The producer has made sure of the queue room beforehand
// (sink_has_room); an event that does not fit all the same is not sent and
// a "warn: " line says so. An event too large for its buffer is not sent, and
// nothing is sent while the channel cannot carry events.

void send_run_started(const event_sink& sink, const pty_session& s, bool created);
// One output event for `bytes` (nothing for none), built in the sink's
// scratch buffer; a chunk too long for it goes out as several events, its
// bytes in order. While the sink gathers output (output_gather_begin), the
// bytes join the gathered event instead.
void send_output(const event_sink& sink, const pty_session& s, std::span<const uint8_t> bytes);
// One output event of `bytes` alone, also while output is gathered (what is
// gathered goes first): a step's cut notice and its tail, which the backend
// gets as events of their own.
void send_output_event(const event_sink& sink, const pty_session& s,
                       std::span<const uint8_t> bytes);
void send_step_done(const event_sink& sink, const pty_session& s, bool exit_known, int exit_code,
                    bool timed_out);
void send_step_awaiting_input(const event_sink& sink, const pty_session& s);
// Also writes "PTY exited: <id> code=<code>" on standard error.
void send_exit(const event_sink& sink, const pty_session& s, int code);
// Both also write "error <code>: <message>" on standard error.
void send_error(const event_sink& sink, std::string_view session_id, std::string_view block_id,
                std::string_view code, std::string_view message);
void send_request_error(const event_sink& sink, std::string_view session_id,
                        std::string_view request_id, std::string_view code,
                        std::string_view message);
void send_ack(const event_sink& sink, std::string_view request_id);
