// One shell on a terminal: start it, type into it, read what it prints, learn
// when it ended, kill it and close it, and collect closed shells later. Part
// of the platform layer, which keeps every difference between the systems
// behind one header per concern: each system implements these operations in
// its own folder (POSIX pseudo-terminals, Windows pseudo consoles); callers
// hold no platform branches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/wait.h"

// One shell and its terminal. A record is closed (nothing open, not alive) when
// value-initialised and again after pty_close. The session engine embeds one in
// each session slot; the awaiting-input check reads `master`/`pid` (POSIX) or
// `job`/`pid` (Windows) directly.
struct pty_process {
#ifdef _WIN32
  void* process = nullptr;  // the shell's process handle
  void* console = nullptr;  // its pseudo console (HPCON)
  void* input = nullptr;    // write end of the pipe the console reads input from
  void* output = nullptr;   // read end of the pipe the console renders output to
  void* job = nullptr;      // job holding the shell and its descendants, or null
  uint32_t pid = 0;         // the shell's process id
  int32_t alive = 0;        // 1 from a successful start until its end is collected
#else
  int master = -1;  // the terminal's master side, non-blocking and close-on-exec; -1 when closed
  int pid = 0;      // process id of the shell
  int alive = 0;    // 1 from a successful start until the shell has been reaped
  // Linux: a descriptor of the shell's process (pidfd), readable once it has
  // ended; -1 where the kernel has none. Closed with the terminal.
  int end_fd = -1;
#endif
};

// Text on the C heap, freed with free().
struct pty_text_free {
  void operator()(char* p) const { std::free(p); }
};
using pty_text = std::unique_ptr<char, pty_text_free>;

// The "PATH=..." environment entry of every command the bridge starts (session
// shells and tool probes): the bridge's tools directories in front of the
// inherited PATH. Null when there is no home directory or memory is short.
pty_text tools_path_entry();

// The window size every new terminal gets, process-wide: 80 columns by 24
// rows unless pty_set_size chose another before the first terminal opened.
inline constexpr uint16_t pty_default_columns = 80;
inline constexpr uint16_t pty_default_rows = 24;
// The most either dimension may be: what every system's terminals can hold.
inline constexpr uint32_t pty_size_max = 32767;
struct pty_size {
  uint16_t columns = pty_default_columns;
  uint16_t rows = pty_default_rows;
};

// Reads "COLSxROWS" (two decimal numbers from 1 to pty_size_max joined by a
// lower-case x, nothing else) into `out`. Returns 0, or -1 with `out` untouched.
[[nodiscard]] int pty_parse_size(pty_size& out, std::string_view text);

// Sets the size of the terminals opened from now on; pty_current_size reads it.
void pty_set_size(pty_size size);
pty_size pty_current_size();

// The variable the shell's prompt prints as a step's end marker line when it
// is set, with the status of the last command: a command line the shell
// abandoned (an interrupt, an error it does not survive) still ends its step.
inline constexpr const char* pty_prompt_marker_variable = "__QE";
// Set by the prompt once it has printed that marker line; unset by the
// wrapper that sets the marker, so that the line is printed once.
inline constexpr const char* pty_prompt_shown_variable = "__QZ";

// Starts the shell on a fresh terminal in `work_dir` (a NUL-terminated path;
// null or empty keeps the current directory). Returns 0 with `proc` open and
// alive, or -1 when no terminal or process could be made (`proc` unchanged).
// A directory that cannot be entered is not a failure here: the shell ends at
// once and pty_try_reap reports it. While the bridge confines its children
// (platform/confine.h) the shell gets the rules, with this terminal among
// them, before it runs, and the sessions' TMPDIR; -1 also when the rules
// cannot be made (it never starts unconfined).
[[nodiscard]] int pty_spawn(pty_process& proc, const char* work_dir);

// Writes all `len` bytes of `data` to the terminal's input, waiting while its
// input queue is full. Returns 0 when every byte was taken (also for len 0);
// -1 on a write error, once the shell's side is gone, or when the bytes were
// not all taken within a bounded time. Bytes already taken stay written.
[[nodiscard]] int pty_write_all(const pty_process& proc, const void* data, size_t len);

// Writes as much of `data` to the terminal's input as it takes now, without
// waiting. Returns the count written (0 when its input queue is full, and for
// len 0); -1 on a write error or once the shell's side is gone. Line feeds end
// lines on every system: a Windows console gets each as a carriage return
// (its Enter key), as a POSIX terminal reads both.
[[nodiscard]] std::ptrdiff_t pty_write_some(const pty_process& proc, const void* data, size_t len);

// Discards what sits in the terminal's input queue, typed but not read by any
// program yet (a partial line, a stray control byte), so that it cannot run
// into what is typed next. Returns 0, or -1 when the terminal cannot be reached.
// Not for a shell just started: its terminal holds nothing yet, and on POSIX
// the flush opens and closes the shell's side, which hangs the terminal up
// until the shell has opened it for itself.
[[nodiscard]] int pty_flush_input(const pty_process& proc);

// True when the terminal holds output that has not been read yet.
[[nodiscard]] bool pty_output_waiting(const pty_process& proc);

// How many bytes of output a read of the terminal would find right now, as
// far as the system can say without waiting (0 for none, also when it cannot
// tell). Unlike pty_output_waiting and an empty pty_read, it never waits for
// the kernel to move output the program has written on toward the reader,
// so it is the cheap way to decide whether one more read is worth it.
[[nodiscard]] size_t pty_output_available(const pty_process& proc);

// Reads what the terminal printed into `buf` (at most `cap` bytes) without
// waiting. Returns the count read; 0 when nothing is waiting; -1 once the
// terminal has hung up (the shell's side is gone) or is closed. Callers may
// treat all of 0 and below as "nothing": the shell's end comes from pty_try_reap.
[[nodiscard]] std::ptrdiff_t pty_read(const pty_process& proc, void* buf, size_t cap);

// Collects the shell's end without waiting. Returns 1 once it has ended, with
// `exit_code` set (its exit status, or minus the signal that killed it) and
// `alive` cleared; else 0 and `exit_code` untouched. Each shell is collected once.
[[nodiscard]] int pty_try_reap(pty_process& proc, int& exit_code);

// What the loop may wait on for a shell: its terminal, readable with output
// and writable with room for input; and its end, readable from the shell's
// end until pty_close (also after pty_try_reap). wait_none where one cannot
// join a wait (Windows: both; a kernel without process descriptors: the end);
// the caller then looks at it on a bound of its own. Valid until pty_close.
wait_handle pty_output_handle(const pty_process& proc);
wait_handle pty_end_handle(const pty_process& proc);

// Ends the shell forcibly. On POSIX only the shell itself is killed; the job
// it was running gets the terminal's hang-up when the session leader dies and
// the terminal is closed. A shell already collected is left alone.
void pty_kill(pty_process& proc);

// How long a shell has to end after its terminal's hang-up before it is
// killed: one that ignores the hang-up must not live on.
inline constexpr int pty_close_grace_ms = 2000;

// Closes the terminal (if open), which hangs up the shell, and never waits: a
// shell not collected yet is left to pty_reap_closed, which kills it if it
// still runs pty_close_grace_ms later. The record is closed afterwards. Safe
// to call again, but only on a record that was value-initialised or spawned
// (a zero-filled one holds fd 0).
void pty_close(pty_process& proc);

// Collects, without waiting, the shells pty_close left to end, and kills those
// still running their grace time after the hang-up. Returns how many are left.
// Called by each pass's reap phase.
size_t pty_reap_closed();

// When pty_reap_closed is next due (monotonic_ms): the earliest time a
// closed shell's grace time ends or its collection should be tried again
// (soon after the hang-up, then less and less often); 0 when no closed shell
// is left. The loop wakes by then, so nothing but time has to wake it for them.
int64_t pty_closed_due_ms();

// Collects them as pty_reap_closed does until none is left or `limit_ms` has
// passed, pausing between rounds (for the bridge's stop). Returns how many
// are left.
size_t pty_wait_closed(int limit_ms);
