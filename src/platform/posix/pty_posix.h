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

// How long pty_close waits for a shell after hanging up its terminal before
// it kills it: a shell that ignores the hang-up must not freeze the bridge.
inline constexpr int pty_close_grace_ms = 2000;

// pty_write_all giving up after `limit_ms` milliseconds in all (returns -1).
[[nodiscard]] int pty_write_all_within(const pty_process& proc, const void* data, size_t len,
                                       int limit_ms);

// pty_close that kills a shell still running `grace_ms` milliseconds after the
// hang-up, then collects it.
void pty_close_within(pty_process& proc, int grace_ms);
