// A step's command staged in a file for its shell to read, so that a command of
// any length reaches the shell byte for byte: the terminal's line editing keeps
// only so much of one line and turns carriage returns into line feeds, a file
// does neither. Each file lives alone in a fresh directory that only this user
// may enter, is readable by this user only, and both are named from a step's
// secret, so nobody else can read, guess, pre-create or swap them. POSIX
// shells only: on Windows commands are typed into the console as before.
// Part of the platform layer (one implementation per system).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Longest directory staged files go in: keeps the line that runs a staged
// command far below what the terminal keeps of one line.
inline constexpr size_t command_file_base_max = 1024;
// Room for a staged file's path: the base, "/quillmote-step-", the name,
// "/command" and the terminator.
inline constexpr size_t command_file_path_size = command_file_base_max + 128;
// Longest name accepted (a step's 32 hexadecimal digits fit).
inline constexpr size_t command_file_name_max = 64;

// True where shells read staged commands (POSIX); false where commands are
// typed into the terminal (Windows).
bool command_file_supported();

// The directory staged files go in, computed once per process: TMPDIR, else
// /tmp, the first that is an absolute path of at most command_file_base_max
// bytes without quotes or control bytes, naming a directory in which nobody
// else can remove or rename this user's entries (not writable by others, or
// sticky). Empty when neither is, and always on Windows.
const char* command_file_base();

// The same choice made from `tmpdir` (TMPDIR's value, or null) into `out`;
// returns 0, or -1 with `out` empty.
[[nodiscard]] int command_file_choose_base(std::span<char, command_file_base_max + 1> out,
                                           const char* tmpdir);

// Writes `text` into the new file <base>/quillmote-step-<name>/command, the
// directory made owner-only (0700) and the file created exclusively and
// owner-readable (0600), and stores its path (zero-terminated) in `path`.
// Returns 0; -1 with nothing left behind and errno set (an existing directory
// of that name is never reused). Always -1 on Windows.
[[nodiscard]] int command_file_stage(std::span<char, command_file_path_size> path, const char* base,
                                     std::string_view name, std::span<const uint8_t> text);

// Removes what command_file_stage made under `base` for `name`: the file,
// then the directory. Does nothing when neither is there.
void command_file_remove(const char* base, std::string_view name);
