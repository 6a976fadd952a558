// The terminal operations that are the same on every system, on top of each
// system's own.
#include "platform/pty.h"

#include "platform/clock.h"

namespace {

// Pause between collections while pty_wait_closed waits for closed shells.
constexpr int close_poll_ms = 5;

}  // namespace

size_t pty_wait_closed(int limit_ms) {
  const int64_t deadline = monotonic_ms() + limit_ms;
  for (;;) {
    size_t left = pty_reap_closed();
    if (left == 0 || monotonic_ms() >= deadline) return left;
    clock_sleep_ms(close_poll_ms);
  }
}
