// The table of terminal-session slots the bridge serves. It is allocated once
// per bridge run, before the first connection, and outlives every connection
// attempt, so shells keep running while the bridge reconnects.
#pragma once

#include <cstdint>
#include <memory>

struct bridge_conn;

// The session-table size of this process (1 to 4096), set once by the
// supervisor before the table is allocated and read by the session engine.
extern uint32_t max_sessions;

// One slot of the table. A slot holds no shell yet: the terminal sessions and
// their steps are still to be built on top of this record.
struct pty_session {
  uint32_t in_use = 0;  // 1 while the slot holds a live session
};

// max_sessions slots, zero-filled, owned by the table.
struct session_table {
  std::unique_ptr<pty_session[]> slots;
  uint32_t capacity = 0;
};

// Allocates `capacity` zero-filled slots into `table`. Returns 0, or -1 with
// the table unchanged when the memory is not there.
[[nodiscard]] int sessions_alloc(session_table& table, uint32_t capacity);

// The per-pass session work of the bridge loop, run once per pass after the
// socket has been handled. No session work exists yet, so a pass does nothing.
void sessions_poll(bridge_conn& conn);

// Closes every live session when the bridge stops; the slots stay allocated
// (their owner frees them).
void sessions_close_all(session_table& table);
