// Function-call routing and the two result messages.
#include "functions/router.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "functions/scan_tools.h"
#include "functions/write_file.h"
#include "util/json.h"

namespace {

constexpr const char* result_type = "FUNCTION_CALL_RESULT_AGENT";
// The unknown-function message is formatted into this many bytes, so a long
// name is cut and the message stays at most 127 bytes, ending on a character
// boundary.
constexpr size_t unknown_message_size = 128;
// Room for the fixed members of a success result around the echoed ids.
constexpr size_t result_fixed_room = 128;
// Each identifier byte becomes at most six output bytes (\u00xx).
constexpr size_t escape_growth = 6;

// Writes {"type":...,"payload":{"requestId":...[,"agentId":...][,"edgeId":...]
// shared by both results. Returns 0, or -1 when it does not fit.
int put_head(json_out& out, const function_ids& ids) {
  out.position = 0;
  if (json_put_raw(out, "{") != 0) return -1;
  if (json_put_field(out, "type", result_type, -1, false) != 0) return -1;
  if (json_put_raw(out, ",\"payload\":{") != 0) return -1;
  if (json_put_field(out, "requestId", ids.request_id.data(),
                     static_cast<ptrdiff_t>(ids.request_id.size()), false) != 0)
    return -1;
  if (!ids.agent_id.empty() &&
      json_put_field(out, "agentId", ids.agent_id.data(),
                     static_cast<ptrdiff_t>(ids.agent_id.size()), true) != 0)
    return -1;
  if (!ids.edge_id.empty() && json_put_field(out, "edgeId", ids.edge_id.data(),
                                             static_cast<ptrdiff_t>(ids.edge_id.size()), true) != 0)
    return -1;
  return 0;
}

// The raw text of a member of any kind, or empty when it is absent.
std::string_view raw_member(std::string_view object, std::string_view key) {
  json_kind kind{};
  std::string_view value;
  if (!json_find(kind, value, object, key)) return {};
  return value;
}

}  // namespace

bool router_poll(const function_reply& reply) {
  return scan_tools_poll(reply);
}

void router_stop(const function_reply& reply) {
  scan_tools_stop(reply);
}

ptrdiff_t router_build_error(json_out& out, const function_ids& ids, const char* message) {
  if (put_head(out, ids) != 0) return -1;
  if (json_put_raw(out, ",\"success\":false,") != 0) return -1;
  if (json_put_field(out, "error", message, -1, false) != 0) return -1;
  if (json_put_raw(out, "}}") != 0) return -1;
  return static_cast<ptrdiff_t>(out.position);
}

size_t router_result_capacity(const function_ids& ids, size_t result_length) {
  return result_length +
         escape_growth * (ids.request_id.size() + ids.agent_id.size() + ids.edge_id.size()) +
         result_fixed_room;
}

ptrdiff_t router_build_result(json_out& out, const function_ids& ids, std::string_view result) {
  if (put_head(out, ids) != 0) return -1;
  if (json_put_raw(out, ",\"success\":true,\"result\":") != 0) return -1;
  if (json_put_raw(out, result) != 0) return -1;
  if (json_put_raw(out, "}}") != 0) return -1;
  return static_cast<ptrdiff_t>(out.position);
}

void send_function_error(const function_reply& reply, const function_ids& ids,
                         const char* message) {
  char buffer[router_error_size];
  json_out out{buffer, sizeof buffer, 0};
  ptrdiff_t n = router_build_error(out, ids, message);
  // A refused send loses the message like any other outbound message; the
  // backend then sees no answer for this request.
  if (n > 0) (void)reply.send(reply.context, std::string_view(buffer, static_cast<size_t>(n)));
  std::fprintf(stderr, "function_call_error: %s\n", message);
}

void send_function_result(const function_reply& reply, const function_ids& ids,
                          std::string_view result) {
  size_t capacity = router_result_capacity(ids, result.size());
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
  if (!buffer) return;
  json_out out{buffer.get(), capacity, 0};
  ptrdiff_t n = router_build_result(out, ids, result);
  if (n > 0)
    (void)reply.send(reply.context, std::string_view(buffer.get(), static_cast<size_t>(n)));
}

void function_note_error(function_note& note, const char* message) {
  std::snprintf(note.error, sizeof note.error, "%s", message);
  // A cut inside a character would make the record's text invalid UTF-8.
  note.error[json_utf8_trim(note.error)] = '\0';
}

void router_handle(const function_reply& reply, std::string_view payload,
                   std::string_view request_id) {
  function_note note;
  router_handle(note, reply, payload, request_id);
}

void router_handle(function_note& note, const function_reply& reply, std::string_view payload,
                   std::string_view request_id) {
  function_ids ids{request_id, raw_member(payload, "agentId"), raw_member(payload, "edgeId")};

  json_kind kind{};
  std::string_view name;
  if (!json_find(kind, name, payload, "functionName") || kind != json_kind::string) {
    send_function_error(reply, ids, "FUNCTION_CALL_REQUEST_AGENT requires functionName");
    return;
  }

  // Arguments that are not an object hold no members, which each function
  // reports exactly as if they were absent.
  std::optional<std::string_view> args;
  json_kind args_kind{};
  std::string_view args_text;
  if (json_find(args_kind, args_text, payload, "args") && args_kind == json_kind::object) {
    args = args_text;
  }

  if (name == "write_file_b64") {
    write_file_b64(note, reply, ids, args);
  } else if (name == "scan_tools") {
    scan_tools(note, reply, ids, args);
  } else {
    char message[unknown_message_size];
    int n = std::snprintf(message, sizeof message,
                          "Unknown function: %.*s. Available: scan_tools, write_file_b64",
                          static_cast<int>(name.size()), name.data());
    // A cut inside a character would make the reply invalid UTF-8.
    if (n >= static_cast<int>(sizeof message))
      message[json_utf8_trim(std::string_view(message, sizeof message - 1))] = '\0';
    send_function_error(reply, ids, message);
  }
}
