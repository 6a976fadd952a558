#include "bridge/phases.h"

#include <stdio.h>

#include <algorithm>
#include <span>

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
// What the read phase reads of one terminal in a pass at most: as long as
// the terminal says it holds more than a few bytes, its reads go on and their output is
// gathered into one event of up to this many bytes, so a streaming terminal
// costs an event and a wait per several reads, and each terminal still gets
// its turn every pass. Only the count the terminal gives says whether to read
// again: a read that finds nothing costs a wait in the kernel.
constexpr size_t pass_read_max = output_gather_size;
// Queue room a read needs while output is gathered: what the read itself may
// send, and the gathered event it may make full or end.
constexpr size_t gathered_read_queue_room =
    session_read_queue_room + event_output_queue_room(output_gather_size);
// Below this many bytes held, a terminal is not read again in the same pass:
// taking them now, read by read as a program that writes a few bytes at a
// time makes them, would cost a read each, where the pass's end costs one
// wait for all.
constexpr size_t read_again_bytes = 512;
// A terminal whose program writes its output slowly in small pieces (`yes`
// and other writes of a few bytes, a progress counter, a shell loop of
// echoes) is read as soon as each piece comes: a wait, a read, an event and a
// send for a handful of bytes. Once it has given less than a full read in
// each of trickle_passes passes in a row, no more than trickle_gap_us apart,
// and at no more than trickle_rate_max bytes a microsecond (MB/s), it rests
// out of the wait after each pass that found less than trickle_backlog bytes,
// for as long as its program, at the speed it has been writing, takes to
// write about that much (trickle_rest_min_us to trickle_rest_max_us), so that
// its output arrives in fuller reads: at most that much later, every byte
// still read, in order. A faster writer is never rested: the terminal holds
// only a few kilobytes before its program has to wait, and a rest would hold
// it up. The speed is measured while the terminal is waited on: the output a
// rest held back comes in the pass after it and is not counted, nor is the
// rest's time, or a program held up by a rest would look slower than it is.
// A terminal quiet for longer than a gap and a rest starts over.
constexpr size_t trickle_full_read = 4000;
constexpr uint32_t trickle_passes = 8;
constexpr int64_t trickle_gap_us = 2000;
constexpr uint64_t trickle_rate_max = 16;
constexpr uint64_t trickle_backlog = 3 * 1024;
constexpr int64_t trickle_rest_min_us = 20;
// A `yes` through the terminal's newline conversion writes 3-8 MB/s: a rest
// of a millisecond still lets the slowest of them give about trickle_backlog
// a rest, and holds output back less than a kept event waits (keep_max_us).
constexpr int64_t trickle_rest_max_us = 1000;

// The output a pass gathers of a terminal is kept past the pass's end, and
// the terminal's reads of the next passes join it, until it holds
// keep_bytes, its first bytes were read keep_max_us ago, or a pass does not
// read that terminal. The event then goes out: a stream leaves as a few large
// events and sends instead of one per pass (a fast reader takes a few hundred
// bytes a pass), each at most keep_max_us later than it was read. Anything
// else the bridge sends, of any session, sends it first, and the loop's wait
// ends in time for the last of them.
constexpr size_t keep_bytes = output_gather_size;
constexpr int64_t keep_max_us = 2000;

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

// Sends what the pass has gathered and ends gathering, once the queue can
// take its event: until then it stays gathered, and every room asked of the
// sink covers it.
void end_gathering(bridge_conn& conn) {
  if (!bridge_has_room(conn, output_gather_room(conn.gather))) return;
  output_gather_end(conn.events);
}

// Paces a terminal that has given `taken` bytes this pass, read at `now`
// (monotonic_us; see trickle_passes).
void pace_terminal(session_table& table, pty_session& s, uint32_t slot, size_t taken,
                   int64_t now) {
  auto start_over = [&] {
    s.trickle_passes = 0;
    s.trickle_bytes = 0;
    s.trickle_from_us = now;
    s.trickle_rested = 0;
  };
  if (now - s.trickle_us > trickle_rest_max_us + trickle_gap_us) start_over();
  s.trickle_us = now;
  if (s.trickle_rested) {
    s.trickle_rested = 0;
    s.trickle_from_us = now;
    return;
  }
  s.trickle_bytes += taken;
  if (s.trickle_passes < trickle_passes) {
    if (taken >= trickle_full_read) {
      start_over();
      return;
    }
    if (++s.trickle_passes < trickle_passes) return;
  }
  if (taken >= trickle_backlog) return;
  const uint64_t span = static_cast<uint64_t>(std::max<int64_t>(1, now - s.trickle_from_us));
  const uint64_t bytes = std::max<uint64_t>(1, s.trickle_bytes);
  if (bytes > trickle_rate_max * span) {
    start_over();
    return;
  }
  const int64_t rest = static_cast<int64_t>(std::min<uint64_t>(
      trickle_rest_max_us, std::max<uint64_t>(trickle_rest_min_us, trickle_backlog * span / bytes)));
  s.trickle_bytes = 0;
  s.trickle_rested = 1;
  loop_rest_terminal(table.loop, slot, now + rest);
}

// The reads of one ready terminal in a pass, gathered into one output event
// (pass_read_max). False when the queue had no room for a read.
bool read_terminal(bridge_conn& conn, session_table& table, pty_session& s, uint32_t slot) {
  size_t taken = 0;
  bool room = true;
  output_gather_begin(conn.events, conn.gather);
  for (;;) {
    if (!sink_has_room(conn.events, gathered_read_queue_room)) {
      room = false;
      break;
    }
    // Only as much as pending can take: the rest waits in the terminal.
    const size_t asked = step_read_room(s);
    std::ptrdiff_t n = pty_read(s.pty, conn.pty_read_buf, asked);
    if (n < 0 && !s.hung_up) {
      s.hung_up = 1;
      session_watch(table, s);
    }
    if (n <= 0) break;
    if (s.hung_up) {
      s.hung_up = 0;
      session_watch(table, s);
    }
    step_take_output(conn, s, std::span<const uint8_t>(conn.pty_read_buf, static_cast<size_t>(n)));
    taken += static_cast<size_t>(n);
    // The marker line may have ended a one-shot session.
    if (!s.in_use || s.shell_ended || taken >= pass_read_max) break;
    // A read that found less than it asked for emptied the terminal: what
    // came since is seldom worth the question.
    if (static_cast<size_t>(n) < asked) break;
    if (pty_output_available(s.pty) < read_again_bytes) break;
  }
  output_gather& gather = conn.gather;
  // Nothing read, or the session has gone: what is gathered (another
  // terminal's output that was kept) stays as it was.
  if (!s.in_use || taken == 0) {
    if (!gather.kept) end_gathering(conn);
    return room;
  }
  // One reading of the clock serves the pass's reads: eviction orders by
  // the millisecond, pacing and keeping by the microsecond of the same clock.
  const int64_t now_us = monotonic_us();
  s.last_activity_ms = now_us / 1000;
  if (gather.fresh) {
    gather.fresh = false;
    gather.since_us = now_us;
  }
  gather.kept = gather.bytes > 0 && room && !s.shell_ended && gather.bytes < keep_bytes &&
                now_us - gather.since_us < keep_max_us;
  pace_terminal(table, s, slot, taken, now_us);
  if (!gather.kept) end_gathering(conn);
  return room;
}

// Ends the pass's gathering: output a terminal's reads keep is held for the
// next pass, which must then come in time; anything else leaves now.
void settle_gathered(bridge_conn& conn) {
  output_gather& gather = conn.gather;
  if (conn.events.gather != &gather) return;
  if (gather.kept && gather.bytes > 0) {
    gather.kept = false;
    loop_wake_by_us(conn.sessions->loop, gather.since_us + keep_max_us);
    return;
  }
  end_gathering(conn);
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
  settle_gathered(conn);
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
  // The slots with work or news, from `start` round to it, in slot order.
  for (uint32_t part = 0; part < 2; ++part) {
    const uint32_t from = part == 0 ? start : 0;
    const uint32_t end = part == 0 ? cap : start;
    for (uint32_t i = sessions_next_work(table, from, end); i < end;
         i = sessions_next_work(table, i + 1, end)) {
      pty_session& s = table.slots[i];
      // An ended shell's terminal is drained by the reap phase.
      if (!s.in_use || s.shell_ended) continue;
      // Writing input sends nothing: it goes on whatever the queue holds.
      session_drain_input(s);
      session_watch(table, s);
      if (!reading) continue;
      // Only what the wait found ready (or what it cannot watch, such as a
      // hung-up terminal where only changes can wake it) is read.
      if (!loop_output_due(table.loop, i)) continue;
      // No room for what a read may send: the output waits in the terminal
      // (the command writing it blocks, as on a slow terminal), and the next
      // pass starts here.
      if (!read_terminal(conn, table, s, i)) {
        table.read_cursor = i;
        reading = false;
      }
    }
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
