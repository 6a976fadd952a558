#include "bridge/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/console.h"
#include "util/json.h"

namespace {

// What stands in for a credential in the trace.
constexpr std::string_view trace_mask = "***";

// The span of the credential value this message must not show, if any.
std::string_view secret_value(bool outbound, std::string_view text) {
  const std::string_view type = outbound ? "auth" : "subagent_token";
  const std::string_view member = outbound ? "secret" : "token";
  json_kind kind{};
  std::string_view value;
  if (!json_find(kind, value, text, "type") || kind != json_kind::string || value != type)
    return {};
  if (!json_find(kind, value, text, member) || kind != json_kind::string) return {};
  return value;
}

void write_trace(bool outbound, std::string_view plaintext) {
  if (plaintext.empty() || !wire_trace_enabled()) return;
  char line[trace_line_size];
  size_t n = trace_format(line, outbound, plaintext);
  std::fwrite(line, 1, n, stderr);
}

}  // namespace

bool wire_trace_enabled() {
  return std::getenv("BRIDGE_DEBUG_WIRE") != nullptr;
}

size_t trace_format(std::span<char, trace_line_size> out, bool outbound,
                    std::string_view plaintext) {
  // The shown text: the message with the credential masked, cut at the limit
  // and at the first zero byte.
  char shown[trace_shown_bytes];
  size_t shown_len = 0;
  bool cut = false;
  auto append = [&](std::string_view part) {
    size_t take = std::min(part.size(), sizeof shown - shown_len);
    std::memcpy(shown + shown_len, part.data(), take);
    shown_len += take;
    cut = cut || take < part.size();
  };
  std::string_view secret = secret_value(outbound, plaintext);
  if (secret.data()) {
    size_t at = static_cast<size_t>(secret.data() - plaintext.data());
    append(plaintext.substr(0, at));
    append(trace_mask);
    append(plaintext.substr(at + secret.size()));
  } else {
    append(plaintext);
  }
  if (const void* zero = std::memchr(shown, '\0', shown_len)) {
    shown_len = static_cast<size_t>(static_cast<const char*>(zero) - shown);
  } else if (cut) {
    // The limit may fall inside a character: show none of it.
    shown_len = json_utf8_trim(std::string_view(shown, shown_len));
  }
  // The text comes from the peer (or is ours about the peer's): no control
  // byte of it may reach the terminal.
  char safe[trace_shown_bytes + 1];
  shown_len = std::strlen(console_safe(safe, std::string_view(shown, shown_len)));

  int n =
      std::snprintf(out.data(), out.size(),
                    outbound ? "\xE2\x86\x92 send (%zu) %.*s\n" : "\xE2\x86\x90 recv (%zu) %.*s\n",
                    plaintext.size(), static_cast<int>(shown_len), safe);
  if (n < 0) return 0;
  return std::min(static_cast<size_t>(n), out.size() - 1);
}

void trace_send(std::string_view plaintext) {
  write_trace(true, plaintext);
}
void trace_recv(std::string_view plaintext) {
  write_trace(false, plaintext);
}
