#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder classes beside the 6-bit values 0-63.
constexpr int8_t class_invalid = -1;
constexpr int8_t class_space = -2;
constexpr int8_t class_pad = -3;

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = class_invalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  t[' '] = class_space;
  t['\t'] = class_space;
  t['\n'] = class_space;
  t['\r'] = class_space;
  t['='] = class_pad;
  return t;
}

constexpr std::array<int8_t, 256> decode_table = make_decode_table();

// The two characters of every 12-bit value: a group of three bytes is two
// lookups instead of four (terminal output is encoded at link speed).
using pair_table = std::array<std::array<char, 2>, 4096>;

constexpr pair_table make_pair_table() {
  pair_table t{};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i][0] = alphabet[i >> 6];
    t[i][1] = alphabet[i & 0x3F];
  }
  return t;
}

constexpr pair_table pair_chars = make_pair_table();

// Bytes of input per group and characters of output per group.
constexpr size_t group_bytes = 3;
constexpr size_t group_chars = 4;

// Inputs longer than this would overflow the encoded length.
constexpr size_t max_encodable = (SIZE_MAX - group_chars) / group_chars * group_bytes;

}  // namespace

size_t base64_encode(std::span<char> out, std::span<const uint8_t> data) {
  size_t n = data.size();
  if (n > max_encodable) return 0;
  size_t length = base64_encoded_length(n);
  if (length >= out.size()) return 0;
  size_t o = 0;
  size_t i = 0;
  char* to = out.data();
  for (; i + group_bytes <= n; i += group_bytes) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    std::memcpy(to + o, pair_chars[v >> 12].data(), 2);
    std::memcpy(to + o + 2, pair_chars[v & 0xFFF].data(), 2);
    o += group_chars;
  }
  if (size_t rest = n - i; rest != 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out[o++] = alphabet[v >> 18 & 0x3F];
    out[o++] = alphabet[v >> 12 & 0x3F];
    out[o++] = rest == 2 ? alphabet[v >> 6 & 0x3F] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

size_t base64_decode(std::span<uint8_t> out, std::string_view text) {
  // First pass: check the alphabet and count the digits, so that a failure
  // leaves the output untouched.
  size_t digits = 0;
  for (char c : text) {
    int8_t v = decode_table[static_cast<unsigned char>(c)];
    if (v == class_pad) break;
    if (v == class_space) continue;
    if (v == class_invalid) return 0;
    ++digits;
  }
  size_t leftover = digits % group_chars;
  if (leftover == 1) return 0;  // six bits cannot make a byte
  size_t total = digits / group_chars * group_bytes + (leftover == 0 ? 0 : leftover - 1);
  if (total > out.size()) return 0;

  uint32_t acc = 0;
  size_t have = 0;
  size_t o = 0;
  for (char c : text) {
    int8_t v = decode_table[static_cast<unsigned char>(c)];
    if (v == class_pad) break;
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == group_chars) {
      out[o++] = static_cast<uint8_t>(acc >> 16);
      out[o++] = static_cast<uint8_t>(acc >> 8);
      out[o++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // Unused low bits of the last digit are ignored.
  if (have == 2) {
    out[o++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    out[o++] = static_cast<uint8_t>(acc >> 10);
    out[o++] = static_cast<uint8_t>(acc >> 2);
  }
  return o;
}
