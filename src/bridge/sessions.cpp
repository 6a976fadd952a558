#include "bridge/sessions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <new>

#include "bridge/conn.h"
#include "bridge/events.h"
#include "platform/clock.h"
#include "platform/confine.h"
#include "platform/files.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

uint32_t max_sessions = 256;

namespace {

uint32_t slot_index(const session_table& table, const pty_session& s) {
  return static_cast<uint32_t>(&s - table.slots.get());
}

void free_input(pty_session& s) {
  s.input.bytes.reset();
  s.input.head = 0;
  s.input.len = 0;
}

// Makes the next slots of the table ready, up to session_slots_grow of them.
// Their memory has not been touched since it was allocated (a large table's
// pages are mapped fresh): only the slots made ready take memory.
void grow_slots(session_slots& slots, uint32_t capacity) {
  uint32_t& grown = slots.get_deleter().grown;
  const uint32_t to = capacity - grown < session_slots_grow ? capacity : grown + session_slots_grow;
  for (; grown < to; ++grown) new (&slots[grown]) pty_session();
}

// The session session_evict_lru would reclaim, or nullptr.
pty_session* eviction_candidate(session_table& table) {
  pty_session* oldest = nullptr;
  for (uint32_t i = 0; i < table.live_end; ++i) {
    pty_session& s = table.slots[i];
    if (!s.in_use || step_busy(s) || s.shell_ended) continue;
    if (!oldest || s.last_activity_ms < oldest->last_activity_ms) oldest = &s;
  }
  return oldest;
}

}  // namespace

bool sessions_ready(const bridge_conn& conn) {
  return conn.sessions && conn.sessions->slots && conn.handshake_done && !conn.ws.closed;
}

bool step_busy(const pty_session& s) {
  return s.state == session_state::running || s.late_marker != 0;
}

session_table::session_table() = default;
session_table::~session_table() = default;

void session_slots_free::operator()(pty_session* slots) const {
  for (uint32_t i = 0; i < grown; ++i) slots[i].~pty_session();
  free(slots);
}

int sessions_alloc(session_table& table, uint32_t capacity) {
  // Zeroed room the system maps untouched; its slots are made ready as
  // sessions need them.
  session_slots slots(
      static_cast<pty_session*>(calloc(capacity > 0 ? capacity : 1, sizeof(pty_session))));
  if (slots) grow_slots(slots, capacity);
  slot_bits work;
  // The loop is opened last: it is left as it was when it cannot be.
  if (!slots || slot_bits_open(work, capacity) != 0 || loop_open(table.loop, capacity) != 0)
    return -1;
  table.slots = std::move(slots);
  table.work = std::move(work);
  table.capacity = capacity;
  return 0;
}

pty_session* session_find(bridge_conn& conn, std::string_view id) {
  if (!conn.sessions) return nullptr;
  session_table& table = *conn.sessions;
  for (uint32_t i = 0; i < table.live_end; ++i) {
    pty_session& s = table.slots[i];
    if (s.in_use &&
        std::string_view(s.session_id, strnlen(s.session_id, sizeof s.session_id)) == id)
      return &s;
  }
  return nullptr;
}

pty_session* session_acquire(bridge_conn& conn) {
  if (!conn.sessions) return nullptr;
  session_table& table = *conn.sessions;
  for (uint32_t i = 0; i < sessions_grown(table); ++i)
    if (!table.slots[i].in_use) return &table.slots[i];
  if (sessions_grown(table) < table.capacity) {
    const uint32_t first = sessions_grown(table);
    grow_slots(table.slots, table.capacity);
    return &table.slots[first];
  }
  return session_evict_lru(conn);
}

uint32_t sessions_next_work(const session_table& table, uint32_t from, uint32_t end) {
  if (end > table.work.slots) end = table.work.slots;
  while (from < end) {
    const uint32_t w = from / 64;
    const uint64_t found =
        (table.work.words[w] | loop_news_word(table.loop, w)) & (~uint64_t{0} << (from % 64));
    if (found != 0) {
      const uint32_t slot = 64 * w + static_cast<uint32_t>(std::countr_zero(found));
      return slot < end ? slot : end;
    }
    from = 64 * (w + 1);
  }
  return end;
}

void session_note_work(session_table& table, const pty_session& s) {
  slot_bits_add(table.work, slot_index(table, s));
}

void sessions_settle_work(session_table& table) {
  // A slot leaves the set when it is freed: none lies above live_end.
  const uint32_t end = table.live_end;
  for (uint32_t i = slot_bits_next(table.work, 0, end); i < end;
       i = slot_bits_next(table.work, i + 1, end)) {
    const pty_session& s = table.slots[i];
    if (s.in_use && (step_busy(s) || s.input.len > s.input.head || s.hung_up || s.shell_ended))
      continue;
    slot_bits_remove(table.work, i);
  }
}

uint32_t sessions_live_end(session_table& table) {
  while (table.live_end > 0 && !table.slots[table.live_end - 1].in_use) --table.live_end;
  return table.live_end;
}

bool session_can_acquire(const bridge_conn& conn) {
  if (!conn.sessions) return false;
  session_table& table = *conn.sessions;
  if (sessions_grown(table) < table.capacity) return true;
  for (uint32_t i = 0; i < sessions_grown(table); ++i)
    if (!table.slots[i].in_use) return true;
  return eviction_candidate(table) != nullptr;
}

pty_session* session_evict_lru(bridge_conn& conn) {
  if (!conn.sessions) return nullptr;
  pty_session* oldest = eviction_candidate(*conn.sessions);
  if (!oldest) return nullptr;
  fprintf(stderr, "LRU evict: killing %s (idle %lld ms)\n", oldest->session_id,
          static_cast<long long>(monotonic_ms() - oldest->last_activity_ms));
  pty_kill(oldest->pty);
  constexpr int killed = -9;
  send_exit(conn.events, *oldest, killed);
  session_free(*conn.sessions, *oldest);
  return oldest;
}

int session_prepare(session_start& out, const char* work_dir) {
  if (uuid_new(out.id) != 0) return -1;
  return pty_spawn(out.pty, work_dir);
}

int session_open(session_table& table, pty_session& slot, const char* work_dir) {
  session_start start;
  if (session_prepare(start, work_dir) != 0) return -1;
  session_place(table, slot, start);
  return 0;
}

void session_place(session_table& table, pty_session& slot, const session_start& start) {
  // Nothing of the slot's last session is left (ids, step, budgets, input).
  slot = pty_session{};
  slot.pty = start.pty;
  memcpy(slot.session_id, start.id, sizeof start.id);
  slot.in_use = 1;
  slot.one_shot = 1;
  slot.last_activity_ms = monotonic_ms();
  const uint32_t index = slot_index(table, slot);
  if (table.live_end <= index) table.live_end = index + 1;
  loop_add_terminal(table.loop, index, slot.pty);
  slot_bits_add(table.work, index);
}

void session_watch(session_table& table, const pty_session& s) {
  const uint32_t index = slot_index(table, s);
  loop_update_terminal(table.loop, index, s.input.len > s.input.head, s.hung_up != 0);
  // Whatever changed may be work for the next pass (input queued, a step
  // started): the pass that finds none takes the slot out again.
  slot_bits_add(table.work, index);
}

void session_free(session_table& table, pty_session& s) {
  if (!s.in_use) return;
  // Out of the wait before its descriptors close (their numbers come back).
  loop_remove_terminal(table.loop, slot_index(table, s));
  slot_bits_remove(table.work, slot_index(table, s));
  pty_close(s.pty);
  s.in_use = 0;
  s.one_shot = 0;
  s.state = session_state::idle;
  s.hung_up = 0;
  s.shell_ended = 0;
  s.late_marker = 0;
  free_input(s);
}

session_input_result session_write_input(pty_session& s, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return session_input_result::accepted;
  session_input& q = s.input;
  const size_t queued = q.len - q.head;
  // All or nothing: refused before a byte is written, so no wrapper or input
  // is ever left half-written.
  if (bytes.size() > session_input_limit - queued) return session_input_result::queue_full;
  size_t taken = 0;
  if (queued == 0) {
    // Nothing waits before these bytes: the terminal mostly takes them all.
    std::ptrdiff_t n = pty_write_some(s.pty, bytes.data(), bytes.size());
    if (n < 0) return session_input_result::terminal_gone;
    taken = static_cast<size_t>(n);
    if (taken > 0) {
      s.input_taken_ms = monotonic_ms();
      s.input_stuck = 0;
    }
    if (taken == bytes.size()) return session_input_result::accepted;
  } else if (!s.pty.alive) {
    return session_input_result::terminal_gone;
  }
  const size_t rest = bytes.size() - taken;
  if (!q.bytes) {
    q.bytes.reset(new (std::nothrow) uint8_t[session_input_limit]);
    // The terminal took the start: the rest must not be lost now.
    if (!q.bytes)
      return taken == 0 ? session_input_result::queue_full : session_input_result::terminal_gone;
    q.head = q.len = 0;
  }
  if (q.len + rest > session_input_limit) {
    memmove(q.bytes.get(), q.bytes.get() + q.head, q.len - q.head);
    q.len -= q.head;
    q.head = 0;
  }
  memcpy(q.bytes.get() + q.len, bytes.data() + taken, rest);
  q.len += static_cast<uint32_t>(rest);
  return session_input_result::accepted;
}

void session_flush_input(pty_session& s) {
  if (!s.in_use) return;
  if (s.input.len > s.input.head)
    fprintf(stderr, "RUN input dropped: %s had not read it (%u bytes)\n", s.session_id,
            s.input.len - s.input.head);
  free_input(s);
  (void)pty_flush_input(s.pty);
}

void session_drain_input(pty_session& s) {
  session_input& q = s.input;
  if (!s.in_use || q.len == q.head) return;
  std::ptrdiff_t n = pty_write_some(s.pty, q.bytes.get() + q.head, q.len - q.head);
  if (n < 0) {
    fprintf(stderr, "RUN input dropped: %s cannot take it (%u bytes)\n", s.session_id,
            q.len - q.head);
    free_input(s);
    return;
  }
  if (n == 0) return;
  q.head += static_cast<uint32_t>(n);
  // The program is taking in input: quiet time for the input-wait check.
  s.last_input_ms = monotonic_ms();
  s.input_taken_ms = s.last_input_ms;
  s.input_stuck = 0;
  s.wait_hits = 0;
  if (q.head == q.len) free_input(s);
}

bool sessions_wait_terminals(const bridge_conn& conn) {
  return sessions_ready(conn) && sink_has_room(conn.events, session_read_queue_room);
}

void session_make_default_dir(std::span<char, session_work_dir_size> out) {
  const char* refused = files_private_temp_dir(out, "quillmote");
  if (refused == nullptr) return;
  const char* home = getenv("HOME");
  const char* fallback = home && *home && strlen(home) < out.size() ? home : "/";
  fprintf(stderr, "warn: %s is not a private directory of this user; sessions start in %s\n",
          refused, fallback);
  snprintf(out.data(), out.size(), "%s", fallback);
}

const char* default_work_dir() {
  // Confined sessions start where they may write.
  if (confine_active()) return confine_dir(0);
  static char dir[session_work_dir_size];
  static bool made = false;
  if (!made) {
    session_make_default_dir(dir);
    made = true;
  }
  return dir;
}
