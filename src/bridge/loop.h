// What the bridge waits on, in one place: the backend's socket, every live
// terminal with the end of its shell, and the nearest time some work falls
// due (a step's deadline, an awaiting-input check, the identity frame, a
// closed shell's grace time). Sessions put their terminal in when they open
// and take it out when they close; work that falls due at a time says so
// with loop_wake_by during the pass. One wait per pass then covers it all,
// and an idle bridge sleeps until something happens.
//
// While the outbound queue has no room for what a terminal read may send,
// the terminals are not waited on: one that becomes ready then is taken out
// of the wait until the queue has room again, so that it neither wakes the
// loop nor is read.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pty.h"
#include "platform/wait.h"

// The longest the loop waits while something it serves cannot join the wait
// (every terminal on Windows, a shell's end where the kernel has no process
// descriptors, a hung-up terminal where the set is not kept in the kernel, a
// function call running on a thread of its own): the bound its terminals and
// shells had when the loop woke on a fixed tick.
inline constexpr int loop_tick_ms = 50;

// One bit per slot, 64 slots to a word: the sets of slots a pass has work
// for, walked in slot order at a cost that grows with the slots in them, not
// with the table.
struct slot_bits {
  std::unique_ptr<uint64_t[]> words;
  uint32_t slots = 0;
};

// Makes `bits` an empty set of `slots` slots. Returns 0, or -1 with `bits`
// unchanged when the memory is not there.
[[nodiscard]] int slot_bits_open(slot_bits& bits, uint32_t slots);
inline void slot_bits_add(slot_bits& bits, uint32_t slot) {
  if (slot < bits.slots) bits.words[slot / 64] |= uint64_t{1} << (slot % 64);
}
inline void slot_bits_remove(slot_bits& bits, uint32_t slot) {
  if (slot < bits.slots) bits.words[slot / 64] &= ~(uint64_t{1} << (slot % 64));
}
[[nodiscard]] inline bool slot_bits_has(const slot_bits& bits, uint32_t slot) {
  return slot < bits.slots && (bits.words[slot / 64] >> (slot % 64) & 1) != 0;
}
// Empties the words of the set that hold slots below `end` (every slot by
// default): whole words, so slots up to `end` rounded up to 64 go too.
void slot_bits_clear(slot_bits& bits, uint32_t end = UINT32_MAX);
// The first slot of the set at or after `from` and below `end`; `end` when
// there is none.
[[nodiscard]] uint32_t slot_bits_next(const slot_bits& bits, uint32_t from, uint32_t end);

// One slot's terminal as the loop holds it.
struct loop_terminal {
  wait_handle output = wait_none;  // the terminal (pty_output_handle)
  wait_handle end = wait_none;     // the shell's end (pty_end_handle)
  uint32_t output_events = 0;      // what the wait asks of the terminal
  uint8_t output_state = 0;        // loop_entry_state
  uint8_t end_state = 0;
  uint8_t ready = 0;  // what the last wait found: loop_ready_output, loop_ready_end
  uint8_t rest_listed = 0;  // the slot is in the loop's list of resting terminals
  int64_t rest_until_us = 0;  // a resting terminal rejoins the wait then (monotonic_us)
};

struct bridge_loop {
  wait_set set;
  uint32_t slots = 0;
  std::unique_ptr<loop_terminal[]> terminals;
  std::unique_ptr<wait_ready[]> found;  // one wait's results
  uint32_t found_count = 0;
  // Entries that cannot join the wait (the wait is then bounded by
  // loop_tick_ms), and entries taken out while terminals are not waited on.
  uint32_t unwaited = 0;
  uint32_t parked = 0;
  // Slots whose terminal rests out of the wait for a moment (loop_rest_terminal).
  std::unique_ptr<uint32_t[]> rest_list;
  uint32_t rest_count = 0;
  int64_t rest_wake_us = 0;  // the earliest end of a rest still to come; 0 none
  // Slots the last wait found something ready for (their `ready`).
  slot_bits ready_slots;
  // Slots whose terminal or shell's end is in the loop but not in the wait
  // (cannot join it, or parked): looked at on every pass, as
  // loop_output_due and loop_end_seen say.
  slot_bits unwatched;
  bool readiness_known = false;  // a wait has run: `ready` says what is ready
  bool any_end_ready = false;    // some shell's end was found by the last wait
  wait_handle socket = wait_none;
  uint32_t socket_events = 0;  // what the wait asks of the socket
  bool socket_waited = false;  // the socket is in the set with socket_events
  int64_t wake_at = 0;         // the nearest time asked for this pass; 0 none
  int64_t wake_at_us = 0;      // the same to the microsecond (loop_wake_by_us)

  bridge_loop() = default;
  bridge_loop(const bridge_loop&) = delete;
  bridge_loop& operator=(const bridge_loop&) = delete;
};

// Opens the loop for a table of `slots` sessions. Returns 0, or -1 when the
// system or the memory cannot hold its wait.
[[nodiscard]] int loop_open(bridge_loop& loop, uint32_t slots, wait_kind kind = wait_kind::best);

// Puts the connection's socket in the wait (one connection at a time) and
// takes it out again, before it is closed.
void loop_watch_socket(bridge_loop& loop, wait_handle socket);
void loop_forget_socket(bridge_loop& loop);

// Puts slot `slot`'s terminal and its shell's end in the wait, waiting for
// output and for the end. One the set cannot hold is looked at on every pass
// instead (and bounds the wait by loop_tick_ms).
void loop_add_terminal(bridge_loop& loop, uint32_t slot, const pty_process& proc);

// What the wait asks of slot `slot`'s terminal now: output always, room for
// input while input is queued, and once it has hung up only changes (its
// lasting hang-up would end every wait at once). Costs nothing when it
// asked for that already.
void loop_update_terminal(bridge_loop& loop, uint32_t slot, bool want_write, bool hung_up);

// Takes slot `slot`'s terminal out of the wait until monotonic time
// `until_us` (monotonic_us, a fraction of a millisecond away), when it
// rejoins it (and the loop's wait ends for that): a program
// that writes its output a few bytes at a time then has it read in fuller
// pieces instead of a wait and a read per few bytes, each byte still read
// and in order. Its output is not due meanwhile (loop_output_due); the wait
// that the rest's end ends makes it due, still out of the wait, so that
// resting it again in that pass changes nothing in the wait, and the next
// wait puts it back otherwise. Nothing for a terminal that is neither in the
// wait nor resting.
void loop_rest_terminal(bridge_loop& loop, uint32_t slot, int64_t until_us);

// Stops waiting for slot `slot`'s shell to end (it has been collected).
void loop_forget_end(bridge_loop& loop, uint32_t slot);

// Takes slot `slot`'s terminal and end out of the wait; before they close.
void loop_remove_terminal(bridge_loop& loop, uint32_t slot);

// Asks for the next wait to end by monotonic time `at_ms` (0: nothing). The
// earliest time asked for during a pass bounds the wait that follows it.
void loop_wake_by(bridge_loop& loop, int64_t at_ms);
// The same for a time a fraction of a millisecond away, in monotonic_us.
void loop_wake_by_us(bridge_loop& loop, int64_t at_us);

// The wait of one pass, up to the earliest time asked for (or `limit_ms`
// when that is sooner, -1 for none), for the socket to have what
// `socket_events` asks (wait_read, wait_write) and, with `terminals`, for
// terminals and shells' ends. Returns 0 with what the socket has in
// `socket_ready` (0 for nothing), wait_interrupted, or -1 with the system's
// error in `error`.
[[nodiscard]] int loop_wait(bridge_loop& loop, uint32_t socket_events, bool terminals, int limit_ms,
                            uint32_t& socket_ready, uint32_t& socket_system, int& error);

// The slots of word `word` (slots 64 * word to 64 * word + 63) the loop has
// news of or cannot tell about: found ready by the last wait, or not in the
// wait; every slot while no wait has run. A slot outside this set has
// loop_output_due false and loop_end_seen quiet.
[[nodiscard]] inline uint64_t loop_news_word(const bridge_loop& loop, uint32_t word) {
  if (!loop.readiness_known || word >= (loop.slots + 63) / 64) return ~uint64_t{0};
  return loop.ready_slots.words[word] | loop.unwatched.words[word];
}

// Whether slot `slot`'s terminal is worth a read this pass: the last wait
// found it ready, or the loop cannot tell (no wait has run, or the terminal
// is not in the wait), unless it rests (loop_rest_terminal) and its rest has
// not ended.
[[nodiscard]] bool loop_output_due(const bridge_loop& loop, uint32_t slot);

// Whether slot `slot`'s shell may have ended: the last wait found its end
// (`ended`), or the loop cannot tell (`unknown`: no wait has run, or its end
// is not in the wait), or neither.
enum class loop_end { quiet, ended, unknown };
[[nodiscard]] loop_end loop_end_seen(const bridge_loop& loop, uint32_t slot);
