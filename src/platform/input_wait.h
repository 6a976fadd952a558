// Whether a program on a session's terminal is blocked waiting for input:
// the system-specific probe behind the awaiting-input detection of the
// bridge. Part of the platform layer: Linux looks through /proc (its building
// blocks are below, for tests), Windows through the shell's job and the
// system's thread list; other systems report no wait.
#pragma once

#include <string_view>

#include "platform/pty.h"

// The platform probe: 1 with `found` set to the process id of a process of
// the session's terminal that is blocked reading it, else 0 (`found` untouched).
// Linux looks through /proc, Windows through the shell's job and the system's
// thread list; other systems report no wait. With `foreign` false a process
// of another user whose reading cannot be seen does not count (see below).
[[nodiscard]] int input_wait_probe(long& found, const pty_process& proc, bool foreign = true);

// 1 when process `pid` is blocked reading a terminal, as the /proc-like tree
// at `proc_root` (no trailing slash) shows it, else 0. Linux only; 0 elsewhere.
// A process of another user hides its system call; it counts as waiting when
// it sleeps, and only with `foreign` set: the caller sets it when the output
// so far ends like a prompt, since a privileged program that merely runs
// (a long install) sleeps as well.
[[nodiscard]] int tty_input_wait_at(std::string_view proc_root, long pid, bool foreign = true);

// Walks `proc_root` for a process of group `group`, other than the group's
// leader, that is blocked reading a terminal (`foreign` as above). Returns its
// pid, or 0.
[[nodiscard]] long input_wait_scan_group(std::string_view proc_root, long group,
                                         bool foreign = true);

// The processor families with a known number for the read system call.
enum class input_wait_arch { x86_64, aarch64, other };

// The processor family this program was built for.
input_wait_arch input_wait_target_arch();

// The read system call's number as /proc/<pid>/syscall shows it on `arch`:
// 0 on x86-64, 63 on AArch64, -1 (matches nothing) on any other.
long input_wait_read_syscall(input_wait_arch arch);

// The system calls in which a program may wait for its terminal's input, by
// how the probe finds the descriptors they wait on: read's first argument;
// poll and ppoll's array (address, count); select and pselect6's read set
// (count, address); the epoll instance of epoll_wait, epoll_pwait and
// epoll_pwait2 (its first argument), whose targets its fdinfo file lists.
enum class input_wait_call { none, read, poll, select, epoll };

// Which of those the call numbered `number` is on `arch` (AArch64 has only
// ppoll, pselect6 and the epoll_pwait forms); none for any other call.
input_wait_call input_wait_call_of(input_wait_arch arch, long number);
