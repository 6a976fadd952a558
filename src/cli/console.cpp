#include "cli/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The length of the UTF-8 character starting `text` when it is well formed
// (shortest form, no surrogate, at most U+10FFFF), else 0.
size_t utf8_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t need = 0;
  unsigned char low = 0x80;  // the range of the second byte, which the lead narrows
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < need || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < need; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return need;
}

void write_trace(bool outbound, std::string_view plaintext) {
  if (plaintext.empty() || !wire_trace_enabled()) return;
  char line[trace_line_size];
  size_t n = trace_format(line, outbound, plaintext);
  std::fwrite(line, 1, n, stderr);
}

}  // namespace

bool console_colours_on() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

std::string console_strip_colours(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '\x1b' && i + 1 < format.size() && format[i + 1] == '[') {
      size_t j = i + 2;
      while (j < format.size() && ((format[j] >= '0' && format[j] <= '9') || format[j] == ';')) ++j;
      if (j < format.size() && format[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += format[i++];
  }
  return out;
}

void console_printf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (console_colours_on()) {
    std::vfprintf(stream, format, args);
  } else {
    std::string plain = console_strip_colours(format);
    // The format is the caller's literal less its colour sequences, which
    // carry no conversions, so the arguments still match it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(stream, plain.c_str(), args);
#pragma GCC diagnostic pop
  }
  va_end(args);
}

const char* console_safe(std::span<char> out, std::string_view text) {
  if (out.empty()) return "";
  // Writing never runs ahead of reading, so `out` may be `text` itself.
  const size_t room = out.size() - 1;
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t take = 1;     // bytes of text this step consumes
    bool shown = false;  // copied as they are, or replaced by one "?"
    if (c < 0x80) {
      shown = c >= 0x20 && c != 0x7F;
    } else if (size_t len = utf8_length(text.substr(i)); len != 0) {
      take = len;
      // U+0080-U+009F, the C1 controls (CSI among them), are two bytes C2 80-9F.
      shown = !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    }
    const size_t put = shown ? take : 1;
    if (n + put > room) break;
    if (shown)
      std::memmove(out.data() + n, text.data() + i, take);
    else
      out[n] = '?';
    n += put;
    i += take;
  }
  out[n] = '\0';
  return out.data();
}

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
