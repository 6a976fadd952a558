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

#include "bridge/steps.h"
#include "platform/pty.h"
#include "util/ids.h"

struct bridge_conn;
struct pollfd;

// The session-table size of this process (1 to 4096), set once by the
// supervisor before the table is allocated and read by the session engine.
extern uint32_t max_sessions;

// Room for a backend identifier (blockId, todoId, agentSettingsId) and its zero.
inline constexpr size_t session_ident_size = id_max_length + 1;
// Output held back while looking for the end marker: a full terminal read and
// the marker line it may have cut.
inline constexpr size_t session_pending_size = 4160;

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
  uint32_t state = 0;  // 0 idle, 1 running a step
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
  // The terminal has reported its hang-up: nothing more will come out of it,
  // so the loop stops waiting on it (it would wake every poll).
  uint32_t hung_up = 0;
};

// max_sessions slots, value-initialised, owned by the table, with the loop's
// poll set: one entry for the socket and one per slot.
// A terminal in the table's epoll set: its descriptor and its shell (a slot
// reused by a new shell may get the same descriptor number back).
struct terminal_watch {
  int fd = -1;
  long pid = 0;
};

struct session_table {
  std::unique_ptr<pty_session[]> slots;
  uint32_t capacity = 0;
  std::unique_ptr<pollfd[]> poll_set;
  // Linux: the live terminals in one epoll set, which the loop polls beside its
  // socket, so that a pass costs what the ready terminals cost, not all of them.
  int epoll_fd = -1;
  std::unique_ptr<terminal_watch[]> watched;  // per slot: what epoll_fd holds
  std::unique_ptr<uint8_t[]> readable;        // per slot: ready at the last wait
  bool readiness_known = false;               // readable holds for this pass
  session_table();
  ~session_table();
};

// Allocates `capacity` value-initialised slots and the poll set into `table`.
// Returns 0, or -1 with the table unchanged when the memory is not there.
[[nodiscard]] int sessions_alloc(session_table& table, uint32_t capacity);

// The live slot whose session id is exactly `id` (case-sensitive), or nullptr.
pty_session* session_find(bridge_conn& conn, std::string_view id);

// The first free slot; when all are in use, the one session_evict_lru frees;
// nullptr when every session runs a step.
pty_session* session_acquire(bridge_conn& conn);

// Kills the idle session with the oldest activity (the earlier slot on a tie),
// sends its exit with code -9 and frees the slot. Returns it, or nullptr when
// no session is idle.
pty_session* session_evict_lru(bridge_conn& conn);

// Starts a shell on a fresh terminal in `work_dir` (zero-terminated) and makes
// the free slot a new one-shot idle session with a fresh id. Returns 0, or -1
// with the slot untouched when no shell or no id could be made.
[[nodiscard]] int session_open(pty_session& slot, const char* work_dir);

// Undoes a session the failing message created: closes its terminal (the
// hang-up ends the shell, which a later reap phase collects) and frees the
// slot. No event.
void session_discard(pty_session& slot);

// The per-pass session work of the bridge loop, run once per pass after the
// socket has been handled: reap ended shells, end steps past their deadline,
// report steps waiting for input, then read each terminal once and stream its
// output; last, send the answer of a function call that finished on a thread
// of its own (router_poll). Until the encrypted
// channel can carry events (the handshake of a new attempt is still going)
// nothing is done: output and ends wait in the terminals instead of being lost.
void sessions_poll(bridge_conn& conn);

// First phase of sessions_poll: collects the shells of closed sessions (killing
// those past their grace time), then ended shells: delivers what they printed
// before ending, ends their steps and sends their exit.
void sessions_reap(bridge_conn& conn);

// Writes into `out` one read-readiness entry per live terminal worth waiting
// on and returns how many (at most out.size()); none while sessions_poll would
// not run. The loop polls them with its socket so that a pass starts as soon
// as a terminal has output.
size_t sessions_poll_fds(std::span<pollfd> out, const bridge_conn& conn);

// Linux: brings the table's epoll set up to date with the live terminals worth
// waiting on (creating it on first use) and returns its descriptor, which is
// readable while any of them is; -1 when there is none (elsewhere, or when the
// set cannot be kept), and then sessions_poll_fds is the way.
int sessions_epoll_prepare(const bridge_conn& conn);

// After the wait: notes which terminals are ready (`any`: the epoll descriptor
// was readable), so that this pass's read phase reads only those.
void sessions_epoll_collect(const bridge_conn& conn, bool any);

// Closes every live session's terminal when the bridge stops (no kill, no
// events) and waits for the shells to go, killing those that outlast their
// grace time; the slots stay allocated until their owner frees them.
void sessions_close_all(session_table& table);

inline constexpr size_t session_work_dir_size = 512;

// The default working directory of new sessions, computed on first use and
// kept for the life of the process (zero-terminated, static storage).
const char* default_work_dir();

// Computes the default directory into `out` as default_work_dir does the first
// time: TMPDIR (or /tmp) + "/quillmote", created owner-only, used only when it
// is this user's own directory that nobody else may write to; otherwise one
// "warn: " line and HOME (or "/").
void session_make_default_dir(std::span<char, session_work_dir_size> out);
