// How the program shows text on its console: the ANSI colours of the account
// commands' results, and the safe form of any text that comes from outside
// (the backend, a file, the command line) before it reaches a terminal.
// Results go to standard output, everything else to standard error; each
// line leaves in a single write.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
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

// Tells the console which of standard output and standard error are
// terminals (the program's start asks the platform); both count as not
// terminals until it is called.
void console_set_terminals(bool out_is_terminal, bool err_is_terminal);

// Whether text for `stream` gets colours: never when NO_COLOR is set to a
// non-empty value; always when FORCE_COLOR or CLICOLOR_FORCE is set to a
// non-empty value other than "0"; else only when the stream is a terminal
// and TERM is not "dumb". Looked up again on every call.
bool console_colours_on(FILE* stream);

// fprintf for texts that carry colour sequences in their format: with colours
// off for `stream`, every select-graphic-rendition sequence (ESC "[" digits and ";" "m") is
// left out of the format before it is used. The arguments are printed as they
// are. One formatted write, as with fprintf.
[[gnu::format(gnu_printf, 2, 3)]] void console_printf(FILE* stream, const char* format, ...);

// `format` without its select-graphic-rendition sequences.
std::string console_strip_colours(std::string_view format);

// Copies `text` into `out` for showing on a terminal, zero-terminated: each
// control byte (0x00-0x1F, 0x7F), each C1 control character (U+0080-U+009F)
// and each byte that is not part of valid UTF-8 becomes one "?"; all other
// UTF-8 stays as it is. The result never grows, so `out` may hold `text`
// itself (in place); a text longer than out.size() - 1 is cut before the
// first character that does not fit. Returns out.data() (an empty `out` is
// left alone and gives "").
const char* console_safe(std::span<char> out, std::string_view text);
