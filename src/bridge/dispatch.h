// Where the backend's decrypted messages enter the session engine: the
// message's "type" selects the handler ("run", "input", "subagent_token",
// "FUNCTION_CALL_REQUEST_AGENT"); fields are checked in a fixed order and
// every refusal is answered with one error event. Unknown types are ignored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "bridge/conn.h"
#include "bridge/sessions.h"

struct bridge_conn;

// Every refusal the dispatcher sends, indexing dispatch_refusals.
enum class refusal : unsigned char {
  invalid_block_id,
  missing_block_id,
  missing_cmd,
  out_of_memory,
  invalid_base64_cmd,
  invalid_session_id,
  session_not_found,
  session_busy,
  all_sessions_busy,  // the message is formatted with the table's capacity
  invalid_cwd,
  spawn_failed,
  invalid_todo_id,
  invalid_agent_id,
  wrapper_too_large,
  missing_session_id,
  missing_data,
  input_too_large,
  invalid_base64_data,
  pty_write_failed,
  missing_payload,
  missing_request_id,
};

struct refusal_text {
  std::string_view code;
  std::string_view message;
};

inline constexpr refusal_text dispatch_refusals[] = {
    {"INVALID_BLOCK_ID", "blockId must be 1-64 chars of [A-Za-z0-9_.-]"},
    {"MISSING_BLOCK_ID", "run requires blockId"},
    {"MISSING_CMD", "run requires cmdB64"},
    {"OOM", "out of memory"},
    {"INVALID_BASE64", "cmdB64 is not valid base64"},
    {"INVALID_SESSION_ID", "sessionId must be a UUID"},
    {"SESSION_NOT_FOUND", "no session for sessionId"},
    {"SESSION_BUSY", "session already running a step"},
    {"MAX_SESSIONS", "all %d sessions busy"},
    {"INVALID_CWD", "cwd does not exist or is not a directory"},
    {"SPAWN_FAILED", "failed to spawn PTY"},
    {"INVALID_TODO_ID", "todoId must be 1-64 chars of [A-Za-z0-9_.-]"},
    {"INVALID_AGENT_ID", "agentSettingsId must be 1-64 chars of [A-Za-z0-9_.-]"},
    {"INTERNAL", "wrapper too large"},
    {"MISSING_SESSION_ID", "input requires sessionId"},
    {"MISSING_DATA", "input requires data"},
    {"INPUT_TOO_LARGE", "input exceeds 4096 bytes"},
    {"INVALID_BASE64", "data is not valid base64"},
    {"PTY_WRITE_FAILED", "PTY write failed; session may have died"},
    {"MISSING_PAYLOAD", "FUNCTION_CALL_REQUEST_AGENT requires payload object"},
    {"MISSING_REQUEST_ID", "FUNCTION_CALL_REQUEST_AGENT requires requestId"},
};
static_assert(sizeof dispatch_refusals / sizeof dispatch_refusals[0] ==
                  static_cast<size_t>(refusal::missing_request_id) + 1,
              "one text per refusal");

// Outbound queue room the handling of one message may take: a function
// call's result of the largest size; or, for a "run", a reclaimed session's
// output, end and exit with run_started, a step_done and an error.
inline constexpr size_t dispatch_queue_room =
    std::max(bridge_message_room(bridge_send_max),
             event_output_queue_room(step_line_copy_size(session_pending_size)) +
                 step_end_queue_room + bridge_message_room(event_run_started_size) +
                 bridge_message_room(event_step_done_size) + bridge_message_room(event_error_size));
// An empty queue admits every piece of work, so none waits for good.
static_assert(bridge_queue_size >= dispatch_queue_room &&
                  bridge_queue_size >= session_read_queue_room,
              "the outbound queue holds what the largest piece of work may send");

// Handles one decrypted, non-empty message. `text` points into the
// connection's message buffer and is valid only during the call; replies leave
// through the connection's sink and sessions are reached through
// conn.sessions. Never stops the loop.
void dispatch_message(bridge_conn& conn, std::string_view text);

// Hands on the input held for want of queue room (held_input) once its
// program has read enough of what is queued before it, or refuses it once the
// program has read nothing for session_input_stall_ms (the session is then
// marked as not reading, and later input that does not fit is refused at
// once). Returns true while it still waits: the connection takes no further
// inbound frame meanwhile.
bool dispatch_held_input(bridge_conn& conn);
