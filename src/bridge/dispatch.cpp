#include "bridge/dispatch.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "bridge/audit.h"
#include "bridge/conn.h"
#include "bridge/events.h"
#include "bridge/sessions.h"
#include "bridge/steps.h"
#include "functions/router.h"
#include "platform/clock.h"
#include "platform/pty.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/json.h"

namespace {

// The largest "input" accepted: 4096 bytes of data. Its padded Base64 form is
// 5464 characters, so texts of 5464 characters and more are refused.
constexpr size_t input_text_limit = 5464;
constexpr size_t input_buf_size = 4100;
// A "cwd" after unescaping: at most 1023 bytes and the terminator.
constexpr size_t cwd_buf_size = 1024;
// A decoded command gets a few bytes beyond its Base64 text's length.
constexpr size_t command_slack = 4;
// "all %d sessions busy" with the capacity.
constexpr size_t max_sessions_text_size = 64;

std::string_view message_of(refusal r) {
  return dispatch_refusals[static_cast<size_t>(r)].message;
}
std::string_view code_of(refusal r) {
  return dispatch_refusals[static_cast<size_t>(r)].code;
}

void refuse(bridge_conn& conn, refusal r, std::string_view session_id = {},
            std::string_view block_id = {}) {
  send_error(conn.events, session_id, block_id, code_of(r), message_of(r));
}

// A string member's raw text, or none when absent or of another kind.
std::optional<std::string_view> string_member(std::string_view text, std::string_view key) {
  json_kind kind{};
  std::string_view value;
  if (!json_find(kind, value, text, key) || kind != json_kind::string) return std::nullopt;
  return value;
}

// "subagent_token": the raw "token" text when it is a string, else none.
void handle_session_token(bridge_conn& conn, std::string_view text) {
  set_session_token(conn, string_member(text, "token"));
}

// Sets a session's todoId or agentSettingsId from the member `key`: a
// non-empty value must pass the identifier rule; absent or not a string keeps
// the previous value. Returns false when the value is refused.
bool take_ident(char (&field)[session_ident_size], uint64_t& field_len, std::string_view text,
                std::string_view key) {
  std::optional<std::string_view> value = string_member(text, key);
  if (!value) return true;
  if (!value->empty() && !id_ok(*value)) return false;
  memcpy(field, value->data(), value->size());
  field[value->size()] = '\0';
  field_len = value->size();
  return true;
}

// Whether member `key` would pass take_ident, without storing it.
bool ident_acceptable(std::string_view text, std::string_view key) {
  std::optional<std::string_view> value = string_member(text, key);
  return !value || value->empty() || id_ok(*value);
}

// The message's working directory for a new session: the default when "cwd"
// is absent, not a string or not decodable within 1023 bytes; else it must
// be an existing directory. Returns false for an unusable one.
bool pick_work_dir(char (&cwd)[cwd_buf_size], const char*& dir, std::string_view text) {
  size_t len = 0;
  if (!json_get_string(cwd, len, text, "cwd")) {
    dir = default_work_dir();
    return true;
  }
  // A path with a zero byte inside is not the path the message names.
  if (strlen(cwd) != len) return false;
  struct stat st {};
  if (stat(cwd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  dir = cwd;
  return true;
}

void handle_run(bridge_conn& conn, std::string_view text, std::optional<std::string_view> block) {
  std::optional<std::string_view> session_id = string_member(text, "sessionId");
  if (!block) return refuse(conn, refusal::missing_block_id);
  const std::string_view block_id = *block;
  std::optional<std::string_view> cmd_b64 = string_member(text, "cmdB64");
  if (!cmd_b64) return refuse(conn, refusal::missing_cmd, {}, block_id);
  const size_t cmd_cap = cmd_b64->size() + command_slack;
  std::unique_ptr<uint8_t[]> command(new (std::nothrow) uint8_t[cmd_cap]);
  if (!command) return refuse(conn, refusal::out_of_memory, {}, block_id);
  size_t cmd_len = base64_decode(std::span(command.get(), cmd_cap), *cmd_b64);
  if (cmd_len == 0 && !cmd_b64->empty())
    return refuse(conn, refusal::invalid_base64_cmd, {}, block_id);

  pty_session* s = nullptr;
  bool created = false;
  auto all_busy = [&] {
    char busy[max_sessions_text_size];
    snprintf(busy, sizeof busy, "all %d sessions busy",
             conn.sessions ? static_cast<int>(conn.sessions->capacity) : 0);
    send_error(conn.events, {}, block_id, code_of(refusal::all_sessions_busy), busy);
  };
  if (session_id && !session_id->empty()) {
    if (!uuid_ok(*session_id)) return refuse(conn, refusal::invalid_session_id, {}, block_id);
    s = session_find(conn, *session_id);
    if (!s) return refuse(conn, refusal::session_not_found, *session_id, block_id);
    if (step_busy(*s)) return refuse(conn, refusal::session_busy, *session_id, block_id);
    fprintf(stderr, "PTY resumed %s (run, state=%d)\n", s->session_id, static_cast<int>(s->state));
  } else {
    // Everything the message can be refused for comes first: a session is
    // evicted only for a shell that has already started.
    if (!session_can_acquire(conn)) return all_busy();
    char cwd[cwd_buf_size] = {};
    const char* dir = nullptr;
    if (!pick_work_dir(cwd, dir, text)) return refuse(conn, refusal::invalid_cwd, {}, block_id);
    if (!ident_acceptable(text, "todoId"))
      return refuse(conn, refusal::invalid_todo_id, {}, block_id);
    if (!ident_acceptable(text, "agentSettingsId"))
      return refuse(conn, refusal::invalid_agent_id, {}, block_id);
    session_start start;
    if (session_prepare(start, dir) != 0) return refuse(conn, refusal::spawn_failed, {}, block_id);
    s = session_acquire(conn);
    if (!s) {
      // Cannot happen (nothing ran since the check), but never leak a shell.
      pty_close(start.pty);
      return all_busy();
    }
    session_place(*conn.sessions, *s, start);
    fprintf(stderr, "PTY spawned %s (run, one-shot)\n", s->session_id);
    created = true;
  }

  // From here a refusal undoes a session this message made; a resumed one
  // keeps what was already stored in it.
  auto fail = [&](refusal r) {
    if (created) session_free(*conn.sessions, *s);
    refuse(conn, r, {}, block_id);
  };
  if (!take_ident(s->todo_id, s->todo_id_len, text, "todoId"))
    return fail(refusal::invalid_todo_id);
  if (!take_ident(s->agent_settings_id, s->agent_settings_id_len, text, "agentSettingsId"))
    return fail(refusal::invalid_agent_id);
  switch (step_begin(conn, *s, text, block_id, std::span(command.get(), cmd_len), created)) {
    case step_start::started:
      return;
    case step_start::out_of_memory:
      return fail(refusal::out_of_memory);
    case step_start::wrapper_too_large:
      return fail(refusal::wrapper_too_large);
  }
}

// Answers an input with refusal `r`: with its requestId when it has one.
void reply_input(bridge_conn& conn, refusal r, std::string_view session_id,
                 std::optional<std::string_view> request_id) {
  if (request_id)
    send_request_error(conn.events, session_id, *request_id, code_of(r), message_of(r));
  else
    send_error(conn.events, session_id, {}, code_of(r), message_of(r));
}

// An input its session's terminal cannot take: the console lines, and the
// reply when it has a requestId (the session stays as it is: its end shows
// when its shell is reaped).
void refuse_input(bridge_conn& conn, const pty_session& s, session_input_result written,
                  std::optional<std::string_view> request_id) {
  fprintf(stderr, "PTY write error\n");
  // A program that never reads would hold every later input: it is
  // refused like a failed write, and the other sessions carry on.
  if (written == session_input_result::queue_full)
    fprintf(stderr, "RUN input refused: %s is not reading its input\n", s.session_id);
  if (request_id)
    reply_input(conn, refusal::pty_write_failed,
                std::string_view(s.session_id, strnlen(s.session_id, sizeof s.session_id)),
                request_id);
}

// An input the session has taken (written or queued).
void input_accepted(bridge_conn& conn, pty_session& s, size_t n,
                    std::optional<std::string_view> request_id) {
  audit_input(s, n);
  const int64_t now = monotonic_ms();
  s.last_activity_ms = now;
  s.last_input_ms = now;
  s.wait_hits = 0;
  if (request_id) send_ack(conn.events, *request_id);
}

// Gives the session its input: what is queued before it goes to the terminal
// first, as far as the program reads it now.
session_input_result give_input(bridge_conn& conn, pty_session& s, std::span<const uint8_t> bytes) {
  session_drain_input(s);
  session_input_result written = session_write_input(s, bytes);
  session_watch(*conn.sessions, s);
  return written;
}

// Keeps an input its session cannot queue yet, until its program reads.
void hold_input(bridge_conn& conn, const pty_session& s, std::span<const uint8_t> bytes,
                std::optional<std::string_view> request_id) {
  held_input& h = conn.input_hold;
  h.held = 1;
  h.since_ms = monotonic_ms();
  memcpy(h.session_id, s.session_id, sizeof h.session_id);
  h.has_request_id = request_id ? 1 : 0;
  const size_t id_len = request_id ? std::min(request_id->size(), sizeof h.request_id - 1) : 0;
  if (request_id) memcpy(h.request_id, request_id->data(), id_len);
  h.request_id[id_len] = '\0';
  h.len = static_cast<uint32_t>(bytes.size());
  memcpy(h.bytes, bytes.data(), bytes.size());
  loop_wake_by(conn.sessions->loop, h.since_ms + session_input_stall_ms);
}

void handle_input(bridge_conn& conn, std::string_view text) {
  std::optional<std::string_view> request_id = string_member(text, "requestId");
  // An invalid requestId counts as none: the reply just does not carry it.
  if (request_id && !id_ok(*request_id)) request_id.reset();
  auto reply = [&](refusal r, std::string_view session_id) {
    reply_input(conn, r, session_id, request_id);
  };
  std::optional<std::string_view> session_id = string_member(text, "sessionId");
  if (!session_id) return reply(refusal::missing_session_id, {});
  if (!uuid_ok(*session_id)) return reply(refusal::invalid_session_id, {});
  pty_session* s = session_find(conn, *session_id);
  if (!s) return reply(refusal::session_not_found, *session_id);
  std::optional<std::string_view> data = string_member(text, "data");
  if (!data) return reply(refusal::missing_data, *session_id);
  if (data->size() >= input_text_limit) return reply(refusal::input_too_large, *session_id);
  uint8_t bytes[input_buf_size];
  size_t n = base64_decode(bytes, *data);
  if (n == 0 && !data->empty()) return reply(refusal::invalid_base64_data, *session_id);
  const std::span<const uint8_t> input(bytes, n);
  session_input_result written = give_input(conn, *s, input);
  // The queue is full while the program is busy: the input waits for it,
  // unless the program has already been found not to read.
  if (written == session_input_result::queue_full && !s->input_stuck)
    return hold_input(conn, *s, input, request_id);
  if (written != session_input_result::accepted) return refuse_input(conn, *s, written, request_id);
  input_accepted(conn, *s, n, request_id);
}

// The envelope of a function call; the router does the rest.
void handle_function_request(bridge_conn& conn, std::string_view text) {
  json_kind kind{};
  std::string_view payload;
  if (!json_find(kind, payload, text, "payload") || kind != json_kind::object)
    return refuse(conn, refusal::missing_payload);
  std::optional<std::string_view> request_id = string_member(payload, "requestId");
  if (!request_id || request_id->empty()) return refuse(conn, refusal::missing_request_id);
  function_note note;
  router_handle(note, sink_reply(conn.events), payload, *request_id);
  audit_function(note, *request_id);
}

}  // namespace

bool dispatch_held_input(bridge_conn& conn) {
  held_input& h = conn.input_hold;
  if (!h.held) return false;
  // Its answer needs room, and a channel that can carry it.
  if (!conn.handshake_done || !conn.sessions || !sink_has_room(conn.events, dispatch_queue_room))
    return true;
  std::optional<std::string_view> request_id;
  if (h.has_request_id) request_id = std::string_view(h.request_id, strlen(h.request_id));
  const std::string_view id(h.session_id, strnlen(h.session_id, sizeof h.session_id));
  pty_session* s = session_find(conn, id);
  if (!s) {
    // The session ended while its input waited.
    h.held = 0;
    fprintf(stderr, "PTY write error\n");
    if (request_id) reply_input(conn, refusal::pty_write_failed, id, request_id);
    return false;
  }
  const std::span<const uint8_t> input(h.bytes, h.len);
  session_input_result written = give_input(conn, *s, input);
  if (written == session_input_result::queue_full) {
    // The stall time runs from the later of the wait's start and the
    // program's last read.
    const int64_t since = std::max(h.since_ms, s->input_taken_ms);
    if (monotonic_ms() - since < session_input_stall_ms) {
      loop_wake_by(conn.sessions->loop, since + session_input_stall_ms);
      return true;
    }
    s->input_stuck = 1;
  }
  h.held = 0;
  if (written != session_input_result::accepted)
    refuse_input(conn, *s, written, request_id);
  else
    input_accepted(conn, *s, h.len, request_id);
  return false;
}

void dispatch_message(bridge_conn& conn, std::string_view text) {
  std::optional<std::string_view> type = string_member(text, "type");
  if (!type) return;
  // Checked for every message, whatever its type, before anything else.
  std::optional<std::string_view> block = string_member(text, "blockId");
  if (block && !id_ok(*block)) return refuse(conn, refusal::invalid_block_id);
  if (*type == "run")
    handle_run(conn, text, block);
  else if (*type == "input")
    handle_input(conn, text);
  else if (*type == "subagent_token")
    handle_session_token(conn, text);
  else if (*type == "FUNCTION_CALL_REQUEST_AGENT")
    handle_function_request(conn, text);
}
