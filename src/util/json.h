// JSON text without a tree: a bounded writer that appends to a caller's fixed
// buffer, an in-place reader that finds members of one object held as a span
// (no terminating zero needed), and three loose scanners over zero-terminated
// text. Nothing here allocates or keeps state; every function is reentrant.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// A bounded output buffer owned by the caller. Every successful write leaves at
// least one byte free (position < capacity afterwards); inside a quoted string
// each byte before the closing quote must leave two free. Nothing here writes a
// terminating zero: the caller adds one at buffer[position] if it wants one.
struct json_out {
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t position = 0;  // bytes written so far; the next goes to buffer[position]
};

// The kind of a value found by the reader, decided by its first byte.
enum class json_kind : int {
  string = 1,       // "
  number = 2,       // - or 0-9
  true_value = 3,   // t
  false_value = 4,  // f
  null_value = 5,   // n
  object = 6,       // {
  array = 7,        // [
};

// How many levels of nested arrays and objects json_skip_value follows; a
// deeper value counts as malformed, so hostile input cannot exhaust the stack.
inline constexpr int json_max_depth = 64;

// ---- Writer. Each returns 0, or -1 when the text does not fit; after -1 the
// position may have moved past a partial write and the caller drops the buffer.

// Appends `text` as a quoted, escaped JSON string. A negative `length` means
// `text` is zero-terminated; a null `text` is the empty string. Control bytes
// become \b \t \n \f \r or \u00xx; bytes from 0x20 up except " and \ pass as is.
[[nodiscard]] int json_put_string(json_out& out, const char* text, ptrdiff_t length);

// Appends `,` when `leading_comma`, then "key":"value" with both strings
// escaped. `key` is zero-terminated; a negative `value_length` means `value` is.
[[nodiscard]] int json_put_field(json_out& out, const char* key, const char* value,
                                 ptrdiff_t value_length, bool leading_comma);

// Appends `,"key":` and then `raw` verbatim (a number, true/false, null, or an
// already built object or array). `raw` is copied only if it fits whole.
[[nodiscard]] int json_put_raw_field(json_out& out, const char* key, const char* raw);

// Appends `raw` verbatim (such as `{`, `}` or `,"payload":{`) only if it fits
// with a byte to spare; on -1 nothing of it is written.
[[nodiscard]] int json_put_raw(json_out& out, std::string_view raw);

// The length of `kept` without a UTF-8 sequence left unfinished at its end, as
// a cut to fit leaves one: a lead byte followed by fewer continuation bytes
// than it announces. Bytes that are not UTF-8 at all stay (a cut does not make
// them worse). Callers apply it where they cut text, so that the cut falls on
// a character boundary.
[[nodiscard]] size_t json_utf8_trim(std::string_view kept);

// The length of the well-formed UTF-8 character at the start of `text`: 1
// for ASCII, 2 to 4 for a sequence in shortest form that is no surrogate and
// at most U+10FFFF; 0 when it starts with anything else or is empty.
[[nodiscard]] size_t json_utf8_length(std::string_view text);

// Copies `text` into `out`, zero-terminated: whole when it fits in
// out.size() - 1 bytes, else cut there on a character boundary (json_utf8_trim).
// Returns the length copied (an empty `out` is left alone and gives 0).
size_t json_copy_cut(std::span<char> out, std::string_view text);

// ---- Span reader. `text` is the whole object; views returned point into it and
// live as long as it does. Every malformation reads as "member not found".

// Finds the first member of the outermost object whose raw key bytes equal
// `key` (escapes in keys are not decoded). Returns true with its kind and value
// span (a string's bytes between the quotes, still escaped; any other value's
// whole token); false leaves `kind` and `value` unchanged.
[[nodiscard]] bool json_find(json_kind& kind, std::string_view& value, std::string_view text,
                             std::string_view key);

// With `pos` at a `"` before `end`: the position just past the closing quote,
// or nullptr when the string is unterminated before `end`.
[[nodiscard]] const char* json_skip_string(const char* pos, const char* end);

// The position just past the value starting at `pos`, or nullptr when it is
// malformed, runs past `end` or nests deeper than json_max_depth.
[[nodiscard]] const char* json_skip_value(const char* pos, const char* end);

// Sets `flag` to 1 or 0 and returns true when the member is `true` or `false`;
// otherwise returns false with `flag` unchanged.
[[nodiscard]] bool json_get_bool(int& flag, std::string_view text, std::string_view key);

// Sets `value` when the member is a number token of at most 63 bytes that
// converts by strtol rules (base 10, stops at the first non-digit, saturates);
// otherwise leaves it unchanged, so the caller pre-loads its default.
void json_get_long(long& value, std::string_view text, std::string_view key);

// Decodes the string member into `destination` (escapes resolved, \uXXXX as
// UTF-8 one code unit at a time, zero-terminated) and sets `decoded_length`
// (without the terminator; an embedded \u0000 counts). Returns false, with both
// outputs unchanged, for a missing or non-string member, a bad escape, or a
// result that does not fit with its terminator.
[[nodiscard]] bool json_get_string(std::span<char> destination, size_t& decoded_length,
                                   std::string_view text, std::string_view key);

// ---- Loose scanners over zero-terminated text (small backend responses and the
// credentials file). They look for the quoted key anywhere, nested or not.

// Copies the string value after the first `"key"` in `text` into
// `destination` (cut to its capacity - 1, \ makes the next byte literal, no \u
// decoding), or the empty string when the key is absent or its value is not a
// string. Keys longer than 125 bytes are cut. An empty destination is left alone.
void json_scan_string(std::span<char> destination, const char* text, std::string_view key);

// The position of the `}` that closes the first object in `text` (strings
// skipped), or nullptr when the text ends first. Points into `text`.
[[nodiscard]] const char* json_object_end(const char* text);

// True when the first `"ok"` in `text` is followed (after spaces, tabs and
// colons) by `false`; absence or any other value reads as not failed.
[[nodiscard]] bool json_ok_is_false(const char* text);
