// Hexadecimal text for keys, random markers and request ids. Output is always
// lower case; input may use either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Writes `data` as 2 * size lower-case hex digits and a terminator. Returns the
// number of digits, or 0 (writing nothing) when they and the terminator do not
// fit in `out`.
[[nodiscard]] size_t hex_encode(std::span<char> out, std::span<const uint8_t> data);

// Reads `text` as consecutive pairs of hex digits (either case), one byte per
// pair, filling `out` exactly. Returns 0, or -1 with `out` unchanged when the
// text is not exactly 2 * out.size() hex digits.
[[nodiscard]] int hex_decode(std::span<uint8_t> out, std::string_view text);

// The value 0-15 of one hex digit of either case, or -1 for any other byte.
int hex_digit_value(char c);
