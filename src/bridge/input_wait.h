// Detection of run steps that stop to read from their terminal (a prompt, a
// `read`, a password query). Every running step is probed at most every
// 250 ms once its last input is 500 ms old; on the second positive check in a
// row the pending output is flushed, step_awaiting_input is sent and the step
// loses its deadline and its one-shot close, so the agent can answer with
// "input" while the step keeps running.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/pty.h"

struct bridge_conn;
struct pty_session;

// Least time between two checks of one session.
inline constexpr int64_t input_wait_interval_ms = 250;
// A check this soon (or sooner) after the last input only resets the count:
// the command is still taking in what it was just given.
inline constexpr int64_t input_wait_quiet_ms = 499;
// Positive checks in a row that report the wait (one check could catch a
// program between two reads of its input).
inline constexpr uint32_t input_wait_hits_to_fire = 2;

// Third phase of sessions_poll: checks every running step as above and may
// send step_awaiting_input (at most once per wait). A check counts no hit
// while the terminal holds output not read yet (the command may well have
// finished and its shell be reading its next command), and the report waits
// for a later pass while the outbound queue has no room for it.
void steps_check_waiting(bridge_conn& conn);

// Notes a running step's output for the checks: whether it now ends like a
// prompt, with visible text after its last line feed.
void input_wait_note_output(pty_session& s, std::span<const uint8_t> bytes);

// The platform probe: 1 with `found` set to the process id of a process of
// the session's terminal that is blocked reading it, else 0 (`found` untouched).
// Linux looks through /proc, Windows through the shell's job and the system's
// thread list; other systems report no wait. With `foreign` false a process
// of another user whose reading cannot be seen does not count (see below).
[[nodiscard]] int input_wait_probe(long& found, const pty_process& proc, bool foreign = true);

// 1 when process `pid` is blocked reading a terminal, else 0. Linux only
// (through /proc); 0 elsewhere.
[[nodiscard]] int tty_input_wait(long pid);

// tty_input_wait over the /proc-like tree at `proc_root` (no trailing slash).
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
