// Confinement of what the programs the bridge starts may change: once set up,
// every session's shell and every command of the tool probe, with everything
// they start in turn, may write only beneath the chosen directories, the
// sessions' own temporary directory, their terminal, /dev/null and /dev/tty;
// they may make no device node anywhere, use device ioctls only on those
// files (Landlock ABI 5 on) and signal no process outside the confinement
// (ABI 6 on). Reading and running stay as they are. On Linux the kernel's Landlock access
// control does it, applied in each child between fork and exec, so the bridge
// itself is never confined; where it cannot be had (an older kernel, other
// systems) setting it up fails with the reason, and the bridge does not start.
#pragma once

#include <cstddef>
#include <span>

// The most directories one setting may name.
inline constexpr size_t confine_dirs_max = 32;
// Room for one resolved path and its terminator (the system's PATH_MAX).
inline constexpr size_t confine_path_size = 4096;
// Room for a reason confinement cannot be had.
inline constexpr size_t confine_why_size = 640;

// The oldest Landlock ABI confinement works with: version 3 (Linux 6.2) is
// the first that can deny truncating a file; before it any file of the user
// could be emptied from inside.
inline constexpr int confine_abi_min = 3;

// Sets confinement up beneath the directories of `setting` ("DIR[:DIR...]",
// empty entries skipped, each resolved to an existing directory), once per
// process, before any child starts: checks that the kernel can confine a
// process, makes the sessions' private temporary directory
// (<TMPDIR>/quillmote-confined-<uid>, opened once without following links and
// checked as opened, its rule made from that descriptor) and checks that a
// child can be confined with every rule. Returns 0; -1 with `why` (one line,
// zero-terminated, no "error: " prefix) saying why confinement cannot be had,
// and nothing set up.
[[nodiscard]] int confine_setup(std::span<char> why, const char* setting);

// Whether a confine_setup succeeded in this process.
bool confine_active();

// The confined directories, resolved (no symbolic link, no "." or ".."), in
// the order given; count 0 while not active. Valid for the process's life.
size_t confine_dir_count();
const char* confine_dir(size_t index);

// The sessions' private temporary directory, which they get as TMPDIR; "" while
// not active.
const char* confine_temp_dir();

// Whether the answer of the kernel's Landlock version query (`abi`, or -1
// with the query's `error` number) allows confinement. Returns 0; -1 with
// `why` saying what is missing.
[[nodiscard]] int confine_abi_check(std::span<char> why, long abi, int error);

// Resolves `path` (relative to the working directory) to where a write would
// land: symbolic links and ".." followed, a file that does not exist yet by its
// resolved parent (a dangling link by its target), into `out`. Returns 0 when
// that lies beneath one of `dirs` (resolved directories) or is one of them;
// 1 when it lies elsewhere; -1 when it cannot be resolved (its directory does
// not exist, too many links, too long), with `out` empty. `out` holds the
// resolved path after 0 and 1.
[[nodiscard]] int confine_path_beneath(std::span<char, confine_path_size> out, const char* path,
                                       std::span<const char* const> dirs);

// confine_path_beneath with the confined directories and the sessions'
// temporary directory. (On Windows, where confinement is never active, both
// take every path as given and return 0.)
[[nodiscard]] int confine_check_path(std::span<char, confine_path_size> out, const char* path);
