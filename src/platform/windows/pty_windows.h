// Windows-only pieces of the terminal layer: the shell choice, the shell's
// command line and the PATH extension, with the system lookups passed in so
// that tests can run them with their own answers. The tool probe uses them too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pty.h"

// A shell path as the system's path functions take it (MAX_PATH).
inline constexpr size_t pty_shell_path_size = 260;
// The shell's path between two double quotes, with room to spare.
inline constexpr size_t pty_command_line_size = 292;
// How long pty_close waits for a shell it has cut off from its console.
inline constexpr unsigned pty_close_wait_ms = 2000;
// The exit code of a shell (and its job) ended by pty_kill, as for SIGKILL.
inline constexpr unsigned pty_kill_exit_code = 9;

// A process-creation attribute list with one attribute, on the process heap,
// freed with its owner.
struct pty_attribute_list {
  void* list = nullptr;  // LPPROC_THREAD_ATTRIBUTE_LIST
  bool initialised = false;
  pty_attribute_list() = default;
  pty_attribute_list(const pty_attribute_list&) = delete;
  pty_attribute_list& operator=(const pty_attribute_list&) = delete;
  ~pty_attribute_list();
  // Makes the list with `attribute` (a PROC_THREAD_ATTRIBUTE_ value) set to
  // the `size` bytes at `value`, which must stay in place until the process
  // has been created. Returns 0 or -1.
  [[nodiscard]] int make(uintptr_t attribute, void* value, size_t size);
};

// What the shell choice asks of the system. `bridge_shell` is BRIDGE_SHELL's
// value (null when unset); `search` finds a program the way SearchPathA does
// (0 with its full path, -1 when not found); `exists` tells whether a file is
// there.
struct pty_shell_lookup {
  const char* bridge_shell = nullptr;
  int (*search)(char (&out)[pty_shell_path_size], const char* name) = nullptr;
  bool (*exists)(const char* path) = nullptr;
};

// The lookups of the running system (environment, SearchPathA, GetFileAttributesA).
pty_shell_lookup pty_system_lookup();

// The first bash in order: BRIDGE_SHELL when set and not empty (cut to 259
// bytes), bash.exe on the search path, Git's bash under Program Files, then
// under Program Files (x86). Returns 0 with `out` set, or -1 (out empty).
[[nodiscard]] int pty_find_bash(char (&out)[pty_shell_path_size], const pty_shell_lookup& sys);

// pty_find_bash, falling back to "cmd.exe".
void pty_choose_shell(char (&out)[pty_shell_path_size], const pty_shell_lookup& sys);

// The shell's command line: its path between double quotes, no arguments.
// Returns 0, or -1 when it does not fit (out empty).
[[nodiscard]] int pty_command_line(char (&out)[pty_command_line_size], const char* shell);

// The extended PATH value: `user_profile`'s tools folder, a semicolon and
// `old_path` (null counts as empty). Null when memory is short.
pty_text pty_tools_path_value(const char* user_profile, const char* old_path);

// Puts the tools folder in front of this process's PATH, once per process,
// so that every child inherits it. Returns 0 once done (now or earlier); -1
// when USERPROFILE is unset or empty or PATH could not be set (tried again at
// the next call).
[[nodiscard]] int pty_extend_path();
