// The terminal operations that are the same on every system, on top of each
// system's own.
#include "platform/pty.h"

#include "platform/clock.h"

namespace {

// The size of the terminals opened from now on; set once at start.
pty_size current_size;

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

int pty_parse_size(pty_size& out, std::string_view text) {
  uint32_t parts[2] = {0, 0};
  size_t part = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == 'x' && part == 0 && digits > 0) {
      part = 1;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9') return -1;
    parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
    if (parts[part] > pty_size_max) return -1;
    ++digits;
  }
  if (part != 1 || digits == 0 || parts[0] == 0 || parts[1] == 0) return -1;
  out.columns = static_cast<uint16_t>(parts[0]);
  out.rows = static_cast<uint16_t>(parts[1]);
  return 0;
}

void pty_set_size(pty_size size) {
  current_size = size;
}

pty_size pty_current_size() {
  return current_size;
}
