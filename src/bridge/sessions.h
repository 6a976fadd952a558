// The table of terminal-session slots the bridge serves. It is allocated once
// per bridge run, before the first connection, and outlives every connection
// attempt, so shells keep running while the bridge reconnects and later
// messages reach them by their ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "bridge/budget.h"
#include "bridge/events.h"
#include "bridge/loop.h"
#include "platform/pty.h"
#include "util/ids.h"

struct bridge_conn;

// The session-table size of this process (1 to 4096), set once by the
// supervisor before the table is allocated and read by the session engine.
extern uint32_t max_sessions;

// A slot's end-marker field, which steps.h fills: "__BRIDGE_STEP_", 32 hex
// digits, "__" (48 characters).
inline constexpr size_t step_marker_size = 64;
inline constexpr size_t step_marker_length = 48;
// Room for a backend identifier (blockId, todoId, agentSettingsId) and its zero.
inline constexpr size_t session_ident_size = id_max_length + 1;
// Output held back while looking for the end marker: a full terminal read and
// the marker line it may have cut.
inline constexpr size_t session_pending_size = 4160;

// Outbound queue room one read of a terminal may take: its bytes with the
// pending ones as output events (cut into at most this many chunks, where
// text that merely holds the marker splits them; each chunk rounds its Base64
// up by at most 4 bytes), and the end of the step the read may complete.
inline constexpr size_t session_read_chunks_max = session_pending_size / step_marker_length + 1;
inline constexpr size_t session_read_queue_room =
    base64_encoded_length(2 * session_pending_size +
                          session_read_chunks_max * step_line_copy_size(0)) +
    session_read_chunks_max * (4 + event_output_queue_room(0)) + step_end_queue_room;

// Input held for a terminal whose program is not reading it yet, beyond what
// the terminal itself holds. It takes any step's wrapper whole (a command
// fits in one message of 64 KiB of Base64) and a dozen inputs besides.
inline constexpr size_t session_input_limit = 65536;
// How long a program may take none of its queued input, with the queue full,
// before input that does not fit is refused: a program busy for a moment
// (starting up, finishing a line of work) gets everything typed ahead; one
// that does not read holds the others' inbound messages no longer than this.
inline constexpr int64_t session_input_stall_ms = 1000;

// Bytes waiting to be written to a terminal's input, in order; the buffer
// exists only while it holds some.
struct session_input {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t head = 0;  // first byte not yet written
  uint32_t len = 0;   // end of the queued bytes
};

// What a live session is doing: waiting for a run, or running one step.
// Four bytes, as the slot's field always was.
enum class session_state : uint32_t { idle = 0, running = 1 };

// One slot: a shell on a terminal, the ids the backend gave it and the state
// of the step it runs. Plain data; the table value-initialises every slot.
struct pty_session {
  uint32_t in_use = 0;                   // 1 while the slot holds a live session
  char session_id[uuid_text_size] = {};  // lower-case version-4 UUID
  pty_process pty{};
  uint32_t one_shot = 0;  // close the session as soon as its current step ends
  char todo_id[session_ident_size] = {};
  uint64_t todo_id_len = 0;  // 0: no todoId
  char agent_settings_id[session_ident_size] = {};
  uint64_t agent_settings_id_len = 0;
  session_state state = session_state::idle;
  char marker[step_marker_size] = {};
  uint64_t marker_len = 0;  // 0 when no step runs
  char block_id[session_ident_size] = {};
  uint64_t block_id_len = 0;  // 0 when no step runs
  int64_t deadline_ms = 0;    // monotonic time the step times out; 0 for none
  uint8_t pending[session_pending_size] = {};
  uint64_t pending_len = 0;
  int64_t last_activity_ms = 0;  // orders eviction
  int64_t wait_check_ms = 0;     // step start, then the last awaiting-input check
  uint32_t wait_hits = 0;        // consecutive positive awaiting-input checks
  int64_t last_input_ms = 0;     // last write to the terminal's input
  output_policy output{};
  // The terminal's last read reported its hang-up (no process holds it
  // open). A shell may open it again, so it stays watched, but only for
  // changes: waiting on its lasting hang-up would wake every poll.
  uint32_t hung_up = 0;
  // The shell has been collected but what its terminal still held, its step's
  // end and its exit are still on their way (end_code is its exit code).
  uint32_t shell_ended = 0;
  int32_t end_code = 0;
  // Reads of the terminal since the step passed its deadline, or since the
  // shell ended: what it already held is taken, up to a bound.
  uint32_t drain_reads = 0;
  // The step ended by its deadline but its command runs on: the marker (kept
  // in `marker`) is looked for in the idle output, and the session takes no
  // new step until its line has come.
  uint32_t late_marker = 0;
  // The step's output so far has visible text after its last line feed, as
  // a prompt has.
  uint32_t prompt_tail = 0;
  session_input input;  // input the terminal has not taken yet
  // Output pacing in the read phase: passes in a row (each soon after the
  // last) that found only a few bytes, the bytes read since trickle_from_us
  // (the first pass after the last rest, or the start of the row), whether
  // the terminal has rested since its last pass, and when it was last read
  // (monotonic_us).
  uint32_t trickle_passes = 0;
  uint32_t trickle_rested = 0;
  uint64_t trickle_bytes = 0;
  int64_t trickle_from_us = 0;
  int64_t trickle_us = 0;
  // When the terminal last took queued input (or input written at once).
  int64_t input_taken_ms = 0;
  // Input was refused because the program took none for the stall time:
  // further input that does not fit is refused at once, until it reads again.
  uint32_t input_stuck = 0;
};

// Slots are made ready for use this many at a time, as sessions open: a
// table of thousands costs memory only for the slots its sessions have used.
inline constexpr uint32_t session_slots_grow = 32;

// The storage of a table's slots: room for all of them from the start (so a
// slot's place never moves), of which the first `grown` are value-
// initialised slots; the rest is memory not yet touched.
struct session_slots_free {
  uint32_t grown = 0;
  void operator()(pty_session* slots) const;
};
using session_slots = std::unique_ptr<pty_session[], session_slots_free>;

// max_sessions slots owned by the table, made ready as they are first needed,
// and the loop that waits on their terminals (and on the connection's socket).
struct session_table {
  session_slots slots;
  uint32_t capacity = 0;
  // Shells collected whose end is still on its way, as of the last reap (it
  // may count some that have gone since, never fewer).
  uint32_t ends_pending = 0;
  // Every live slot lies below this: session_place raises it, and the
  // per-pass work and the look-ups by id look no further.
  uint32_t live_end = 0;
  // What the bridge waits on: each live session's terminal is in it from
  // session_place to session_free.
  bridge_loop loop;
  // Where the next read phase starts: after one that stopped for want of
  // queue room, at the first terminal it left unread, so none waits behind
  // the others for more than a pass.
  uint32_t read_cursor = 0;
  // Slots that may have work on a pass which their terminal does not make
  // known to the loop: a step runs (or a timed-out command's marker is
  // awaited), input is queued, the terminal has hung up, the shell has
  // ended. What may start such work adds its slot (session_place,
  // session_watch, session_note_work); sessions_settle_work takes out those
  // that have none left, session_free the slot it frees. With the loop's news of the terminals
  // these are the slots a pass walks: idle sessions cost it nothing.
  slot_bits work;
  session_table();
  ~session_table();
};

// Allocates room for `capacity` slots into `table`, the first
// session_slots_grow of them value-initialised, and opens its loop. Returns 0,
// or -1 with the table unchanged when the memory or the system's wait is not
// there.
[[nodiscard]] int sessions_alloc(session_table& table, uint32_t capacity);

// The live slot whose session id is exactly `id` (case-sensitive), or nullptr.
pty_session* session_find(bridge_conn& conn, std::string_view id);

// The slots made ready so far (the first ones of the table); the others are
// free, and session_acquire makes them ready in order as it needs them.
[[nodiscard]] inline uint32_t sessions_grown(const session_table& table) {
  return table.slots.get_deleter().grown;
}

// The first free slot (making the next slots ready when every one made so far
// is in use); when all are in use, the one session_evict_lru frees; nullptr
// when no session can be reclaimed.
pty_session* session_acquire(bridge_conn& conn);

// The first slot at or after `from` and below `end` that a pass may have
// work for: in the table's `work`, or one the loop has news of or cannot
// tell about (loop_news_word); `end` when there is none. Every live slot is
// one while no wait has run. The per-pass work walks these, in slot order.
[[nodiscard]] uint32_t sessions_next_work(const session_table& table, uint32_t from, uint32_t end);

// Adds the session's slot to the table's `work`.
void session_note_work(session_table& table, const pty_session& s);

// Takes out of the table's `work` the slots that have no work left there:
// free, or an idle session with no input queued on a terminal that has not
// hung up and a shell that has not ended.
void sessions_settle_work(session_table& table);

// Lowers the table's live_end past the free slots at its top and returns it:
// the per-pass work runs over the slots below it.
uint32_t sessions_live_end(session_table& table);

// True when session_acquire would return a slot; nothing is changed.
[[nodiscard]] bool session_can_acquire(const bridge_conn& conn);

// Reclaims a session: the idle one with the oldest activity (the earlier slot
// on a tie). A session whose step runs, also while it waits for input, or
// whose timed-out command runs on is never taken: the agent is driving it.
// Kills it, sends its exit with code -9 and frees the slot. Returns it, or
// nullptr when no session is idle.
pty_session* session_evict_lru(bridge_conn& conn);

// True while the session may not start a step: one runs, or one ended by its
// deadline whose command still runs (its marker line has not come yet).
bool step_busy(const pty_session& session);

// A new session's shell and id, made before a slot is given up for it.
struct session_start {
  pty_process pty{};
  char id[uuid_text_size] = {};
};

// Makes a fresh id and starts a shell on a fresh terminal in `work_dir`
// (zero-terminated). Returns 0, or -1 with nothing started.
[[nodiscard]] int session_prepare(session_start& out, const char* work_dir);

// Makes the free slot of `table` a new one-shot idle session of the prepared
// shell, which the slot owns from then on, and puts its terminal in the loop.
void session_place(session_table& table, pty_session& slot, const session_start& start);

// session_prepare, then session_place on the free slot. Returns 0, or -1 with
// the slot untouched.
[[nodiscard]] int session_open(session_table& table, pty_session& slot, const char* work_dir);

// What became of input given to a session.
enum class session_input_result { accepted, terminal_gone, queue_full };

// Writes `bytes` to the session's terminal as far as it takes them now and
// queues the rest, all or nothing, behind what is already queued; the rest
// leaves in order as the terminal accepts it (sessions_drain_input). Refused
// with nothing written when the terminal is gone, or when the queue cannot
// take the rest (the program is not reading its input). Empty input is
// accepted without a write.
[[nodiscard]] session_input_result session_write_input(pty_session& s,
                                                       std::span<const uint8_t> bytes);

// Discards the input the session's program has not read: what the bridge
// still queues for it and what sits in its terminal's input queue.
void session_flush_input(pty_session& s);

// Writes the session's queued input as far as its terminal takes it now,
// without waiting (the read phase does so for every session on each pass).
// Input a terminal that has gone cannot take is dropped with a "RUN " line.
void session_drain_input(pty_session& s);

// Tells the loop what to wait for on the session's terminal now: room for
// input while input is queued, only changes once it has hung up. Called after
// whatever may change either.
void session_watch(session_table& table, const pty_session& s);

// Ends a live session without any event: takes its terminal out of the loop,
// closes it (the hang-up ends the shell, which a later reap phase collects,
// killing it if it outlasts its grace time), forgets its queued input and
// frees the slot. The one way a slot is given up; a free slot is left alone.
void session_free(session_table& table, pty_session& slot);

// True while session work may send events: the table exists and the
// handshake of this attempt is done (bridge_send refuses events before, and
// they would be lost).
[[nodiscard]] bool sessions_ready(const bridge_conn& conn);

// Whether the loop's next wait covers the terminals and their shells' ends:
// only while the channel can carry what they lead to and the outbound queue
// has room for what a terminal read may send.
[[nodiscard]] bool sessions_wait_terminals(const bridge_conn& conn);

inline constexpr size_t session_work_dir_size = 512;

// The default working directory of new sessions: the first confined directory
// while the bridge confines its sessions; else computed on first use and
// kept for the life of the process (zero-terminated, static storage).
const char* default_work_dir();

// Computes the default directory into `out` as default_work_dir does the first
// time: TMPDIR (or /tmp) + "/quillmote", created owner-only, used only when it
// is this user's own directory that nobody else may write to; otherwise one
// "warn: " line and HOME (or "/").
void session_make_default_dir(std::span<char, session_work_dir_size> out);
