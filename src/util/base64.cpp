#include "util/base64.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "crypto/cpu.h"

// The AVX2 encoder exists on x86-64 only; elsewhere the portable one is all
// there is.
#if defined(__x86_64__) || defined(_M_X64)
#define QB_BASE64_AVX2 1
#include <immintrin.h>
#endif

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

// Writes the base64_encoded_length(n) characters of the `n` bytes at `from`
// to `to`, padding included, without a terminator.
void encode_portable(char* to, const uint8_t* from, size_t n) {
  size_t i = 0;
  for (; i + group_bytes <= n; i += group_bytes) {
    uint32_t v = uint32_t{from[i]} << 16 | uint32_t{from[i + 1]} << 8 | from[i + 2];
    std::memcpy(to, pair_chars[v >> 12].data(), 2);
    std::memcpy(to + 2, pair_chars[v & 0xFFF].data(), 2);
    to += group_chars;
  }
  if (size_t rest = n - i; rest != 0) {
    uint32_t v = uint32_t{from[i]} << 16;
    if (rest == 2) v |= uint32_t{from[i + 1]} << 8;
    to[0] = alphabet[v >> 18 & 0x3F];
    to[1] = alphabet[v >> 12 & 0x3F];
    to[2] = rest == 2 ? alphabet[v >> 6 & 0x3F] : '=';
    to[3] = '=';
  }
}

#ifdef QB_BASE64_AVX2
// One AVX2 step takes eight groups of three bytes, four in each 128-bit half
// of the register (AVX2's byte shuffle cannot cross the halves), and gives
// their 32 characters.
constexpr size_t step_bytes = 24;
constexpr size_t step_chars = 32;

// Encodes the whole steps of the `n` bytes at `from` to `to` in 256-bit
// registers and returns the number of bytes it took (a multiple of three, so
// the rest's encoding simply follows). It reads the input only within those
// bytes and writes only their characters.
__attribute__((target("avx2"))) size_t encode_avx2_steps(char* to, const uint8_t* from, size_t n) {
  // Each group of bytes a, b, c goes into a 32-bit lane as b, a, c, b: the
  // lane's low 16 bits are then a:b, holding the first digit (bits 10-15) and
  // the second (bits 4-9), and its high 16 bits b:c, holding the third (bits
  // 6-11) and the fourth (bits 0-5). The low half of the register takes input
  // bytes 0-11 from the first 16-byte load, the high half bytes 12-23 from
  // the last 12 of the second load (at byte 8, so no load reaches past the
  // step).
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14);
  // The first and third digits, shifted down to bits 0-5 of their 16 bits by
  // a multiply keeping the high half (by 2^6 and 2^10); the second and
  // fourth, shifted up to bits 8-13 by a plain multiply (by 2^4 and 2^8).
  // Each digit then has a byte of its own, in the order of the text.
  const __m256i first_third = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i first_third_shift = _mm256_set1_epi32(0x04000040);
  const __m256i second_fourth = _mm256_set1_epi32(0x003F03F0);
  const __m256i second_fourth_shift = _mm256_set1_epi32(0x01000010);
  // A digit becomes its character by adding the offset of its range: 0-25
  // ('A'-'Z'), 26-51 ('a'-'z'), 52-61 ('0'-'9'), 62 ('+') and 63 ('/'). The
  // range's number is the digit less 51 (saturating: 0 for 0-51, 1-12 for
  // 52-63), set to 13 for 0-25; it picks the offset from a 16-entry table.
  const __m256i above_lower = _mm256_set1_epi8(51);
  const __m256i upper_end = _mm256_set1_epi8(26);
  const __m256i upper_range = _mm256_set1_epi8(13);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t done = 0;
  for (; n - done >= step_bytes; done += step_bytes, from += step_bytes, to += step_chars) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, first_third), first_third_shift);
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, second_fourth), second_fourth_shift);
    const __m256i digits = _mm256_or_si256(a, b);
    __m256i range = _mm256_subs_epu8(digits, above_lower);
    range =
        _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(upper_end, digits), upper_range));
    const __m256i text = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), text);
  }
  return done;
}
#endif

// The selection, made once at first use; tests and benchmarks may change it.
std::atomic<base64_impl>& selection() {
  static std::atomic<base64_impl> selected{
      base64_impl_available(base64_impl::avx2) ? base64_impl::avx2 : base64_impl::portable};
  return selected;
}

void encode_with(base64_impl impl, char* to, const uint8_t* from, size_t n) {
#ifdef QB_BASE64_AVX2
  if (impl == base64_impl::avx2 && n >= step_bytes) {
    size_t done = encode_avx2_steps(to, from, n);
    to += done / group_bytes * group_chars;
    from += done;
    n -= done;
  }
#endif
  (void)impl;
  encode_portable(to, from, n);
}

}  // namespace

size_t base64_encode(std::span<char> out, std::span<const uint8_t> data) {
  size_t n = data.size();
  if (n > max_encodable) return 0;
  size_t length = base64_encoded_length(n);
  if (length >= out.size()) return 0;
  encode_with(selection().load(std::memory_order_relaxed), out.data(), data.data(), n);
  out[length] = '\0';
  return length;
}

bool base64_impl_available(base64_impl impl) {
  if (impl == base64_impl::portable) return true;
  return impl == base64_impl::avx2 && cpu_runs_avx2();
}

base64_impl base64_impl_selected() {
  return selection().load(std::memory_order_relaxed);
}

int base64_impl_select(base64_impl impl) {
  if (!base64_impl_available(impl)) return -1;
  selection().store(impl, std::memory_order_relaxed);
  return 0;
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
