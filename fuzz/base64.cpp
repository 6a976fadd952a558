// base64_decode over arbitrary text, against a plain reference decoder: the
// same bytes when both succeed, the same verdict otherwise, an untouched
// output on failure, and a re-encoding that decodes to the same bytes. The
// input's own bytes, encoded by each encoder this machine runs, give one text.
#include "util/base64.h"

#include <optional>

#include "fuzz_support.h"

namespace {

constexpr uint8_t fill = 0xA5;

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The documented rules written the obvious way: white space skipped, the
// first '=' ends the input, padding optional, unused low bits ignored.
std::optional<std::vector<uint8_t>> reference_decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = digit_value(c);
    if (v < 0) return std::nullopt;
    ++digits;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto want = reference_decode(text);

  // Room for the whole result, and room for half of it.
  const size_t roomy = size / 4 * 3 + 3;
  for (size_t capacity : {roomy, roomy / 2}) {
    std::vector<uint8_t> out(capacity, fill);
    const size_t n = base64_decode(out, text);
    FUZZ_CHECK(n <= capacity);
    if (want && want->size() <= capacity) {
      FUZZ_CHECK(n == want->size());
      FUZZ_CHECK(std::equal(want->begin(), want->end(), out.begin()));
    } else {
      FUZZ_CHECK(n == 0);
    }
    if (n == 0) {
      for (uint8_t b : out) FUZZ_CHECK(b == fill);
      continue;
    }
    for (size_t i = n; i < capacity; ++i) FUZZ_CHECK(out[i] == fill);

    // The canonical encoding of what was decoded decodes to the same bytes.
    std::vector<char> encoded(base64_encoded_length(n) + 1);
    const size_t e = base64_encode(encoded, std::span<const uint8_t>(out.data(), n));
    FUZZ_CHECK(e == base64_encoded_length(n) && encoded[e] == '\0');
    std::vector<uint8_t> again(n);
    FUZZ_CHECK(base64_decode(again, std::string_view(encoded.data(), e)) == n);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), out.begin()));
  }

  if (base64_impl_available(base64_impl::avx2)) {
    const std::span<const uint8_t> bytes(data, size);
    std::vector<char> portable(base64_encoded_length(size) + 1, 0), avx2(portable);
    FUZZ_CHECK(base64_impl_select(base64_impl::portable) == 0);
    const size_t p = base64_encode(portable, bytes);
    FUZZ_CHECK(base64_impl_select(base64_impl::avx2) == 0);
    const size_t a = base64_encode(avx2, bytes);
    FUZZ_CHECK(p == base64_encoded_length(size) && a == p && avx2 == portable);
  }
  return 0;
}
