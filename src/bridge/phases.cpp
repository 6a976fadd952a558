#include "bridge/phases.h"

#include <stdio.h>

#include <span>
#include <utility>

#include "bridge/conn.h"
#include "bridge/events.h"
#include "bridge/input_wait.h"
#include "bridge/sessions.h"
#include "bridge/steps.h"
#include "functions/router.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

// Queue room the end of a session's step may take with its pending bytes.
constexpr size_t step_close_queue_room =
    event_output_queue_room(step_line_copy_size(session_pending_size)) + step_end_queue_room;
// When the bridge stops: how long after their grace time the shells it killed
// may take to end before it stops without them.
constexpr int stop_slack_ms = 1000;
// Rounds of reads the read phase makes over the terminals that keep giving
// output before the loop waits again: each round reads each of them once, in
// the same order, so they share the link as before, while a streaming
// terminal costs a wait and a socket write per several reads, not per read.
constexpr uint32_t read_rounds_max = 16;

// Sends what a running step of a session being ended still holds, its end
// notices and a step_done with `code`; the session is then idle.
void end_running_step(bridge_conn& conn, pty_session& s, int code) {
  flush_output(conn, s);
  send_step_done(conn.events, s, true, code, false);
  s.one_shot = 0;
  step_end(*conn.sessions, s);
}

// Delivers the end of a shell collected earlier: what its terminal still
// holds, its step's end and its exit, once the queue has room for them.
void finish_ended_shell(bridge_conn& conn, pty_session& s) {
  if (!session_drain_terminal(conn, s)) return;
  // The marker line may have been among it, and a one-shot session closed.
  if (!s.in_use) return;
  if (!sink_has_room(conn.events, step_close_queue_room)) return;
  if (s.state == session_state::running) end_running_step(conn, s, s.end_code);
  // A timed-out command's output held back while its marker was looked for.
  if (s.late_marker && s.pending_len > 0)
    send_output(conn.events, s, std::span<const uint8_t>(s.pending, s.pending_len));
  send_exit(conn.events, s, s.end_code);
  session_free(*conn.sessions, s);
}

// One read of slot `i`'s terminal, streamed as step output or idle output;
// read_more tells whether it gave output. Returns false, reading nothing, when
// the queue has no room for what the read may send: it waits in the terminal
// (the command writing it blocks, as on a slow terminal), and the next pass
// starts here.
bool read_one(bridge_conn& conn, session_table& table, pty_session& s, uint32_t i) {
  if (!sink_has_room(conn.events, session_read_queue_room)) {
    table.read_cursor = i;
    return false;
  }
  s.read_more = 0;
  // Only as much as pending can take: the rest waits in the terminal.
  std::ptrdiff_t n = pty_read(s.pty, conn.pty_read_buf, step_read_room(s));
  if (n < 0 && !s.hung_up) {
    s.hung_up = 1;
    session_watch(table, s);
  }
  if (n <= 0) return true;
  if (s.hung_up) {
    s.hung_up = 0;
    session_watch(table, s);
  }
  s.last_activity_ms = monotonic_ms();
  step_take_output(conn, s, std::span<const uint8_t>(conn.pty_read_buf, static_cast<size_t>(n)));
  // A terminal that gave output likely holds more: it is read again in the
  // next round, in the same order, before the loop waits.
  if (s.in_use && !s.shell_ended) s.read_more = 1;
  return true;
}

}  // namespace

void sessions_poll(bridge_conn& conn) {
  if (!conn.sessions || !conn.sessions->slots) return;
  bridge_loop& loop = conn.sessions->loop;
  if (!sessions_ready(conn)) {
    // Closed shells send no events: they are collected (and killed when due)
    // while the channel cannot carry any too.
    (void)pty_reap_closed();
    loop_wake_by(loop, pty_closed_due_ms());
    return;
  }
  (void)sessions_live_end(*conn.sessions);
  sessions_reap(conn);
  steps_check_deadlines(conn);
  steps_check_waiting(conn);
  sessions_read_output(conn);
  sessions_settle_work(*conn.sessions);
  // A function call running on a thread of its own cannot wake the loop.
  if (router_poll(sink_reply(conn.events))) loop_wake_by(loop, monotonic_ms() + loop_tick_ms);
  // What the last wait found served this pass only.
  loop.readiness_known = false;
}

void sessions_reap(bridge_conn& conn) {
  session_table& table = *conn.sessions;
  bridge_loop& loop = table.loop;
  // Closed shells first (their kills are due whether or not anything ended).
  (void)pty_reap_closed();
  loop_wake_by(loop, pty_closed_due_ms());
  // Where the loop waits on every shell's end, only the ends it found are
  // looked at; for the others, the one system-wide look tells whether any
  // shell can have ended.
  if (loop.readiness_known && !loop.any_end_ready && loop.unwaited == 0 && loop.parked == 0 &&
      table.ends_pending == 0)
    return;
  int may_have_ended = -1;  // the system-wide look, made once when needed
  table.ends_pending = 0;
  for (uint32_t i = sessions_next_work(table, 0, table.live_end); i < table.live_end;
       i = sessions_next_work(table, i + 1, table.live_end)) {
    pty_session& s = table.slots[i];
    if (!s.in_use) continue;
    if (!s.shell_ended) {
      if (!s.pty.alive) continue;
      const loop_end seen = loop_end_seen(loop, i);
      if (seen == loop_end::quiet) continue;
      if (seen == loop_end::unknown) {
        if (may_have_ended < 0) may_have_ended = process_child_may_have_ended() ? 1 : 0;
        if (may_have_ended == 0) continue;
      }
      // Its end sends events: the shell is collected only once they fit.
      if (!sink_has_room(conn.events, session_read_queue_room)) continue;
      int code = 0;
      if (pty_try_reap(s.pty, code) != 1) continue;
      s.shell_ended = 1;
      session_note_work(table, s);
      s.end_code = code;
      s.drain_reads = 0;
      // The reap phase drains its terminal from here on: out of the wait,
      // whose hang-up and collected end would otherwise wake it at once.
      loop_remove_terminal(loop, i);
    }
    // What the shell printed right before it ended (a compiler's last errors
    // before `exit 1`) is still in the terminal: deliver it first.
    finish_ended_shell(conn, s);
    if (s.in_use && s.shell_ended) ++table.ends_pending;
  }
}

void steps_check_deadlines(bridge_conn& conn) {
  session_table& table = *conn.sessions;
  // One reading serves the whole phase: a deadline that passes during it is
  // met on the next pass, which its wake time brings at once.
  const int64_t now = monotonic_ms();
  for (uint32_t i = sessions_next_work(table, 0, table.live_end); i < table.live_end;
       i = sessions_next_work(table, i + 1, table.live_end)) {
    pty_session& s = table.slots[i];
    // A shell that has ended delivers its step's end itself.
    if (!s.in_use || s.state != session_state::running || s.deadline_ms == 0 || s.shell_ended)
      continue;
    if (now < s.deadline_ms) {
      loop_wake_by(table.loop, s.deadline_ms);
      continue;
    }
    // What the terminal already holds was printed before the deadline, also
    // when reads were held back: it belongs to the step. The end waits (past
    // its time) until that is taken and the queue has room for the end.
    if (!session_drain_terminal(conn, s)) continue;
    if (!s.in_use || s.state != session_state::running) continue;  // its marker line was among it
    if (!sink_has_room(conn.events, flush_output_queue_room(s))) continue;
    flush_output(conn, s);
    send_step_done(conn.events, s, false, 0, true);
    // The command is not interrupted: in a session that outlives the step it
    // runs on, and what it then types in would be read by it.
    if (!s.one_shot) {
      step_end_late(s);
      continue;
    }
    step_end(*conn.sessions, s);
  }
}

void sessions_read_output(bridge_conn& conn) {
  session_table& table = *conn.sessions;
  const uint32_t cap = table.live_end;
  const uint32_t start = cap > 0 ? table.read_cursor % cap : 0;
  bool reading = true;
  uint32_t more = 0;  // terminals whose read in this round found output
  slot_bits_clear(table.read_again, cap);
  for (uint32_t round = 0; round < read_rounds_max && reading && (round == 0 || more > 0);
       ++round) {
    more = 0;
    slot_bits_clear(table.read_again_next, cap);
    // Round 0 walks the slots with work or news, later rounds those that gave
    // output in the round before; each from `start` round to it, in slot order.
    const slot_bits* again = round == 0 ? nullptr : &table.read_again;
    auto next = [&](uint32_t from, uint32_t end) {
      return again ? slot_bits_next(*again, from, end) : sessions_next_work(table, from, end);
    };
    bool stopped = false;
    for (uint32_t part = 0; part < 2 && !stopped; ++part) {
      const uint32_t from = part == 0 ? start : 0;
      const uint32_t end = part == 0 ? cap : start;
      for (uint32_t i = next(from, end); i < end; i = next(i + 1, end)) {
        pty_session& s = table.slots[i];
        // An ended shell's terminal is drained by the reap phase.
        if (!s.in_use || s.shell_ended) continue;
        if (round == 0) {
          // Writing input sends nothing: it goes on whatever the queue holds.
          session_drain_input(s);
          session_watch(table, s);
          s.read_more = 0;
          if (!reading) continue;
          // Only what the wait found ready (or what it cannot watch, such as a
          // hung-up terminal where only changes can wake it) is read.
          if (!loop_output_due(table.loop, i)) continue;
        } else if (!s.read_more) {
          continue;
        }
        if (!read_one(conn, table, s, i)) {
          reading = false;
          if (round == 0) continue;
          stopped = true;
          break;
        }
        if (s.read_more) {
          slot_bits_add(table.read_again_next, i);
          ++more;
        }
      }
    }
    std::swap(table.read_again, table.read_again_next);
  }
}

void sessions_close_all(session_table& table) {
  for (uint32_t i = 0; table.slots && i < sessions_grown(table); ++i) {
    pty_session& s = table.slots[i];
    if (!s.in_use) continue;
    step_drop(s);
    session_free(table, s);
  }
  // The bridge is stopping and serves nothing more: all the hung-up shells
  // get their grace time together, and are collected before it goes.
  (void)pty_wait_closed(pty_close_grace_ms + stop_slack_ms);
}
