// POSIX-only forms of the terminal operations with their waits spelled out.
// The bridge uses platform/pty.h, which calls these with the defaults below;
// tests call them with short waits.
#pragma once

#include <cstddef>

#include "platform/pty.h"

// Longest time one pty_write_all may hold the single loop thread while the
// terminal's input queue stays full (a program that never reads its input):
// long enough for any live reader to drain it, short enough that the other
// sessions and the connection's keepalive survive a stuck one.
inline constexpr int pty_write_limit_ms = 10000;

// pty_write_all giving up after `limit_ms` milliseconds in all (returns -1).
[[nodiscard]] int pty_write_all_within(const pty_process& proc, const void* data, size_t len,
                                       int limit_ms);

// pty_close whose shell, if it still runs `grace_ms` milliseconds after the
// hang-up, is killed by pty_reap_closed.
void pty_close_within(pty_process& proc, int grace_ms);
