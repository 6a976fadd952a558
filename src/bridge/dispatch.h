// Where the backend's decrypted messages enter the session engine: the
// message's "type" selects the handler; unknown types are ignored.
#pragma once

#include <string_view>

struct bridge_conn;

// Handles one decrypted, non-empty message. `text` points into the
// connection's message buffer and is valid only during the call; replies leave
// through bridge_send. Never stops the loop. For now only "subagent_token" is
// acted on; every other message is ignored.
void dispatch_message(bridge_conn& conn, std::string_view text);
