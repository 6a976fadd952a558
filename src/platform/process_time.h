// When a command of process_run must end, shared by the implementations of
// platform/process.h on every system (not for callers outside the layer).
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"
#include "platform/process.h"

// At its own limit, or earlier at the batch's deadline.
struct process_time {
  int64_t end_ms = 0;
  bool batch_end = false;  // end_ms is the batch's deadline
};

// The end of a command started at `start_ms`.
inline process_time process_time_of(const process_limits& limits, int64_t start_ms) {
  process_time t{start_ms + limits.limit_ms, false};
  if (limits.deadline_ms != 0 && limits.deadline_ms < t.end_ms) t = {limits.deadline_ms, true};
  return t;
}

inline bool process_stop_set(const process_limits& limits) {
  return limits.stop != nullptr && limits.stop->load(std::memory_order_acquire) != 0;
}

// True when a command would be over before it starts: stopped, or past the
// batch's deadline.
inline bool process_batch_over(const process_limits& limits) {
  return process_stop_set(limits) ||
         (limits.deadline_ms != 0 && monotonic_ms() >= limits.deadline_ms);
}

// True when the command must end now: stopped, or its time is up.
inline bool process_time_over(const process_time& t, const process_limits& limits) {
  return process_stop_set(limits) || monotonic_ms() >= t.end_ms;
}

// Milliseconds a wait for the command may last now: never past its end, and
// never so long that a stop request goes unseen.
inline int process_wait_ms(const process_time& t, const process_limits& limits) {
  return static_cast<int>(std::clamp<int64_t>(t.end_ms - monotonic_ms(), 0, limits.check_ms));
}

// How a command being killed ended: because of `stop` or the batch's
// deadline, or at its own limit.
inline process_end process_killed_end(const process_time& t, const process_limits& limits) {
  return t.batch_end || process_stop_set(limits) ? process_end::stopped : process_end::at_limit;
}
