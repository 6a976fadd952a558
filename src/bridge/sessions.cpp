#include "bridge/sessions.h"

#include <new>

uint32_t max_sessions = 256;

int sessions_alloc(session_table& table, uint32_t capacity) {
  std::unique_ptr<pty_session[]> slots(new (std::nothrow) pty_session[capacity]());
  if (!slots) return -1;
  table.slots = std::move(slots);
  table.capacity = capacity;
  return 0;
}

void sessions_poll(bridge_conn&) {}

void sessions_close_all(session_table& table) {
  for (uint32_t i = 0; table.slots && i < table.capacity; ++i) table.slots[i].in_use = 0;
}
