// The POSIX side of confinement that the child set-up of the terminal and the
// probe's command runner use: a rule set made before the fork and applied in
// the child, the children's TMPDIR, and the no-links open of a path the
// bridge writes on the agent's behalf.
#pragma once

// A rule set for one child, made in the parent before the fork.
struct confine_child {
  int ruleset = -1;  // the kernel's rule set (close-on-exec); -1 when confinement is off
};

// Makes the rule set for one child: the confined directories, the temporary
// directory, /dev/null, /dev/tty and, when `terminal_fd` is not -1, the file
// that descriptor is open on (the session's terminal). Returns 0 (ruleset -1
// while confinement is off), or -1 with errno set: the child must not start.
[[nodiscard]] int confine_child_prepare(confine_child& out, int terminal_fd);

// In the child, between fork and exec (async-signal-safe): no new privileges
// from then on, and the rule set enforced for it and everything it starts.
// Returns 0; -1 when it could not be applied, or when confinement is active
// and `rules` holds none: the child must then end without running anything.
[[nodiscard]] int confine_child_apply(const confine_child& rules);

// Closes the rule set in the parent once the child has started.
void confine_child_release(confine_child& rules);

// "TMPDIR=<the sessions' temporary directory>" while confinement is active,
// to replace any inherited TMPDIR in a child's environment; else null.
const char* confine_tmpdir_entry();

// Opens `resolved` (an absolute path from confine_check_path) as open(2)
// with `flags` and `mode` would, but refuses (ELOOP) when any part of it has
// become a symbolic link since it was resolved, so that a link swapped in by a
// confined shell cannot redirect the write. Returns the descriptor, or -1 with
// errno set.
[[nodiscard]] int confine_open(const char* resolved, int flags, unsigned mode);

// Landlock's rights on files, as the kernel numbers them, and the scope.
inline constexpr unsigned long long confine_fs_execute = 1ULL << 0;
inline constexpr unsigned long long confine_fs_write_file = 1ULL << 1;
inline constexpr unsigned long long confine_fs_read_file = 1ULL << 2;
inline constexpr unsigned long long confine_fs_read_dir = 1ULL << 3;
inline constexpr unsigned long long confine_fs_remove_dir = 1ULL << 4;
inline constexpr unsigned long long confine_fs_remove_file = 1ULL << 5;
inline constexpr unsigned long long confine_fs_make_char = 1ULL << 6;
inline constexpr unsigned long long confine_fs_make_dir = 1ULL << 7;
inline constexpr unsigned long long confine_fs_make_reg = 1ULL << 8;
inline constexpr unsigned long long confine_fs_make_sock = 1ULL << 9;
inline constexpr unsigned long long confine_fs_make_fifo = 1ULL << 10;
inline constexpr unsigned long long confine_fs_make_block = 1ULL << 11;
inline constexpr unsigned long long confine_fs_make_sym = 1ULL << 12;
inline constexpr unsigned long long confine_fs_refer = 1ULL << 13;                   // ABI 2
inline constexpr unsigned long long confine_fs_truncate = 1ULL << 14;                // ABI 3
inline constexpr unsigned long long confine_fs_ioctl_dev = 1ULL << 15;               // ABI 5
inline constexpr unsigned long long confine_scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
inline constexpr unsigned long long confine_scope_signal = 1ULL << 1;                // ABI 6

// What a rule set made for a kernel of one ABI handles and grants: every
// right that writes is handled (so denied outside the rules); directories
// get them all, single files writing and truncating; and the scopes.
struct confine_rights {
  unsigned long long handled_fs = 0;
  unsigned long long dir_rights = 0;
  unsigned long long file_rights = 0;
  unsigned long long scoped = 0;
};

// The rights for a kernel of Landlock ABI `abi`; all zero below confine_abi_min
// and off Linux.
confine_rights confine_rights_for(long abi);
