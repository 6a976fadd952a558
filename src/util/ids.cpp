#include "util/ids.h"

#include <cstdint>

#include "crypto/random.h"
#include "util/hex.h"

namespace {

constexpr size_t uuid_bytes = 16;

// Byte 6 carries the version in its high nibble, byte 8 the variant in its
// two high bits (RFC 4122: version 4, variant 10).
constexpr size_t uuid_version_byte = 6;
constexpr uint8_t uuid_version_4 = 0x40;
constexpr size_t uuid_variant_byte = 8;
constexpr uint8_t uuid_variant_rfc4122 = 0x80;

// Character positions of the dashes in the 8-4-4-4-12 layout.
constexpr bool uuid_dash_at(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

constexpr char lower_hex[] = "0123456789abcdef";

bool id_byte_ok(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

bool id_ok(std::string_view text) {
  if (text.empty() || text.size() > id_max_length) return false;
  for (char c : text) {
    if (!id_byte_ok(c)) return false;
  }
  return true;
}

int uuid_new(std::span<char, uuid_text_size> out) {
  uint8_t b[uuid_bytes];
  if (random_bytes(b) != 0) {
    out[0] = '\0';
    return -1;
  }
  b[uuid_version_byte] = static_cast<uint8_t>((b[uuid_version_byte] & 0x0F) | uuid_version_4);
  b[uuid_variant_byte] = static_cast<uint8_t>((b[uuid_variant_byte] & 0x3F) | uuid_variant_rfc4122);
  size_t o = 0;
  for (size_t i = 0; i < uuid_bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = lower_hex[b[i] >> 4];
    out[o++] = lower_hex[b[i] & 0x0F];
  }
  out[o] = '\0';
  return 0;
}

bool uuid_ok(std::string_view text) {
  if (text.size() != uuid_text_length) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (uuid_dash_at(i) ? text[i] != '-' : hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}
