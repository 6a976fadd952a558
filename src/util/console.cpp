#include "util/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/json.h"

namespace {

bool g_out_is_terminal = false;
bool g_err_is_terminal = false;

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool forced(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void console_set_terminals(bool out_is_terminal, bool err_is_terminal) {
  g_out_is_terminal = out_is_terminal;
  g_err_is_terminal = err_is_terminal;
}

bool console_colours_on(FILE* stream) {
  if (set_and_not_empty("NO_COLOR")) return false;
  if (forced("FORCE_COLOR") || forced("CLICOLOR_FORCE")) return true;
  const bool terminal = stream == stdout   ? g_out_is_terminal
                        : stream == stderr ? g_err_is_terminal
                                           : false;
  if (!terminal) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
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
  if (console_colours_on(stream)) {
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
    } else if (size_t len = json_utf8_length(text.substr(i)); len != 0) {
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
