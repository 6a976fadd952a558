// Identifier checks applied to every id arriving from the backend before it is
// used as a key or written into a file name, a command line or an event; and
// random version-4 UUIDs for session ids. ASCII only, independent of locale.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// A UUID string: 36 characters in 8-4-4-4-12 groups and the terminator.
inline constexpr size_t uuid_text_length = 36;
inline constexpr size_t uuid_text_size = uuid_text_length + 1;

// The longest identifier accepted.
inline constexpr size_t id_max_length = 64;

// True when `text` is 1 to 64 bytes, each from A-Z a-z 0-9 _ . -
bool id_ok(std::string_view text);

// Writes a fresh random version-4 UUID in lower case with dashes, terminated.
// Returns 0, or -1 when the random source fails; `out` is then the empty string.
[[nodiscard]] int uuid_new(std::span<char, uuid_text_size> out);

// True when `text` is exactly 36 bytes with `-` at 8, 13, 18 and 23 and hex
// digits of either case elsewhere; version and variant are not checked.
bool uuid_ok(std::string_view text);
