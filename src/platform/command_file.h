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

// The directory staged files go in, computed once per process:
// XDG_RUNTIME_DIR, else TMPDIR, else /tmp, the first that is an absolute path
// whose resolved form has at most command_file_base_max bytes, no quotes or
// control bytes, and in which nobody but this user and root can remove,
// rename or add entries, nor in any directory above it (each one owned by
// this user or root, and not writable by others or sticky). The path is the
// resolved one. Empty when none is, and always on Windows. The first call
// also clears what dead bridges of this user left there
// (command_file_clear_stale).
const char* command_file_base();

// The same choice made from `runtime_dir` (XDG_RUNTIME_DIR's value, or null)
// and `tmpdir` (TMPDIR's value, or null) into `out`; returns 0, or -1 with
// `out` empty. The two-argument form has no runtime directory.
[[nodiscard]] int command_file_choose_base(std::span<char, command_file_base_max + 1> out,
                                           const char* runtime_dir, const char* tmpdir);
[[nodiscard]] int command_file_choose_base(std::span<char, command_file_base_max + 1> out,
                                           const char* tmpdir);

// Removes from `base` the staged directories (and their files) of this user
// whose bridge is no longer running (their names carry its process id).
// Returns how many were removed.
size_t command_file_clear_stale(const char* base);

// Writes `text` into the new file <base>/quillmote-step-<pid>-<name>/command
// (<pid> this process's id), the directory made owner-only (0700) and the
// file created exclusively and owner-readable (0600), and stores its path
// (zero-terminated) in `path`. Returns 0; -1 with nothing left behind and
// errno set (an existing directory of that name is never reused). Until it is
// removed, a TERM, INT or HUP that ends the process removes it first (where
// the program left that signal's default action). Always -1 on Windows.
[[nodiscard]] int command_file_stage(std::span<char, command_file_path_size> path, const char* base,
                                     std::string_view name, std::span<const uint8_t> text);

// Removes what command_file_stage made under `base` for `name`: the file,
// then the directory. Does nothing when neither is there.
void command_file_remove(const char* base, std::string_view name);
