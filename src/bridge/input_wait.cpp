#include "bridge/input_wait.h"

#include <stdio.h>

#include <span>

#include "bridge/conn.h"
#include "bridge/events.h"
#include "bridge/sessions.h"
#include "bridge/steps.h"
#include "platform/clock.h"

namespace {

// Sends what the step printed up to its prompt, then step_awaiting_input, and
// turns the step into one that waits for its answer without a deadline.
void report_waiting(bridge_conn& conn, pty_session& s, long found) {
  // The held-back tail is usually the prompt itself: it must arrive first.
  flush_output(conn, s);
  // The agent answers later: the session must outlive the step and the step
  // must not time out while it waits for the answer.
  s.one_shot = 0;
  s.deadline_ms = 0;
  send_step_awaiting_input(conn.events, s);
  // The output after the answer gets a budget of its own (the limits stay).
  step_restart_budget(s.output);
  fprintf(stderr, "RUN awaiting input: %.*s fg=%ld pwd=%d\n", static_cast<int>(s.block_id_len),
          s.block_id, found, 0);
}

}  // namespace

void steps_check_waiting(bridge_conn& conn) {
  session_table& table = *conn.sessions;
  // One reading serves the phase: a check that falls due meanwhile has its
  // wake time behind it, so the next wait returns at once for it.
  const int64_t now = monotonic_ms();
  for (uint32_t i = sessions_next_work(table, 0, table.live_end); i < table.live_end;
       i = sessions_next_work(table, i + 1, table.live_end)) {
    pty_session& s = table.slots[i];
    if (!s.in_use || s.state != session_state::running || s.shell_ended) continue;
    if (now - s.wait_check_ms < input_wait_interval_ms) {
      loop_wake_by(table.loop, s.wait_check_ms + input_wait_interval_ms);
      continue;
    }
    // The check that would report: only once the queue has room for the
    // output flushed before the report, the end notices and the report.
    if (s.wait_hits + 1 == input_wait_hits_to_fire &&
        !sink_has_room(conn.events, flush_output_queue_room(s)))
      continue;
    s.wait_check_ms = now;
    // The next check is due an interval on, whatever this one finds.
    loop_wake_by(table.loop, now + input_wait_interval_ms);
    if (now - s.last_input_ms <= input_wait_quiet_ms) {
      s.wait_hits = 0;
      continue;
    }
    // Output not read yet may hold the step's marker: a shell that finished
    // the command reads the terminal for the next one.
    if (pty_output_waiting(s.pty)) {
      s.wait_hits = 0;
      continue;
    }
    long found = 0;
    if (input_wait_probe(found, s.pty, s.prompt_tail != 0) != 1) {
      s.wait_hits = 0;
      continue;
    }
    // Later positive checks of the same wait only count (saturating, so the
    // report can never come round again while the wait lasts).
    if (s.wait_hits < UINT32_MAX) ++s.wait_hits;
    if (s.wait_hits == input_wait_hits_to_fire) report_waiting(conn, s, found);
  }
}
