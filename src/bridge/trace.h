// The wire trace of the bridge: with BRIDGE_DEBUG_WIRE in the environment,
// one line on standard error for every message the bridge sends or receives,
// its credentials masked and its text in the console's safe form.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// How many bytes of a message the trace shows; the full length is still given.
inline constexpr size_t trace_shown_bytes = 512;
// Room for one trace line: direction mark, length, shown text, a mask's growth.
inline constexpr size_t trace_line_size = 640;

// True when BRIDGE_DEBUG_WIRE is present in the environment, whatever its
// value; looked up again on every call.
bool wire_trace_enabled();

// Formats the trace line for one plaintext bridge message into `out` and
// returns its length (no terminator). In an outbound "auth" message the
// "secret" value, and in an inbound "subagent_token" message the "token" value,
// are masked, and the shown text passes through console_safe; the message
// itself is not touched.
size_t trace_format(std::span<char, trace_line_size> out, bool outbound,
                    std::string_view plaintext);

// Writes the send (outbound) or receive (inbound) trace line to standard error
// when the trace is enabled; empty messages are not traced.
void trace_send(std::string_view plaintext);
void trace_recv(std::string_view plaintext);
