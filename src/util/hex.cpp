#include "util/hex.h"

namespace {

constexpr char lower_hex[] = "0123456789abcdef";

// Digits per byte.
constexpr size_t digits_per_byte = 2;

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t hex_encode(std::span<char> out, std::span<const uint8_t> data) {
  if (data.size() > (SIZE_MAX - 1) / digits_per_byte) return 0;
  size_t n = data.size() * digits_per_byte;
  if (n >= out.size()) return 0;
  size_t o = 0;
  for (uint8_t b : data) {
    out[o++] = lower_hex[b >> 4];
    out[o++] = lower_hex[b & 0x0F];
  }
  out[o] = '\0';
  return n;
}

int hex_decode(std::span<uint8_t> out, std::string_view text) {
  if (text.size() / digits_per_byte != out.size() || text.size() % digits_per_byte != 0) return -1;
  for (char c : text) {
    if (hex_digit_value(c) < 0) return -1;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}
