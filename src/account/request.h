// Values put into the account commands' JSON requests.
#pragma once

#include <span>

// Writes `text` into `out` as a quoted JSON string, zero-terminated: quotes,
// backslashes and control bytes escaped, every other byte as it is. Returns 0,
// or -1 (out holding the empty string) when it does not fit.
[[nodiscard]] int request_quote(std::span<char> out, const char* text);
