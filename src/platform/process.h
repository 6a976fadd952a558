// Programs the bridge starts besides the session shells, and what the process
// as a whole does about its children: a shell command run under a time limit
// with its output captured (the tool probe), the desktop's opener for a web
// address (the login), whether any child can have ended (the reap phase), and
// broken pipes that fail writes instead of ending the process. Part of the
// platform layer: each system implements these in its own folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// What every command of a batch shares: on POSIX a copy of the bridge's
// environment with the tools directories in front of PATH (so that a child
// only has to exec, and threads running commands never read the process's
// environment); on Windows the bash the commands run in, found once per
// process, with the process's PATH extended once.
struct process_env_data;
struct process_env_free {
  void operator()(process_env_data* env) const;
};
using process_env = std::unique_ptr<process_env_data, process_env_free>;

// Makes the commands' environment. Call it on the thread that starts the
// batch, before any of its commands runs; afterwards it is only read, by any
// number of threads at once. Null when memory is short.
process_env process_env_make();

// When a command run by process_run must end.
struct process_limits {
  int limit_ms = 0;                        // its own time, counted from its start
  int64_t deadline_ms = 0;                 // monotonic_ms time of the batch's end; 0 for none
  const std::atomic<int>* stop = nullptr;  // set to nonzero by another thread: end it now
  int check_ms = 50;                       // longest a wait goes without looking at `stop`
};

// How a command run by process_run went.
enum class process_end {
  exited,    // it ended on its own with an exit code
  failed,    // it could not start, a signal ended it, or its exit code is not known
  at_limit,  // it outlived its own limit and was killed
  stopped,   // it was killed (or never started) because of `stop` or the batch's deadline
};

struct process_result {
  process_end end = process_end::failed;
  size_t captured = 0;  // bytes of output kept in the buffer
};

// Runs `command` (zero-terminated) with the shell's "-c" ("/bin/sh" on POSIX,
// the environment's bash on Windows) in its own process group (job), input
// from /dev/null (none on Windows), standard output and error captured into
// `output`: at most output.size() - 1 bytes kept and zero-terminated, the rest
// read and thrown away so that the command never blocks on a full pipe. The
// command, with its whole process group, is killed at its limit, at the
// batch's deadline or once `stop` is set; one that `stop` or the deadline
// would end at once is not started. Returns the exit code (0-255 on POSIX) when
// `result.end` is exited, else -1. Safe to call from several threads at once
// with the same environment. While the bridge confines its children
// (platform/confine.h) the command gets the rules before it runs (and the
// environment the sessions' TMPDIR); it is not started when they cannot be made.
[[nodiscard]] int process_run(process_result& result, std::span<char> output, const char* command,
                              const process_env& env, const process_limits& limits);

// Opens the web address `url` with the desktop's opener ("xdg-open", or the
// Windows shell's open verb), passed as one argument that no shell reads,
// without waiting for it and leaving no child behind to collect. On POSIX the
// opener runs detached from the user's terminal (a session of its own, its
// standard streams on /dev/null), so that a text browser it may start never
// reads the user's keystrokes. Failures are not reported: the caller prints
// the address anyway.
void process_open_address(const char* url);

// False only when no child process can have ended since the last collection
// (POSIX: there are children, none has an exit waiting, and exits are not
// collected behind the program's back); true whenever that cannot be told,
// and always on Windows. Saves a collection attempt per shell on every pass.
bool process_child_may_have_ended();

// Keeps the process's memory (the device secret, the session token) to
// itself: no core file is ever written of it and no other process of the
// user may read or trace it (POSIX: not dumpable where the system has that,
// and a core size limit of 0). Called once at start, before any child; the
// children get the user's core limit back when they start. Nothing to do on
// Windows.
void process_keep_private();

// Whether the process runs with root's user id (POSIX); false on Windows.
bool process_runs_as_root();

// Makes a write to a pipe or socket whose reader has gone fail instead of
// ending the process (POSIX: SIGPIPE ignored; children get the default back
// when they start). Nothing to do on Windows.
void process_ignore_broken_pipe();

// Runs the program at `path` with the single argument "--version", input from
// /dev/null, for at most `limit_ms`, keeping the start of what it prints
// (zero-terminated) in `output`. Returns 1 when it exited with status 0; 0
// when it could not start, failed or outlived the limit. On Windows the
// program is not started (the shell the commands run in may be missing):
// returns -1 and the caller's other checks stand alone.
[[nodiscard]] int process_version_check(std::span<char> output, const char* path, int limit_ms);

// Whether standard stream `stream` (0 input, 1 output, 2 error) is a terminal
// (a console on Windows).
bool process_stream_is_terminal(int stream);
