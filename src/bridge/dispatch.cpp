#include "bridge/dispatch.h"

#include <optional>

#include "bridge/conn.h"
#include "util/json.h"

namespace {

// "subagent_token": the raw "token" text when it is a string, else none.
void handle_session_token(bridge_conn& conn, std::string_view text) {
  json_kind kind{};
  std::string_view token;
  if (json_find(kind, token, text, "token") && kind == json_kind::string)
    set_session_token(conn, token);
  else
    set_session_token(conn, std::nullopt);
}

}  // namespace

void dispatch_message(bridge_conn& conn, std::string_view text) {
  json_kind kind{};
  std::string_view type;
  if (!json_find(kind, type, text, "type") || kind != json_kind::string) return;
  if (type == "subagent_token") handle_session_token(conn, text);
}
