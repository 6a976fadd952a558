// A step's output budgets: the limits of its output mode (head, tail, line
// length), the counters and kept tail, and the pure functions that pass
// output through them to a sink. Plain records below the terminal sessions,
// whose slots hold one; the caller owns the policy and the sink's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bridge/events.h"

// The kept end of a step's output beyond the head.
inline constexpr size_t output_tail_size = 14096;
// head_limit value meaning "no limit".
inline constexpr uint64_t output_unlimited = UINT64_MAX;
// line_limit value meaning "no limit".
inline constexpr int64_t output_no_line_limit = -1;
// Room for " ...[+N chars]" and for the truncation notice.
inline constexpr size_t output_line_notice_size = 32;
inline constexpr size_t output_truncation_notice_size = 96;

// The most the line limit makes of a chunk of `n` bytes: every byte at most
// once, and the notices of cut lines (the size of its copy).
constexpr size_t step_line_copy_size(size_t n) {
  return 2 * n + 64;
}

// Outbound queue room the end of a step may take: the notice of the line cut
// last, the truncation notice, the kept tail through the line limit, the last
// line notice, step_done and exit.
inline constexpr size_t step_end_queue_room =
    event_output_queue_room(output_line_notice_size) +
    event_output_queue_room(output_truncation_notice_size) +
    event_output_queue_room(step_line_copy_size(output_tail_size)) +
    event_output_queue_room(output_line_notice_size) + bridge_message_room(event_step_done_size) +
    bridge_message_room(event_exit_size);

// A step's output limits and counters, and the kept tail.
struct output_policy {
  uint64_t head_limit = 0;    // bytes passed on as they arrive; output_unlimited: all
  uint64_t tail_limit = 0;    // bytes kept from the end beyond the head; 0 keeps none
  int64_t line_limit = 0;     // longest line passed on; output_no_line_limit: any
  uint64_t head_sent = 0;     // bytes passed on under head_limit so far
  uint64_t total_seen = 0;    // every output byte of the step so far
  uint32_t truncated = 0;     // some byte went beyond head_limit
  uint32_t notice_sent = 0;   // the truncation notice has been sent
  uint64_t line_len = 0;      // bytes of the current line passed on
  uint64_t line_dropped = 0;  // bytes of the current line dropped by line_limit
  uint8_t tail[output_tail_size] = {};
  uint64_t tail_len = 0;
  // The last byte the line limit took was a carriage return (`line_cr`),
  // held back because its line was already cut (`cr_held`): followed by a
  // line feed it ends the line as usual; followed by anything else it starts
  // the line over (a progress line redrawn in place), and the redrawn line
  // gets the whole line limit again.
  uint32_t line_cr = 0;
  uint32_t cr_held = 0;
};

// Where output chunks go: send_output for a session, a capture in tests.
// `chunk` is valid only during the call.
struct output_sink {
  void (*send)(void* context, std::span<const uint8_t> chunk) = nullptr;
  void* context = nullptr;
};

// Sets the limits of the "output" mode (raw member text: "wide", "full",
// "raw"; anything else is the default) and zeroes every counter.
void step_set_mode(output_policy& policy, std::string_view mode);

// Zeroes every counter of the budget and keeps its limits: what follows is
// counted as if it were the first output.
void step_restart_budget(output_policy& policy);

// The head and tail budget: passes what fits under the head through the line
// limit to `sink`, keeps the latest bytes beyond it in the tail.
void step_emit(output_policy& policy, std::span<const uint8_t> bytes, const output_sink& sink);

// The line limit: sends `bytes` as one chunk with every line cut to
// line_limit bytes (never inside a UTF-8 character) and " ...[+N chars]"
// before the line feed that ends a cut line. A carriage return that is not
// followed by a line feed ends a line as well (before it the notice of a cut
// line, after it a line redrawn over the last). Counts carry over between
// calls.
void step_emit_line_limited(output_policy& policy, std::span<const uint8_t> bytes,
                            const output_sink& sink);

// At a step's end (and before step_awaiting_input): the notice of a line cut
// that no line feed ended; then, once, when output went beyond the head: the
// truncation notice, the kept tail (from its first whole UTF-8 character) and
// a last line notice. The bytes shown and the counts of the notices add up to
// all the output.
void step_finish(output_policy& policy, const output_sink& sink);
