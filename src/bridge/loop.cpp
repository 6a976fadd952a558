#include "bridge/loop.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <new>

#include "platform/clock.h"

namespace {

// Where an entry of a terminal stands.
enum loop_entry_state : uint8_t {
  entry_none = 0,      // nothing to wait on
  entry_waited = 1,    // in the wait
  entry_unwaited = 2,  // cannot join the wait: looked at on every pass
  entry_parked = 3,    // taken out while terminals are not waited on
  entry_resting = 4,   // taken out for a moment (loop_rest_terminal)
};

constexpr uint8_t ready_output = 1;
constexpr uint8_t ready_end = 2;

// The wait's keys: the socket, then two per slot.
constexpr uint32_t socket_key = 0;
uint32_t output_key(uint32_t slot) {
  return 1 + 2 * slot;
}
uint32_t end_key(uint32_t slot) {
  return 2 + 2 * slot;
}

// Puts one entry in the wait and notes where it stands.
void join(bridge_loop& loop, uint8_t& state, uint32_t key, wait_handle handle, uint32_t events) {
  if (state == entry_unwaited) --loop.unwaited;
  if (state == entry_parked) --loop.parked;
  if (handle == wait_none) {
    state = entry_none;
    return;
  }
  const int r = wait_set_watch(loop.set, key, handle, events);
  state = r == 1 ? entry_waited : entry_unwaited;
  if (state == entry_unwaited) ++loop.unwaited;
}

// Takes one entry out of the wait.
void leave(bridge_loop& loop, uint8_t& state, uint32_t key) {
  // A resting entry is still in the set, asking for nothing.
  if (state == entry_waited || state == entry_resting) wait_set_forget(loop.set, key);
  if (state == entry_unwaited) --loop.unwaited;
  if (state == entry_parked) --loop.parked;
  state = entry_none;
}

uint32_t output_events(bool want_write, bool hung_up) {
  return wait_read | (want_write ? wait_write : 0) | (hung_up ? wait_changes : 0);
}

// Keeps the slot's place in `unwatched` in step with its entries: in it while
// one of them is in the loop but not in the wait.
void note_entries(bridge_loop& loop, uint32_t slot) {
  const loop_terminal& t = loop.terminals[slot];
  if (t.output_state != entry_waited || t.end_state != entry_waited)
    slot_bits_add(loop.unwatched, slot);
  else
    slot_bits_remove(loop.unwatched, slot);
}

// Puts back what was taken out while terminals were not waited on.
// Parked entries are among the unwatched ones: only those are looked at.
void unpark(bridge_loop& loop) {
  for (uint32_t w = 0; w < (loop.slots + 63) / 64 && loop.parked > 0; ++w) {
    for (uint64_t bits = loop.unwatched.words[w]; bits != 0 && loop.parked > 0; bits &= bits - 1) {
      const uint32_t i = 64 * w + static_cast<uint32_t>(std::countr_zero(bits));
      loop_terminal& t = loop.terminals[i];
      if (t.output_state == entry_parked)
        join(loop, t.output_state, output_key(i), t.output, t.output_events);
      if (t.end_state == entry_parked) join(loop, t.end_state, end_key(i), t.end, wait_read);
      note_entries(loop, i);
    }
  }
}

// Takes a terminal's entry that became ready out of the wait: terminals are
// not waited on now.
void park(bridge_loop& loop, uint8_t& state, uint32_t key) {
  if (state != entry_waited) return;
  wait_set_forget(loop.set, key);
  state = entry_parked;
  ++loop.parked;
}

// Puts back the resting terminals whose time has come; the others ask the
// wait to end by theirs. Entries no longer resting (their terminal was
// removed or rejoined) leave the list. With `due` (after a wait), a terminal
// whose rest has ended is instead due in the pass that wait begins, as if
// the wait had found it ready, and stays paused and listed: a pass that
// rests it again then changes nothing in the wait, and otherwise the next
// wait puts it back.
void wake_rested(bridge_loop& loop, bool due) {
  const int64_t now = monotonic_us();
  uint32_t kept = 0;
  loop.rest_wake_us = 0;
  for (uint32_t k = 0; k < loop.rest_count; ++k) {
    const uint32_t slot = loop.rest_list[k];
    loop_terminal& t = loop.terminals[slot];
    if (t.output_state == entry_resting && now < t.rest_until_us) {
      if (loop.rest_wake_us == 0 || t.rest_until_us < loop.rest_wake_us)
        loop.rest_wake_us = t.rest_until_us;
      loop.rest_list[kept++] = slot;
      continue;
    }
    if (t.output_state == entry_resting && due) {
      // Listed among what the wait found, so that the next wait clears it.
      if (!(t.ready & ready_output) && loop.found_count < 1 + 2 * loop.slots) {
        loop.found[loop.found_count++] = wait_ready{output_key(slot), wait_read, 0};
        t.ready |= ready_output;
        slot_bits_add(loop.ready_slots, slot);
      }
      loop.rest_list[kept++] = slot;
      continue;
    }
    t.rest_listed = 0;
    if (t.output_state == entry_resting) {
      join(loop, t.output_state, output_key(slot), t.output, t.output_events);
      note_entries(loop, slot);
    }
  }
  loop.rest_count = kept;
}

// The wait's time limit in milliseconds (-1: none).
int wait_limit(const bridge_loop& loop, bool terminals, int limit_ms) {
  int64_t limit = limit_ms;
  if (loop.wake_at != 0) {
    int64_t left = loop.wake_at - monotonic_ms();
    if (left < 0) left = 0;
    if (limit < 0 || left < limit) limit = left;
  }
  if (terminals && loop.unwaited > 0 && (limit < 0 || limit > loop_tick_ms)) limit = loop_tick_ms;
  return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

}  // namespace

int slot_bits_open(slot_bits& bits, uint32_t slots) {
  const uint32_t words = (slots + 63) / 64;
  std::unique_ptr<uint64_t[]> made(new (std::nothrow) uint64_t[words > 0 ? words : 1]());
  if (!made) return -1;
  bits.words = std::move(made);
  bits.slots = slots;
  return 0;
}

void slot_bits_clear(slot_bits& bits, uint32_t end) {
  if (end > bits.slots) end = bits.slots;
  for (uint32_t w = 0; w < (end + 63) / 64; ++w) bits.words[w] = 0;
}

uint32_t slot_bits_next(const slot_bits& bits, uint32_t from, uint32_t end) {
  if (end > bits.slots) end = bits.slots;
  while (from < end) {
    const uint32_t w = from / 64;
    const uint64_t found = bits.words[w] & (~uint64_t{0} << (from % 64));
    if (found != 0) {
      const uint32_t slot = 64 * w + static_cast<uint32_t>(std::countr_zero(found));
      return slot < end ? slot : end;
    }
    from = 64 * (w + 1);
  }
  return end;
}

int loop_open(bridge_loop& loop, uint32_t slots, wait_kind kind) {
  const uint32_t keys = 1 + 2 * slots;
  std::unique_ptr<loop_terminal[]> terminals(new (std::nothrow) loop_terminal[slots]());
  std::unique_ptr<wait_ready[]> found(new (std::nothrow) wait_ready[keys]);
  std::unique_ptr<uint32_t[]> rest_list(new (std::nothrow) uint32_t[slots > 0 ? slots : 1]);
  slot_bits ready_slots;
  slot_bits unwatched;
  wait_set set;
  if (!terminals || !found || !rest_list || slot_bits_open(ready_slots, slots) != 0 ||
      slot_bits_open(unwatched, slots) != 0 || wait_set_open(set, keys, kind) != 0)
    return -1;
  loop.set = std::move(set);
  loop.ready_slots = std::move(ready_slots);
  loop.unwatched = std::move(unwatched);
  loop.terminals = std::move(terminals);
  loop.found = std::move(found);
  loop.rest_list = std::move(rest_list);
  loop.rest_count = 0;
  loop.slots = slots;
  return 0;
}

void loop_watch_socket(bridge_loop& loop, wait_handle socket) {
  loop_forget_socket(loop);
  loop.socket = socket;
}

void loop_forget_socket(bridge_loop& loop) {
  if (loop.socket_waited) wait_set_forget(loop.set, socket_key);
  loop.socket = wait_none;
  loop.socket_waited = false;
  loop.socket_events = 0;
}

void loop_add_terminal(bridge_loop& loop, uint32_t slot, const pty_process& proc) {
  if (!loop.set || slot >= loop.slots) return;
  loop_remove_terminal(loop, slot);
  loop_terminal& t = loop.terminals[slot];
  t.output = pty_output_handle(proc);
  t.end = pty_end_handle(proc);
  t.output_events = output_events(false, false);
  t.ready = 0;
  join(loop, t.output_state, output_key(slot), t.output, t.output_events);
  // A shell whose end cannot be waited on is looked for on every pass.
  join(loop, t.end_state, end_key(slot), t.end, wait_read);
  if (t.end == wait_none) {
    t.end_state = entry_unwaited;
    ++loop.unwaited;
  }
  note_entries(loop, slot);
}

void loop_update_terminal(bridge_loop& loop, uint32_t slot, bool want_write, bool hung_up) {
  if (!loop.set || slot >= loop.slots) return;
  loop_terminal& t = loop.terminals[slot];
  const uint32_t events = output_events(want_write, hung_up);
  if (t.output == wait_none || t.output_events == events) return;
  t.output_events = events;
  // A parked or resting entry comes back with what it asks now.
  if (t.output_state != entry_parked && t.output_state != entry_resting)
    join(loop, t.output_state, output_key(slot), t.output, events);
  note_entries(loop, slot);
}

void loop_rest_terminal(bridge_loop& loop, uint32_t slot, int64_t until_us) {
  if (!loop.set || slot >= loop.slots) return;
  loop_terminal& t = loop.terminals[slot];
  // Still paused from a rest that ended this pass: it simply rests on.
  if (t.output_state != entry_waited && t.output_state != entry_resting) return;
  if (t.output_state == entry_waited) {
    // Paused, not forgotten: it rejoins with one change instead of a new entry.
    wait_set_pause(loop.set, output_key(slot));
    t.output_state = entry_resting;
  }
  t.ready &= static_cast<uint8_t>(~ready_output);
  t.rest_until_us = until_us;
  if (!t.rest_listed) {
    t.rest_listed = 1;
    loop.rest_list[loop.rest_count++] = slot;
  }
}

void loop_forget_end(bridge_loop& loop, uint32_t slot) {
  if (!loop.set || slot >= loop.slots) return;
  loop_terminal& t = loop.terminals[slot];
  leave(loop, t.end_state, end_key(slot));
  t.end = wait_none;
  t.ready &= static_cast<uint8_t>(~ready_end);
  note_entries(loop, slot);
}

void loop_remove_terminal(bridge_loop& loop, uint32_t slot) {
  if (!loop.set || slot >= loop.slots) return;
  loop_terminal& t = loop.terminals[slot];
  leave(loop, t.output_state, output_key(slot));
  leave(loop, t.end_state, end_key(slot));
  // Its place in the list of resting terminals, if any, goes with the next
  // wait; the slot stays listed until then so that it is never listed twice.
  const uint8_t listed = t.rest_listed;
  t = loop_terminal{};
  t.rest_listed = listed;
  // Out of the loop: the slot is free, or its ended shell is the reap
  // phase's to finish.
  slot_bits_remove(loop.unwatched, slot);
  slot_bits_remove(loop.ready_slots, slot);
}

void loop_wake_by(bridge_loop& loop, int64_t at_ms) {
  if (at_ms != 0 && (loop.wake_at == 0 || at_ms < loop.wake_at)) loop.wake_at = at_ms;
}

void loop_wake_by_us(bridge_loop& loop, int64_t at_us) {
  if (at_us != 0 && (loop.wake_at_us == 0 || at_us < loop.wake_at_us)) loop.wake_at_us = at_us;
}

int loop_wait(bridge_loop& loop, uint32_t socket_events, bool terminals, int limit_ms,
              uint32_t& socket_ready, uint32_t& socket_system, int& error) {
  socket_ready = 0;
  socket_system = 0;
  if (loop.socket != wait_none && (!loop.socket_waited || loop.socket_events != socket_events)) {
    loop.socket_waited = wait_set_watch(loop.set, socket_key, loop.socket, socket_events) == 1;
    loop.socket_events = socket_events;
    if (!loop.socket_waited) {
      error = socket_last_error();
      return -1;
    }
  }
  if (terminals && loop.parked > 0) unpark(loop);
  if (loop.rest_count > 0) wake_rested(loop, false);
  // What the last wait found no longer holds.
  for (uint32_t i = 0; i < loop.found_count; ++i) {
    const uint32_t key = loop.found[i].key;
    if (key == socket_key || (key - 1) / 2 >= loop.slots) continue;
    loop.terminals[(key - 1) / 2].ready = 0;
    slot_bits_remove(loop.ready_slots, (key - 1) / 2);
  }
  loop.found_count = 0;
  loop.any_end_ready = false;

  int64_t timeout_us = wait_limit(loop, terminals, limit_ms);
  if (timeout_us >= 0) timeout_us *= 1000;
  // A rest, or a time asked for to the microsecond, ends within the
  // millisecond: the wait ends with it.
  int64_t soonest_us = loop.rest_wake_us;
  if (loop.wake_at_us != 0 && (soonest_us == 0 || loop.wake_at_us < soonest_us))
    soonest_us = loop.wake_at_us;
  if (soonest_us != 0) {
    const int64_t left = std::max<int64_t>(0, soonest_us - monotonic_us());
    if (timeout_us < 0 || left < timeout_us) timeout_us = left;
  }
  loop.wake_at = 0;
  loop.wake_at_us = 0;
  const int n = wait_set_wait_us(loop.set, std::span(loop.found.get(), 1 + 2 * loop.slots),
                                 timeout_us, error);
  if (n < 0) return n;
  loop.found_count = static_cast<uint32_t>(n);
  loop.readiness_known = true;
  for (int i = 0; i < n; ++i) {
    const wait_ready& r = loop.found[i];
    if (r.key == socket_key) {
      socket_ready = r.events;
      socket_system = r.system;
      continue;
    }
    const uint32_t slot = (r.key - 1) / 2;
    if (slot >= loop.slots) continue;
    loop_terminal& t = loop.terminals[slot];
    const bool is_output = r.key == output_key(slot);
    if (!terminals) {
      park(loop, is_output ? t.output_state : t.end_state, r.key);
      note_entries(loop, slot);
      continue;
    }
    t.ready |= is_output ? ready_output : ready_end;
    slot_bits_add(loop.ready_slots, slot);
    if (!is_output) loop.any_end_ready = true;
  }
  // A rest that ended while the wait ran (most often what ended it) puts its
  // terminal back now, due in the pass this wait begins: it rested because
  // its program was writing, and waiting once more to find that out would
  // cost a pass of its own.
  if (terminals && loop.rest_count > 0) wake_rested(loop, true);
  return 0;
}

bool loop_output_due(const bridge_loop& loop, uint32_t slot) {
  if (!loop.readiness_known || slot >= loop.slots) return true;
  const loop_terminal& t = loop.terminals[slot];
  // A resting terminal is due only once its rest has ended (wake_rested).
  if (t.output_state == entry_resting) return (t.ready & ready_output) != 0;
  return (t.ready & ready_output) != 0 || t.output_state != entry_waited;
}

loop_end loop_end_seen(const bridge_loop& loop, uint32_t slot) {
  if (!loop.readiness_known || slot >= loop.slots) return loop_end::unknown;
  const loop_terminal& t = loop.terminals[slot];
  if (t.ready & ready_end) return loop_end::ended;
  return t.end_state == entry_waited ? loop_end::quiet : loop_end::unknown;
}
