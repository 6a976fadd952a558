#include "util/json.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// ---- Writer

// Inside a quoted string every byte must leave room for the closing quote.
constexpr size_t closing_quote_room = 1;

// Room for a \u00xx escape of one control byte.
constexpr size_t unicode_escape_length = 6;

constexpr char lower_hex[] = "0123456789abcdef";

// True when `n` more bytes fit and still leave `reserve` bytes plus the one
// spare byte every write keeps free.
bool fits(const json_out& out, size_t n, size_t reserve) {
  if (out.buffer == nullptr || out.position >= out.capacity) return false;
  size_t free_bytes = out.capacity - out.position;
  return n < free_bytes && reserve < free_bytes - n;
}

void append(json_out& out, const char* bytes, size_t n) {
  std::memcpy(out.buffer + out.position, bytes, n);
  out.position += n;
}

int put_char(json_out& out, char c) {
  if (!fits(out, 1, 0)) return -1;
  out.buffer[out.position++] = c;
  return 0;
}

// The two-byte escape of `c`, or 0 when it has none.
char short_escape(unsigned char c) {
  switch (c) {
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

// ---- Reader

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes a number token may hold after its optional leading minus; the
// grammar itself is not checked.
bool is_number_byte(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Matches a literal such as `null`; the byte after it is not examined.
const char* skip_literal(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size()) return nullptr;
  if (std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

const char* skip_value_at(const char* p, const char* end, int depth);

const char* skip_array(const char* p, const char* end, int depth) {
  p = skip_space(p + 1, end);
  if (p >= end) return nullptr;
  if (*p == ']') return p + 1;
  for (;;) {
    p = skip_space(p, end);
    p = skip_value_at(p, end, depth + 1);
    if (p == nullptr) return nullptr;
    p = skip_space(p, end);
    if (p >= end) return nullptr;
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    ++p;
    if (p >= end) return nullptr;
  }
}

const char* skip_object(const char* p, const char* end, int depth) {
  p = skip_space(p + 1, end);
  if (p >= end) return nullptr;
  if (*p == '}') return p + 1;
  for (;;) {
    p = skip_space(p, end);
    p = json_skip_string(p, end);
    if (p == nullptr) return nullptr;
    p = skip_space(p, end);
    if (p >= end || *p != ':') return nullptr;
    p = skip_space(p + 1, end);
    p = skip_value_at(p, end, depth + 1);
    if (p == nullptr) return nullptr;
    p = skip_space(p, end);
    if (p >= end) return nullptr;
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    ++p;
  }
}

// `depth` counts the arrays and objects already entered around `p`.
const char* skip_value_at(const char* p, const char* end, int depth) {
  if (p == nullptr || p >= end) return nullptr;
  switch (*p) {
    case '"':
      return json_skip_string(p, end);
    case 'n':
      return skip_literal(p, end, "null");
    case 't':
      return skip_literal(p, end, "true");
    case 'f':
      return skip_literal(p, end, "false");
    case '[':
      if (depth >= json_max_depth) return nullptr;
      return skip_array(p, end, depth);
    case '{':
      if (depth >= json_max_depth) return nullptr;
      return skip_object(p, end, depth);
    default:
      break;
  }
  if (*p != '-' && !is_digit(*p)) return nullptr;
  if (*p == '-') ++p;
  while (p < end && is_number_byte(*p)) ++p;
  return p;
}

bool classify(char c, json_kind& kind) {
  switch (c) {
    case '"':
      kind = json_kind::string;
      return true;
    case 't':
      kind = json_kind::true_value;
      return true;
    case 'f':
      kind = json_kind::false_value;
      return true;
    case 'n':
      kind = json_kind::null_value;
      return true;
    case '{':
      kind = json_kind::object;
      return true;
    case '[':
      kind = json_kind::array;
      return true;
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    kind = json_kind::number;
    return true;
  }
  return false;
}

// json_get_long copies the token into scratch space of this size.
constexpr size_t number_scratch_size = 64;

// Writes `bytes` at `pos` unless `dst` is null (the counting pass).
void emit(char* dst, size_t pos, std::initializer_list<unsigned> bytes) {
  if (dst == nullptr) return;
  for (unsigned b : bytes) dst[pos++] = static_cast<char>(b);
}

// Largest code units that still fit in one and in two UTF-8 bytes, plus one.
constexpr unsigned utf8_one_byte_limit = 0x80;
constexpr unsigned utf8_two_byte_limit = 0x800;

// UTF-8 sequences: continuation bytes are 10xxxxxx; lead bytes of two,
// three and four byte sequences start at these values (0xC0, 0xC1 and bytes
// above 0xF4 never lead a valid one).
constexpr size_t utf8_longest_sequence = 4;
constexpr unsigned utf8_continuation_mask = 0xC0;
constexpr unsigned utf8_continuation_bits = 0x80;
constexpr unsigned utf8_lead2_min = 0xC2;
constexpr unsigned utf8_lead3_min = 0xE0;
constexpr unsigned utf8_lead4_min = 0xF0;
constexpr unsigned utf8_lead4_max = 0xF4;

// Length of a \uXXXX escape.
constexpr size_t u_escape_length = 6;

// Decodes escaped string content. With `dst` null only counts and checks; the
// capacity rule is applied either way, so a successful count guarantees the
// writing pass fits. Returns the decoded length, or -1.
ptrdiff_t decode_string(std::string_view content, char* dst, size_t capacity) {
  size_t o = 0;
  size_t i = 0;
  while (i < content.size()) {
    if (o + 1 >= capacity) return -1;
    char c = content[i];
    if (c != '\\') {
      emit(dst, o++, {static_cast<unsigned char>(c)});
      ++i;
      continue;
    }
    if (i + 1 >= content.size()) return -1;
    char e = content[i + 1];
    unsigned plain = 0;
    switch (e) {
      case '"':
        plain = 0x22;
        break;
      case '/':
        plain = 0x2F;
        break;
      case '\\':
        plain = 0x5C;
        break;
      case 'b':
        plain = 0x08;
        break;
      case 'f':
        plain = 0x0C;
        break;
      case 'n':
        plain = 0x0A;
        break;
      case 'r':
        plain = 0x0D;
        break;
      case 't':
        plain = 0x09;
        break;
      case 'u':
        break;
      default:
        return -1;
    }
    if (e != 'u') {
      emit(dst, o++, {plain});
      i += 2;
      continue;
    }
    if (content.size() - i < u_escape_length) return -1;
    unsigned u = 0;
    for (size_t k = 2; k < u_escape_length; ++k) {
      char h = content[i + k];
      unsigned v;
      if (h >= '0' && h <= '9') {
        v = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return -1;
      }
      u = u << 4 | v;
    }
    i += u_escape_length;
    if (u < utf8_one_byte_limit) {
      emit(dst, o, {u});
      o += 1;
    } else if (u < utf8_two_byte_limit) {
      if (o + 2 >= capacity) return -1;
      emit(dst, o, {0xC0 | u >> 6, 0x80 | (u & 0x3F)});
      o += 2;
    } else {
      // Surrogate halves are not paired: each becomes its own three bytes.
      if (o + 3 >= capacity) return -1;
      emit(dst, o, {0xE0 | u >> 12, 0x80 | ((u >> 6) & 0x3F), 0x80 | (u & 0x3F)});
      o += 3;
    }
  }
  return static_cast<ptrdiff_t>(o);
}

// The loose scanner formats `"key"` into a buffer of this size, so longer
// keys are cut.
constexpr size_t scan_pattern_size = 128;

bool is_scan_gap(char c) {
  return c == '\t' || c == ' ' || c == ':';
}

}  // namespace

int json_put_string(json_out& out, const char* text, ptrdiff_t length) {
  size_t n = 0;
  if (text != nullptr) n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (!fits(out, 1, closing_quote_room)) return -1;
  out.buffer[out.position++] = '"';
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (char e = short_escape(c); e != 0) {
      if (!fits(out, 2, closing_quote_room)) return -1;
      const char esc[2] = {'\\', e};
      append(out, esc, sizeof esc);
    } else if (c < 0x20) {
      if (!fits(out, unicode_escape_length, closing_quote_room)) return -1;
      const char esc[unicode_escape_length] = {
          '\\', 'u', '0', '0', lower_hex[c >> 4], lower_hex[c & 0x0F]};
      append(out, esc, sizeof esc);
    } else {
      if (!fits(out, 1, closing_quote_room)) return -1;
      out.buffer[out.position++] = static_cast<char>(c);
    }
  }
  return put_char(out, '"');
}

int json_put_field(json_out& out, const char* key, const char* value, ptrdiff_t value_length,
                   bool leading_comma) {
  if (leading_comma && put_char(out, ',') != 0) return -1;
  if (json_put_string(out, key, -1) != 0) return -1;
  if (put_char(out, ':') != 0) return -1;
  return json_put_string(out, value, value_length);
}

int json_put_raw_field(json_out& out, const char* key, const char* raw) {
  if (raw == nullptr) return -1;
  if (put_char(out, ',') != 0) return -1;
  if (json_put_string(out, key, -1) != 0) return -1;
  if (put_char(out, ':') != 0) return -1;
  return json_put_raw(out, raw);
}

int json_put_raw(json_out& out, std::string_view raw) {
  if (!fits(out, raw.size(), 0)) return -1;
  if (!raw.empty()) append(out, raw.data(), raw.size());
  return 0;
}

const char* json_skip_string(const char* pos, const char* end) {
  if (pos == nullptr || pos >= end || *pos != '"') return nullptr;
  const char* p = pos + 1;
  while (p < end) {
    if (*p == '"') return p + 1;
    if (*p != '\\') {
      ++p;
      continue;
    }
    if (end - p < 2) return nullptr;
    if (p[1] == 'u') {
      if (end - p < static_cast<ptrdiff_t>(u_escape_length)) return nullptr;
      p += u_escape_length;
    } else {
      p += 2;
    }
  }
  return nullptr;
}

const char* json_skip_value(const char* pos, const char* end) {
  return skip_value_at(pos, end, 0);
}

bool json_find(json_kind& kind, std::string_view& value, std::string_view text,
               std::string_view key) {
  if (text.data() == nullptr || text.empty()) return false;
  const char* end = text.data() + text.size();
  const char* p = skip_space(text.data(), end);
  if (p >= end || *p != '{') return false;
  for (;;) {
    p = skip_space(p + 1, end);
    if (p >= end || *p != '"') return false;
    const char* key_end = json_skip_string(p, end);
    if (key_end == nullptr) return false;
    std::string_view raw_key(p + 1, static_cast<size_t>(key_end - p) - 2);
    p = skip_space(key_end, end);
    if (p >= end || *p != ':') return false;
    p = skip_space(p + 1, end);
    json_kind found;
    if (p >= end || !classify(*p, found)) return false;
    const char* value_end = json_skip_value(p, end);
    if (value_end == nullptr) return false;
    if (raw_key == key) {
      size_t skipped = static_cast<size_t>(value_end - p);
      kind = found;
      value = found == json_kind::string ? std::string_view(p + 1, skipped - 2)
                                         : std::string_view(p, skipped);
      return true;
    }
    p = skip_space(value_end, end);
    if (p >= end || *p != ',') return false;
  }
}

bool json_get_bool(int& flag, std::string_view text, std::string_view key) {
  json_kind kind;
  std::string_view value;
  if (!json_find(kind, value, text, key)) return false;
  if (kind == json_kind::true_value) {
    flag = 1;
    return true;
  }
  if (kind == json_kind::false_value) {
    flag = 0;
    return true;
  }
  return false;
}

void json_get_long(long& value, std::string_view text, std::string_view key) {
  json_kind kind;
  std::string_view token;
  if (!json_find(kind, token, text, key) || kind != json_kind::number) return;
  if (token.size() >= number_scratch_size) return;
  char scratch[number_scratch_size];
  std::memcpy(scratch, token.data(), token.size());
  scratch[token.size()] = '\0';
  char* stop = scratch;
  long converted = std::strtol(scratch, &stop, 10);  // saturates on overflow
  if (stop != scratch) value = converted;
}

bool json_get_string(std::span<char> destination, size_t& decoded_length, std::string_view text,
                     std::string_view key) {
  json_kind kind;
  std::string_view content;
  if (destination.empty()) return false;
  if (!json_find(kind, content, text, key) || kind != json_kind::string) return false;
  // Check and count first, so a failure leaves the destination untouched.
  if (decode_string(content, nullptr, destination.size()) < 0) return false;
  ptrdiff_t n = decode_string(content, destination.data(), destination.size());
  destination[static_cast<size_t>(n)] = '\0';
  decoded_length = static_cast<size_t>(n);
  return true;
}

void json_scan_string(std::span<char> destination, const char* text, std::string_view key) {
  if (destination.empty()) return;
  destination[0] = '\0';
  if (text == nullptr) return;
  // The pattern is "key" cut to what its buffer holds; a key stops at a zero
  // byte as a C string would.
  char pattern[scan_pattern_size];
  size_t n = 0;
  pattern[n++] = '"';
  for (char c : key) {
    if (c == '\0' || n + 1 >= scan_pattern_size) break;
    pattern[n++] = c;
  }
  if (n + 1 < scan_pattern_size) pattern[n++] = '"';
  pattern[n] = '\0';
  const char* p = std::strstr(text, pattern);
  if (p == nullptr) return;
  p += n;
  while (is_scan_gap(*p)) ++p;
  if (*p != '"') return;
  ++p;
  size_t o = 0;
  while (*p != '\0' && *p != '"' && o + 1 < destination.size()) {
    if (*p == '\\' && p[1] != '\0') ++p;
    destination[o++] = *p++;
  }
  // A value cut to the capacity ends on a character boundary.
  if (*p != '\0' && *p != '"') o = json_utf8_trim(std::string_view(destination.data(), o));
  destination[o] = '\0';
}

const char* json_object_end(const char* text) {
  if (text == nullptr) return nullptr;
  long depth = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '{') {
      ++depth;
    } else if (*p == '}') {
      if (depth == 1) return p;
      --depth;
    } else if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') {
        if (*p == '\\' && p[1] != '\0') ++p;
        ++p;
      }
      if (*p == '\0') return nullptr;
    }
  }
  return nullptr;
}

bool json_ok_is_false(const char* text) {
  if (text == nullptr) return false;
  const char* p = std::strstr(text, "\"ok\"");
  if (p == nullptr) return false;
  p += 4;  // past "ok"
  while (is_scan_gap(*p)) ++p;
  return std::strncmp(p, "false", 5) == 0;
}

size_t json_utf8_trim(std::string_view kept) {
  // A sequence is at most four bytes: only the last four can hold an
  // unfinished one. Walk back over continuation bytes to its lead.
  const size_t len = kept.size();
  for (size_t back = 1; back <= utf8_longest_sequence && back <= len; ++back) {
    auto c = static_cast<unsigned char>(kept[len - back]);
    if ((c & utf8_continuation_mask) == utf8_continuation_bits) continue;
    size_t need = 1;  // ASCII, and bytes that cannot lead a sequence
    if (c >= utf8_lead2_min && c < utf8_lead3_min) {
      need = 2;
    } else if (c >= utf8_lead3_min && c < utf8_lead4_min) {
      need = 3;
    } else if (c >= utf8_lead4_min && c <= utf8_lead4_max) {
      need = 4;
    }
    return need > back ? len - back : len;
  }
  return len;
}

size_t json_copy_cut(std::span<char> out, std::string_view text) {
  if (out.empty()) return 0;
  size_t n = text.size();
  if (n > out.size() - 1) n = json_utf8_trim(text.substr(0, out.size() - 1));
  std::memmove(out.data(), text.data(), n);
  out[n] = '\0';
  return n;
}

size_t json_utf8_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < utf8_one_byte_limit) return 1;
  size_t need = 0;
  unsigned char low = 0x80;  // the range of the second byte, which the lead narrows
  unsigned char high = 0xBF;
  if (lead >= utf8_lead2_min && lead < utf8_lead3_min) {
    need = 2;
  } else if (lead >= utf8_lead3_min && lead < utf8_lead4_min) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= utf8_lead4_min && lead <= utf8_lead4_max) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < need || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < need; ++i)
    if ((byte(i) & utf8_continuation_mask) != utf8_continuation_bits) return 0;
  return need;
}
