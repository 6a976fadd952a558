// What every child the bridge starts on POSIX gets between fork and exec
// (session shells and probe commands alike). Both calls are async-signal-safe.
#pragma once

// Gives the child default signal handling and an empty signal mask, whatever
// the bridge ignores or blocks (an ignored SIGPIPE or SIGHUP would otherwise
// carry over to every command the child runs).
void child_reset_signals();

// Closes every descriptor above standard error, so the child holds nothing of
// the bridge (terminals, the backend connection, pipes), whether or not it
// was marked close-on-exec.
void child_close_inherited();
