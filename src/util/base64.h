// Base64 with the standard alphabet and `=` padding, for command text, typed
// input, file contents and output chunks carried inside JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The length of the encoding of `n` bytes, 4 * ceil(n / 3), without the
// terminator. Only meaningful for n below SIZE_MAX / 4 * 3.
constexpr size_t base64_encoded_length(size_t n) {
  return (n + 2) / 3 * 4;
}

// Encodes `data` into `out` and zero-terminates it. Returns the encoded length,
// or 0 (writing nothing) when the encoding and its terminator do not fit.
// Empty data gives the empty string and 0.
[[nodiscard]] size_t base64_encode(std::span<char> out, std::span<const uint8_t> data);

// Which encoder base64_encode runs: the portable one (three bytes at a time
// through a table of character pairs) or 24 bytes at a time with AVX2, which
// is chosen at first use when both the processor and the operating system
// support it. Both give the same text; the choice exists for speed, and for
// tests and benchmarks to run each.
enum class base64_impl { portable, avx2 };

// Whether `impl` can run on this machine (portable: always).
bool base64_impl_available(base64_impl impl);

// The encoder base64_encode uses now.
base64_impl base64_impl_selected();

// Makes `impl` the one later calls use, in every thread. Returns 0, or -1
// (selection unchanged) when it cannot run here. For tests and benchmarks.
[[nodiscard]] int base64_impl_select(base64_impl impl);

// Decodes `text` into `out` (not terminated). Spaces, tabs and line ends are
// skipped, the first `=` ends the input, padding is optional. Returns the
// number of bytes; 0 for empty results and for any failure (a byte outside the
// alphabet, a single leftover digit, output larger than `out`). On failure
// `out` is unchanged. Callers accept 0 only for empty text.
[[nodiscard]] size_t base64_decode(std::span<uint8_t> out, std::string_view text);
