// The pure pieces of a run step: the end-marker scan over pending terminal
// bytes ("@@" in the input stands for the marker, so complete marker lines
// are common) and the output budgets (head, tail, line limit) fed in chunks
// under each output mode. Checked: offsets inside the pending bytes, a found
// marker really there, and the budget's counters consistent with what the
// sink received.
#include "bridge/steps.h"

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"

namespace {

constexpr std::string_view modes[] = {"", "wide", "full", "raw", "other"};

std::vector<uint8_t> with_markers(const std::vector<uint8_t>& in, std::string_view marker) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i + 1 < in.size() && in[i] == '@' && in[i + 1] == '@') {
      out.insert(out.end(), marker.begin(), marker.end());
      ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Whether the bytes before `end` are a line feed and the cursor-show code.
bool ends_line_with_cursor_shown(const std::vector<uint8_t>& pending, size_t end) {
  constexpr std::string_view shown = "\n\x1b[?25h";
  return end >= shown.size() &&
         std::memcmp(pending.data() + end - shown.size(), shown.data(), shown.size()) == 0;
}

void scan(FuzzedDataProvider& input, std::string_view marker) {
  const std::vector<uint8_t> pending = with_markers(input.ConsumeRemainingBytes<uint8_t>(), marker);
  const marker_scan r = step_scan_marker(pending, marker);
  FUZZ_CHECK(r.emit_len <= pending.size());
  switch (r.found) {
    case marker_found::complete:
      FUZZ_CHECK(r.at + marker.size() <= pending.size());
      FUZZ_CHECK(std::memcmp(pending.data() + r.at, marker.data(), marker.size()) == 0);
      FUZZ_CHECK(r.emit_len <= r.at);
      // What follows the marker line starts past its line feed, and past
      // the console host's cursor-show code when that comes right after it.
      FUZZ_CHECK(r.keep_from > r.at + marker.size() && r.keep_from <= pending.size());
      FUZZ_CHECK(pending[r.keep_from - 1] == '\n' || ends_line_with_cursor_shown(pending, r.keep_from));
      break;
    case marker_found::none:
      // Only a possible start of the marker line waits: a line break and
      // fewer bytes than the marker.
      FUZZ_CHECK(r.keep_from == r.emit_len && pending.size() - r.keep_from <= marker.size() + 1);
      break;
    case marker_found::incomplete:
    case marker_found::not_a_marker:
      FUZZ_CHECK(r.keep_from <= pending.size() && r.emit_len <= r.keep_from);
      break;
  }
}

struct capture {
  uint64_t bytes = 0;
  size_t chunks = 0;
};

void to_capture(void* context, std::span<const uint8_t> chunk) {
  auto& c = *static_cast<capture*>(context);
  volatile uint8_t sink = 0;
  for (uint8_t b : chunk) sink = sink ^ b;
  c.bytes += chunk.size();
  ++c.chunks;
}

void budget(FuzzedDataProvider& input) {
  static output_policy policy;  // large (the kept tail): not on the stack
  step_set_mode(policy, modes[input.ConsumeIntegralInRange<size_t>(0, std::size(modes) - 1)]);
  FUZZ_CHECK(policy.head_sent == 0 && policy.total_seen == 0 && policy.tail_len == 0);
  capture got;
  const output_sink sink{to_capture, &got};
  uint64_t fed = 0;
  while (input.remaining_bytes() > 0) {
    const bool line_only = input.ConsumeIntegralInRange<int>(0, 7) == 0;
    std::vector<uint8_t> chunk =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 5000));
    // Long runs without a line break, to reach the line limit.
    if (!chunk.empty() && chunk[0] == 'L') chunk.insert(chunk.end(), 3000, 'l');
    if (line_only) {
      step_emit_line_limited(policy, chunk, sink);
    } else {
      step_emit(policy, chunk, sink);
      fed += chunk.size();
    }
    FUZZ_CHECK(policy.tail_len <= sizeof policy.tail && policy.tail_len <= policy.tail_limit);
    FUZZ_CHECK(policy.head_sent <= policy.head_limit);
    FUZZ_CHECK(policy.total_seen == fed);
  }
  step_finish(policy, sink);
  const size_t chunks = got.chunks;
  step_finish(policy, sink);  // the notices come once
  FUZZ_CHECK(got.chunks == chunks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  char marker[step_marker_size];
  FUZZ_CHECK(make_step_marker(marker) == step_marker_length);
  if (input.ConsumeBool()) {
    scan(input, std::string_view(marker, step_marker_length));
  } else {
    budget(input);
  }
  return 0;
}
