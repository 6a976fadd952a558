#include "bridge/budget.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "bridge/conn.h"

namespace {

// The output modes: a total budget of 20000 bytes (262144 for "full") split
// into the head and a tail of the rest capped at 10000 (none for "full");
// "raw" lifts every limit.
struct output_mode {
  std::string_view name;
  uint64_t head_limit;
  uint64_t tail_limit;
  int64_t line_limit;
};
constexpr output_mode default_mode{"", 10000, 10000, 300};
constexpr output_mode named_modes[] = {
    {"wide", 10000, 10000, output_no_line_limit},
    {"full", 262144, 0, 300},
    {"raw", output_unlimited, 0, output_no_line_limit},
};

// The line-limit copy of a chunk of up to one read fits on the stack.
constexpr size_t line_copy_stack = step_line_copy_size(bridge_pty_read_size);
constexpr size_t line_notice_size = output_line_notice_size;
constexpr size_t truncation_notice_size = output_truncation_notice_size;

// A UTF-8 continuation byte (10xxxxxx).
bool utf8_continuation(uint8_t c) {
  return (c & 0xC0) == 0x80;
}

// The length of the UTF-8 character a lead byte starts (1 for ASCII and for
// bytes that start none).
size_t utf8_length(uint8_t c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// Where a cut of `bytes` at `off` keeps whole UTF-8 characters: back at the
// start of a character it would split, or on past the continuation bytes
// that open the chunk when their character began in an earlier one (that
// start has been passed on already).
size_t utf8_cut(std::span<const uint8_t> bytes, size_t off) {
  if (off >= bytes.size()) {
    // At the chunk's end: a character the chunk leaves unfinished is cut
    // whole, as it would be had the rest come in the same read.
    size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 3 && utf8_continuation(bytes[lead - 1])) --lead;
    if (lead == 0 || utf8_continuation(bytes[lead - 1])) return bytes.size();
    --lead;
    return utf8_length(bytes[lead]) > bytes.size() - lead ? lead : bytes.size();
  }
  if (!utf8_continuation(bytes[off])) return off;
  size_t lead = off;
  while (lead > 0 && off - lead < 3 && utf8_continuation(bytes[lead])) --lead;
  if (!utf8_continuation(bytes[lead])) return utf8_length(bytes[lead]) > off - lead ? lead : off;
  size_t end = off;
  while (end < bytes.size() && end - off < 3 && utf8_continuation(bytes[end])) ++end;
  return end;
}

// Sends the notice of the current line's cut bytes, if any (a held carriage
// return counts among them).
void send_line_notice(output_policy& policy, const output_sink& sink) {
  if (policy.line_limit == output_no_line_limit) return;
  if (policy.cr_held) ++policy.line_dropped;
  policy.cr_held = 0;
  policy.line_cr = 0;
  if (policy.line_dropped == 0) return;
  char line[line_notice_size];
  int n = snprintf(line, sizeof line, " ...[+%zu chars]", static_cast<size_t>(policy.line_dropped));
  if (n > 0)
    sink.send(sink.context, std::span(reinterpret_cast<const uint8_t*>(line),
                                      std::min(static_cast<size_t>(n), sizeof line - 1)));
  policy.line_dropped = 0;
}

}  // namespace

void step_set_mode(output_policy& policy, std::string_view mode) {
  output_mode chosen = default_mode;
  for (const output_mode& m : named_modes)
    if (m.name == mode) chosen = m;
  policy.head_limit = chosen.head_limit;
  policy.tail_limit = chosen.tail_limit;
  policy.line_limit = chosen.line_limit;
  step_restart_budget(policy);
}

void step_restart_budget(output_policy& policy) {
  policy.head_sent = 0;
  policy.total_seen = 0;
  policy.truncated = 0;
  policy.notice_sent = 0;
  policy.line_len = 0;
  policy.line_dropped = 0;
  policy.tail_len = 0;
  policy.line_cr = 0;
  policy.cr_held = 0;
}

void step_emit(output_policy& policy, std::span<const uint8_t> bytes, const output_sink& sink) {
  size_t n = bytes.size();
  if (n == 0) return;
  policy.total_seen += n;
  if (policy.head_limit == output_unlimited) {
    step_emit_line_limited(policy, bytes, sink);
    policy.head_sent += n;
    return;
  }
  size_t off = 0;
  // Once the head has been cut, all that follows is beyond it (the cut may
  // stop short of the limit to keep a character whole).
  if (!policy.truncated && policy.head_sent < policy.head_limit) {
    const uint64_t room = policy.head_limit - policy.head_sent;
    off = static_cast<size_t>(std::min<uint64_t>(n, room));
    // Where this chunk fills the head, the cut keeps characters whole.
    if (off == room) off = utf8_cut(bytes, off);
    step_emit_line_limited(policy, bytes.first(off), sink);
    policy.head_sent += off;
    if (off == n) return;
  }
  std::span<const uint8_t> beyond = bytes.subspan(off);
  policy.truncated = 1;
  if (policy.tail_limit == 0) return;
  size_t cap = static_cast<size_t>(std::min<uint64_t>(policy.tail_limit, output_tail_size));
  if (beyond.size() >= cap) {
    memcpy(policy.tail, beyond.data() + beyond.size() - cap, cap);
    policy.tail_len = cap;
    return;
  }
  if (policy.tail_len + beyond.size() > cap) {
    size_t drop = static_cast<size_t>(policy.tail_len + beyond.size() - cap);
    memmove(policy.tail, policy.tail + drop, static_cast<size_t>(policy.tail_len) - drop);
    policy.tail_len -= drop;
  }
  memcpy(policy.tail + policy.tail_len, beyond.data(), beyond.size());
  policy.tail_len += beyond.size();
}

void step_emit_line_limited(output_policy& policy, std::span<const uint8_t> bytes,
                            const output_sink& sink) {
  if (bytes.empty()) return;
  if (policy.line_limit == output_no_line_limit) {
    sink.send(sink.context, bytes);
    return;
  }
  size_t cap = step_line_copy_size(bytes.size());
  uint8_t stack[line_copy_stack];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* copy = stack;
  if (cap > sizeof stack) {
    heap.reset(new (std::nothrow) uint8_t[cap]);
    if (!heap) {
      sink.send(sink.context, bytes);
      return;
    }
    copy = heap.get();
  }
  const uint64_t limit = static_cast<uint64_t>(policy.line_limit);
  size_t pos = 0;
  // " ...[+N chars]" for the current line, when it fits with a byte after it.
  auto put_notice = [&] {
    if (policy.line_dropped == 0) return;
    char notice[line_notice_size];
    int len = snprintf(notice, sizeof notice, " ...[+%zu chars]",
                       static_cast<size_t>(policy.line_dropped));
    if (len > 0 && pos + static_cast<size_t>(len) + 1 < cap) {
      memcpy(copy + pos, notice, static_cast<size_t>(len));
      pos += static_cast<size_t>(len);
    }
    policy.line_dropped = 0;
  };
  for (uint8_t c : bytes) {
    if (policy.line_cr) {
      policy.line_cr = 0;
      if (c != '\n') {
        // The carriage return went back to the line's start: what follows
        // redraws the line, with a line limit of its own.
        if (policy.cr_held) {
          put_notice();
          copy[pos++] = '\r';
          policy.cr_held = 0;
        }
        policy.line_len = 0;
      } else if (policy.cr_held) {
        // The terminal's line end of a cut line: the return was cut with it.
        ++policy.line_dropped;
        policy.cr_held = 0;
      }
    }
    if (c == '\n') {
      put_notice();
      copy[pos++] = c;
      policy.line_len = 0;
    } else if (c == '\r') {
      policy.line_cr = 1;
      if (policy.line_dropped == 0 && policy.line_len < limit) {
        copy[pos++] = c;
        ++policy.line_len;
      } else {
        policy.cr_held = 1;
      }
    } else if (policy.line_len < limit && policy.line_len + utf8_length(c) <= limit) {
      copy[pos++] = c;
      ++policy.line_len;
    } else {
      // A character that does not fit whole is cut with the rest of the line.
      policy.line_len = limit;
      ++policy.line_dropped;
    }
  }
  if (pos > 0) sink.send(sink.context, std::span<const uint8_t>(copy, pos));
}

void step_finish(output_policy& policy, const output_sink& sink) {
  // The line cut last may have had no line feed after it (the one before the
  // marker line is not the command's).
  if (!policy.notice_sent) send_line_notice(policy, sink);
  if (!policy.truncated || policy.notice_sent) return;
  policy.notice_sent = 1;
  // A tail that starts inside a character shows it from the next one on.
  size_t skip = 0;
  while (skip < 3 && skip < policy.tail_len && utf8_continuation(policy.tail[skip])) ++skip;
  uint64_t shown = policy.tail_len - skip + policy.head_sent;
  size_t cut = policy.total_seen > shown ? static_cast<size_t>(policy.total_seen - shown) : 0;
  char notice[truncation_notice_size];
  int len = snprintf(notice, sizeof notice, "\n\n... [truncated %zu chars] ...\n\n", cut);
  if (len > 0)
    sink.send(sink.context, std::span(reinterpret_cast<const uint8_t*>(notice),
                                      std::min(static_cast<size_t>(len), sizeof notice - 1)));
  if (policy.tail_len == skip) return;
  policy.line_len = 0;
  policy.line_dropped = 0;
  policy.line_cr = 0;
  policy.cr_held = 0;
  step_emit_line_limited(
      policy, std::span<const uint8_t>(policy.tail + skip, policy.tail_len - skip), sink);
  send_line_notice(policy, sink);
}
