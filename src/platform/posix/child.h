// What every child the bridge starts on POSIX gets (session shells and probe
// commands alike): its environment, made in the parent before the fork, and
// the set-up between fork and exec, whose calls are async-signal-safe.
#pragma once

#include <span>

// The bridge's own environment with each of `added` ("NAME=value"; null
// entries are skipped) in place of any inherited variable of that name,
// after the inherited ones, in one block from malloc (the pointer table, then
// copies of the texts) for execve; release it with free. Null when memory is
// short.
char** child_environment(std::span<const char* const> added);

// Gives the child default signal handling and an empty signal mask, whatever
// the bridge ignores or blocks (an ignored SIGPIPE or SIGHUP would otherwise
// carry over to every command the child runs).
void child_reset_signals();

// Closes every descriptor above standard error, so the child holds nothing of
// the bridge (terminals, the backend connection, pipes), whether or not it
// was marked close-on-exec.
void child_close_inherited();

// Starts `path` (with `argv` and `env`) as the leader of a new session on the
// terminal named `terminal`, opened as its controlling terminal and as 0, 1
// and 2, in `work_dir` (null or empty: the current one), with default signal
// handling, an empty signal mask and nothing else open. Its cost does not
// grow with the descriptors the caller holds: the child shares the caller's
// memory and descriptor table until, first thing, it takes a table of its own
// with only 0-2 in it, which the kernel makes without touching the others.
// Returns the pid once the program runs; -1 when any step failed (the child
// is then gone and collected) or the system cannot do this (not Linux, or a
// kernel before 5.9), so the caller uses another way.
int child_spawn_on_terminal(const char* terminal, const char* work_dir, const char* path,
                            char* const argv[], char* const env[]);

// child_spawn_on_terminal without the wait: returns the pid as soon as the
// child exists, which then sets itself up and execs while the caller goes on.
// A step that fails in the child ends it instead, with `bad_dir_status` when
// the directory cannot be entered and `failed_status` for any other step, so
// the caller learns of it as of any other ended child. The arguments are
// copied; nothing the child reads is changed or freed before its exec. The
// caller's errno and signal mask stay as they were. Returns -1 when no child
// was made, or when the system cannot do this (then nothing was started and
// the caller uses another way); where starting without the wait is not known
// to work yet, it waits as child_spawn_on_terminal does, with its results.
int child_start_on_terminal(const char* terminal, const char* work_dir, const char* path,
                            char* const argv[], char* const env[], int bad_dir_status,
                            int failed_status);

// True while child_start_on_terminal waits as child_spawn_on_terminal does:
// before a first start has shown that the kernel can do without, and for good
// where it cannot.
bool child_start_waits();

// Remembers the core size limit the bridge was started with and sets its own
// to 0 (a core of the bridge would hold its secrets).
void child_keep_core_limit();

// Gives the child the core size limit the bridge was started with, so that
// the user's programs dump core as they would anywhere else.
void child_restore_limits();
