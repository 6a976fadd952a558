// What every system's process_run shares: the checks before a command
// starts, and when it must end (for the implementations of
// platform/process.h, not for callers outside the layer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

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

// What every system's process_run does before starting the command: clears
// the result and the output, and tells whether the command may start (an
// output buffer and a usable environment, and neither `stop` nor the
// batch's deadline ending it at once; those two leave `stopped`).
inline bool process_may_start(process_result& result, std::span<char> output, bool env_usable,
                              const process_limits& limits) {
  result = process_result{};
  if (output.empty()) return false;
  output[0] = '\0';
  if (!env_usable) return false;
  if (process_batch_over(limits)) {
    result.end = process_end::stopped;
    return false;
  }
  return true;
}
