// How the program shows text on its console: the ANSI colours of the account
// commands' results, and the safe form of any text that comes from outside
// (the backend, a file, the command line) before it reaches a terminal.
// Results go to standard output, everything else to standard error; each
// line leaves in a single write.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// ANSI colour sequences for account-command results; each coloured span ends
// with console_reset before its line end.
inline constexpr const char* console_bold = "\x1b[1m";
inline constexpr const char* console_dim = "\x1b[2m";
inline constexpr const char* console_red = "\x1b[31m";
inline constexpr const char* console_green = "\x1b[32m";
inline constexpr const char* console_yellow = "\x1b[33m";
inline constexpr const char* console_cyan = "\x1b[36m";
inline constexpr const char* console_reset = "\x1b[0m";

// Copies `text` into `out` for showing on a terminal, zero-terminated: each
// control byte (0x00-0x1F, 0x7F), each C1 control character (U+0080-U+009F)
// and each byte that is not part of valid UTF-8 becomes one "?"; all other
// UTF-8 stays as it is. The result never grows, so `out` may hold `text`
// itself (in place); a text longer than out.size() - 1 is cut before the
// first character that does not fit. Returns out.data() (an empty `out` is
// left alone and gives "").
const char* console_safe(std::span<char> out, std::string_view text);
