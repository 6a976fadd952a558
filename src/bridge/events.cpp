#include "bridge/events.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "bridge/audit.h"
#include "bridge/sessions.h"
#include "util/base64.h"

namespace {

// Room for a number or literal written with json_put_raw_field: a 64-bit
// value in decimal with its sign, or "false".
constexpr size_t raw_value_size = 24;

// `{"type":"<type>"`.
int put_type(json_out& out, const char* type) {
  out.position = 0;
  if (json_put_raw(out, "{") != 0) return -1;
  return json_put_field(out, "type", type, -1, false);
}

int put_text(json_out& out, const char* key, std::string_view value) {
  return json_put_field(out, key, value.data(), static_cast<ptrdiff_t>(value.size()), true);
}

// "sessionId", then "todoId" when the session has one.
int put_session(json_out& out, const pty_session& s) {
  if (put_text(out, "sessionId",
               std::string_view(s.session_id, strnlen(s.session_id, sizeof s.session_id))) != 0)
    return -1;
  if (s.todo_id_len == 0) return 0;
  return put_text(out, "todoId", std::string_view(s.todo_id, s.todo_id_len));
}

int put_block(json_out& out, const pty_session& s) {
  return put_text(out, "blockId", std::string_view(s.block_id, s.block_id_len));
}

int put_pid(json_out& out, const pty_session& s) {
  char pid[raw_value_size];
  snprintf(pid, sizeof pid, "%ld", static_cast<long>(s.pty.pid));
  return json_put_raw_field(out, "shellPid", pid);
}

int put_bool(json_out& out, const char* key, bool value) {
  return json_put_raw_field(out, key, value ? "true" : "false");
}

int put_int(json_out& out, const char* key, int value) {
  char text[raw_value_size];
  snprintf(text, sizeof text, "%d", value);
  return json_put_raw_field(out, key, text);
}

// The closing brace, when it leaves a byte free; the event's length or -1.
ptrdiff_t close_event(json_out& out) {
  if (json_put_raw(out, "}") != 0) return -1;
  return static_cast<ptrdiff_t>(out.position);
}

// Everything of an output event before its Base64 text: up to `"data":"`.
int put_output_head(json_out& out, const pty_session& s) {
  if (put_type(out, "output") != 0 || put_session(out, s) != 0) return -1;
  if (s.state == session_state::running && s.block_id_len > 0 && put_block(out, s) != 0) return -1;
  return json_put_raw(out, ",\"data\":\"");
}

// Queues one finished event. Every producer asked for room first, so a
// refusal here means it asked for too little: say so rather than lose the
// event without a word.
void queue_event(const event_sink& sink, std::string_view text) {
  if (sink_send(sink, text) == sink_full)
    fprintf(stderr, "warn: outbound queue full, %zu-byte event not sent\n", text.size());
}

// Sends what the sink has gathered as one output event: the last one or two
// bytes with their padding, then the closing quote and brace.
void gather_flush(const event_sink& sink) {
  output_gather* g = sink.gather;
  if (!g || g->bytes == 0) return;
  size_t len = g->text_len;
  if (g->rest_len > 0) {
    char last[5];
    if (base64_encode(last, std::span<const uint8_t>(g->rest, g->rest_len)) != 4) return;
    memcpy(g->text + len, last, 4);
    len += 4;
  }
  memcpy(g->text + len, "\"}", 2);
  len += 2;
  g->bytes = 0;
  g->rest_len = 0;
  g->text_len = 0;
  g->head_len = 0;
  g->fresh = false;
  g->kept = false;
  queue_event(sink, std::string_view(g->text, len));
}

// Adds `in` to the gathered event, which has room for it.
void gather_append(output_gather& g, std::span<const uint8_t> in) {
  g.bytes += in.size();
  if (g.rest_len > 0) {
    uint8_t group[3] = {g.rest[0], g.rest[1], 0};
    size_t have = g.rest_len;
    while (have < 3 && !in.empty()) {
      group[have++] = in[0];
      in = in.subspan(1);
    }
    if (have < 3) {
      memcpy(g.rest, group, have);
      g.rest_len = static_cast<uint8_t>(have);
      return;
    }
    g.rest_len = 0;
    char four[5];
    (void)base64_encode(four, std::span<const uint8_t>(group, 3));
    memcpy(g.text + g.text_len, four, 4);
    g.text_len += 4;
  }
  // Whole groups carry no padding, so their texts simply follow each other.
  const size_t whole = in.size() / 3 * 3;
  if (whole > 0) {
    const size_t room = sizeof g.text - g.text_len;
    g.text_len += base64_encode(std::span(g.text + g.text_len, room), in.first(whole));
  }
  g.rest_len = static_cast<uint8_t>(in.size() - whole);
  memcpy(g.rest, in.data() + whole, g.rest_len);
}

void send_text(const event_sink& sink, const json_out& out, ptrdiff_t n) {
  // Gathered output was made before this event: it leaves first.
  gather_flush(sink);
  queue_event(sink, std::string_view(out.buffer, static_cast<size_t>(n)));
}

// Sends an error event built into `out` (`n` bytes, nothing when it did not
// fit) and writes its console line.
void send_error_event(const event_sink& sink, const json_out& out, ptrdiff_t n,
                      std::string_view code, std::string_view message) {
  if (n <= 0) return;
  send_text(sink, out, n);
  fprintf(stderr, "error %.*s: %.*s\n", static_cast<int>(code.size()), code.data(),
          static_cast<int>(message.size()), message.data());
}

}  // namespace

ptrdiff_t event_run_started(json_out& out, const pty_session& s, bool created) {
  if (put_type(out, "run_started") != 0 || put_session(out, s) != 0 || put_block(out, s) != 0 ||
      put_pid(out, s) != 0 || put_bool(out, "created", created) != 0)
    return -1;
  return close_event(out);
}

ptrdiff_t event_output(json_out& out, const pty_session& s, std::string_view data_b64) {
  if (put_type(out, "output") != 0 || put_session(out, s) != 0) return -1;
  if (s.state == session_state::running && s.block_id_len > 0 && put_block(out, s) != 0) return -1;
  if (put_text(out, "data", data_b64) != 0) return -1;
  return close_event(out);
}

ptrdiff_t event_step_done(json_out& out, const pty_session& s, bool exit_known, int exit_code,
                          bool timed_out) {
  if (put_type(out, "step_done") != 0 || put_session(out, s) != 0 || put_block(out, s) != 0 ||
      put_pid(out, s) != 0)
    return -1;
  int r = exit_known ? put_int(out, "exitCode", exit_code)
                     : json_put_raw_field(out, "exitCode", "null");
  if (r != 0 || put_bool(out, "timedOut", timed_out) != 0 ||
      put_bool(out, "truncated", s.output.truncated != 0) != 0)
    return -1;
  return close_event(out);
}

ptrdiff_t event_step_awaiting_input(json_out& out, const pty_session& s) {
  if (put_type(out, "step_awaiting_input") != 0 || put_session(out, s) != 0 ||
      put_block(out, s) != 0 || put_pid(out, s) != 0 ||
      json_put_raw_field(out, "passwordPrompt", "false") != 0 ||
      put_bool(out, "truncated", s.output.truncated != 0) != 0)
    return -1;
  return close_event(out);
}

ptrdiff_t event_exit(json_out& out, const pty_session& s, int code) {
  if (put_type(out, "exit") != 0 || put_session(out, s) != 0) return -1;
  if (s.block_id_len > 0 && put_block(out, s) != 0) return -1;
  if (put_int(out, "code", code) != 0) return -1;
  return close_event(out);
}

ptrdiff_t event_error(json_out& out, std::string_view session_id, std::string_view block_id,
                      std::string_view code, std::string_view message) {
  if (put_type(out, "error") != 0) return -1;
  if (!session_id.empty() && put_text(out, "sessionId", session_id) != 0) return -1;
  if (!block_id.empty() && put_text(out, "blockId", block_id) != 0) return -1;
  if (put_text(out, "code", code) != 0 || put_text(out, "message", message) != 0) return -1;
  return close_event(out);
}

ptrdiff_t event_request_error(json_out& out, std::string_view session_id,
                              std::string_view request_id, std::string_view code,
                              std::string_view message) {
  if (put_type(out, "error") != 0) return -1;
  if (!session_id.empty() && put_text(out, "sessionId", session_id) != 0) return -1;
  if (put_text(out, "requestId", request_id) != 0 || put_text(out, "code", code) != 0 ||
      put_text(out, "message", message) != 0)
    return -1;
  return close_event(out);
}

ptrdiff_t event_ack(json_out& out, std::string_view request_id) {
  if (put_type(out, "ack") != 0 || put_text(out, "requestId", request_id) != 0) return -1;
  return close_event(out);
}

void send_run_started(const event_sink& sink, const pty_session& s, bool created) {
  char buf[event_run_started_size];
  json_out out{buf, sizeof buf, 0};
  ptrdiff_t n = event_run_started(out, s, created);
  if (n > 0) send_text(sink, out, n);
}

void output_gather_begin(event_sink& sink, output_gather& gather) {
  if (sink.gather == &gather) return;
  gather_flush(sink);
  // Only the counts: the text buffer is written before it is read.
  gather.head_len = gather.text_len = gather.bytes = 0;
  gather.rest_len = 0;
  gather.fresh = gather.kept = false;
  sink.gather = &gather;
}

size_t output_gather_room(const output_gather& gather) {
  return gather.bytes > 0 ? event_output_queue_room(gather.bytes) : 0;
}

void output_gather_end(event_sink& sink) {
  gather_flush(sink);
  sink.gather = nullptr;
}

void send_output(const event_sink& sink, const pty_session& s, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (output_gather* g = sink.gather) {
    // The closing quote and brace, and a byte to spare, stay free after the
    // head, so that the largest gathered event still fits its buffer.
    char head[event_output_overhead];
    json_out out{head, sizeof head - 3, 0};
    if (put_output_head(out, s) != 0) return;
    if (g->bytes > 0 &&
        (g->head_len != out.position || memcmp(g->text, head, out.position) != 0))
      gather_flush(sink);
    while (!bytes.empty()) {
      if (g->bytes == output_gather_size) gather_flush(sink);
      if (g->bytes == 0) {
        memcpy(g->text, head, out.position);
        g->head_len = g->text_len = out.position;
        g->fresh = true;
      }
      const size_t take = std::min(bytes.size(), output_gather_size - g->bytes);
      gather_append(*g, bytes.first(take));
      bytes = bytes.subspan(take);
    }
    return;
  }
  send_output_event(sink, s, bytes);
}

void send_output_event(const event_sink& sink, const pty_session& s,
                       std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  gather_flush(sink);
  // The Base64 text is encoded straight into the event, after its fixed
  // members, in the sink's buffer: every chunk a step makes fits it as one
  // event. A longer one goes out as several, each as many whole groups of
  // three bytes as the buffer holds (with the closing quote and brace and a
  // byte to spare), in order.
  char* buf = sink.scratch.data();
  const size_t room = sink.scratch.size();
  if (room < event_output_overhead + 4) return;
  const size_t most = (room - event_output_overhead) / 4 * 3;
  while (!bytes.empty()) {
    const std::span<const uint8_t> piece = bytes.first(std::min(bytes.size(), most));
    bytes = bytes.subspan(piece.size());
    const size_t b64 = base64_encoded_length(piece.size());
    json_out out{buf, room, 0};
    if (put_output_head(out, s) != 0) return;
    if (out.position + b64 + 3 > out.capacity) return;
    if (base64_encode(std::span(buf + out.position, b64 + 1), piece) != b64) return;
    out.position += b64;
    if (json_put_raw(out, "\"}") != 0) return;
    send_text(sink, out, static_cast<ptrdiff_t>(out.position));
  }
}

void send_step_done(const event_sink& sink, const pty_session& s, bool exit_known, int exit_code,
                    bool timed_out) {
  char buf[event_step_done_size];
  json_out out{buf, sizeof buf, 0};
  ptrdiff_t n = event_step_done(out, s, exit_known, exit_code, timed_out);
  if (n > 0) send_text(sink, out, n);
  audit_step_done(s, exit_known, exit_code, timed_out);
}

void send_step_awaiting_input(const event_sink& sink, const pty_session& s) {
  char buf[event_awaiting_size];
  json_out out{buf, sizeof buf, 0};
  ptrdiff_t n = event_step_awaiting_input(out, s);
  if (n > 0) send_text(sink, out, n);
}

void send_exit(const event_sink& sink, const pty_session& s, int code) {
  char buf[event_exit_size];
  json_out out{buf, sizeof buf, 0};
  ptrdiff_t n = event_exit(out, s, code);
  audit_exit(s, code);
  if (n <= 0) return;
  send_text(sink, out, n);
  fprintf(stderr, "PTY exited: %s code=%d\n", s.session_id, code);
}

void send_error(const event_sink& sink, std::string_view session_id, std::string_view block_id,
                std::string_view code, std::string_view message) {
  char buf[event_error_size];
  json_out out{buf, sizeof buf, 0};
  send_error_event(sink, out, event_error(out, session_id, block_id, code, message), code, message);
}

void send_request_error(const event_sink& sink, std::string_view session_id,
                        std::string_view request_id, std::string_view code,
                        std::string_view message) {
  char buf[event_error_size];
  json_out out{buf, sizeof buf, 0};
  send_error_event(sink, out, event_request_error(out, session_id, request_id, code, message), code,
                   message);
}

void send_ack(const event_sink& sink, std::string_view request_id) {
  char buf[event_ack_size];
  json_out out{buf, sizeof buf, 0};
  ptrdiff_t n = event_ack(out, request_id);
  if (n > 0) send_text(sink, out, n);
}
