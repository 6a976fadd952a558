#include "bridge/sessions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "bridge/conn.h"
#include "bridge/events.h"
#include "bridge/input_wait.h"
#include "bridge/steps.h"
#include "functions/router.h"
#include "platform/clock.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <errno.h>
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/epoll.h>
#endif

uint32_t max_sessions = 256;

namespace {

// Queue room the end of a session's step may take with its pending bytes.
constexpr size_t step_close_queue_room =
    event_output_queue_room(step_line_copy_size(session_pending_size)) + step_end_queue_room;
// When the bridge stops: how long after their grace time the shells it killed
// may take to end before it stops without them.
constexpr int stop_slack_ms = 1000;

// Session work produces events, and bridge_send refuses them until the
// handshake of this attempt is done: before that they would be lost.
bool sessions_ready(const bridge_conn& conn) {
  return conn.sessions && conn.sessions->slots && conn.handshake_done && !conn.ws.closed;
}

void free_input(pty_session& s) {
  s.input.bytes.reset();
  s.input.head = 0;
  s.input.len = 0;
}

void free_slot(pty_session& s) {
  s.in_use = 0;
  s.state = 0;
  s.hung_up = 0;
  s.shell_ended = 0;
  free_input(s);
}

// Sends what a running step of a session being ended still holds, its end
// notices and a step_done with `code`; the session is then idle.
void end_running_step(bridge_conn& conn, pty_session& s, int code) {
  if (s.pending_len > 0) {
    emit_output(conn, s, std::span<const uint8_t>(s.pending, s.pending_len));
    s.pending_len = 0;
  }
  finish_output(conn, s);
  send_step_done(conn, s, true, code, false);
  s.one_shot = 0;
  step_end(s);
}

// Delivers the end of a shell collected earlier: what its terminal still
// holds, its step's end and its exit, once the queue has room for them.
void finish_ended_shell(bridge_conn& conn, pty_session& s) {
  if (!session_drain_terminal(conn, s)) return;
  // The marker line may have been among it, and a one-shot session closed.
  if (!s.in_use) return;
  if (!bridge_has_room(conn, step_close_queue_room)) return;
  if (s.state == 1) end_running_step(conn, s, s.end_code);
  send_exit(conn, s, s.end_code);
  pty_close(s.pty);
  free_slot(s);
}

// A reclaimable running step: its current wait for input has been reported
// and goes on (a careless command must not hold its slot for good).
bool reclaimable_wait(const pty_session& s) {
  return s.in_use && s.state == 1 && !s.shell_ended && s.wait_hits >= input_wait_hits_to_fire;
}

// The session session_evict_lru would reclaim, or nullptr.
pty_session* eviction_candidate(session_table& table) {
  pty_session* oldest = nullptr;
  for (uint32_t i = 0; i < table.capacity; ++i) {
    pty_session& s = table.slots[i];
    if (!s.in_use || s.state != 0 || s.shell_ended) continue;
    if (!oldest || s.last_activity_ms < oldest->last_activity_ms) oldest = &s;
  }
  if (oldest) return oldest;
  for (uint32_t i = 0; i < table.capacity; ++i) {
    pty_session& s = table.slots[i];
    if (!reclaimable_wait(s)) continue;
    if (!oldest || s.wait_since_ms < oldest->wait_since_ms) oldest = &s;
  }
  return oldest;
}

// The system's temporary folder and "quillmote" in it when that is this
// user's own; otherwise one warning and HOME (or "/").
void make_default_work_dir(std::span<char, session_work_dir_size> out) {
  const char* refused = files_private_temp_dir(out, "quillmote");
  if (refused == nullptr) return;
  const char* home = getenv("HOME");
  const char* fallback = home && *home && strlen(home) < out.size() ? home : "/";
  fprintf(stderr, "warn: %s is not a private directory of this user; sessions start in %s\n",
          refused, fallback);
  snprintf(out.data(), out.size(), "%s", fallback);
}

#ifdef _WIN32

size_t terminal_poll_fds(std::span<pollfd>, const session_table&) {
  return 0;  // a pseudo console's pipes cannot join a socket poll
}

#else

// A hung-up terminal is left out (its hang-up would end every wait at once);
// the read phase tries it on every pass instead.
size_t terminal_poll_fds(std::span<pollfd> out, const session_table& table) {
  size_t k = 0;
  for (uint32_t i = 0; i < table.live_end && k < out.size(); ++i) {
    const pty_session& s = table.slots[i];
    if (!s.in_use || s.hung_up || s.shell_ended || s.pty.master < 0) continue;
    short events = POLLIN;
    if (s.input.len > s.input.head) events |= POLLOUT;
    out[k++] = pollfd{s.pty.master, events, 0};
  }
  return k;
}

#endif

}  // namespace

session_table::session_table() = default;
session_table::~session_table() {
#ifndef _WIN32
  if (epoll_fd >= 0) close(epoll_fd);
#endif
}

#ifdef __linux__

namespace {

// Whether slot `s` is a terminal worth waiting on: every live one while its
// shell lives, also after a hang-up, since the shell may open it again.
bool watch_worthy(const pty_session& s) {
  return s.in_use && !s.shell_ended && s.pty.master >= 0;
}

// What the set waits for on a terminal: output, room for queued input, and
// after a hang-up only changes (edge-triggered), since the lasting hang-up
// would end every wait at once.
uint32_t watch_events(const pty_session& s) {
  uint32_t events = EPOLLIN;
  if (s.input.len > s.input.head) events |= EPOLLOUT;
  if (s.hung_up) events |= EPOLLET;
  return events;
}

}  // namespace

int sessions_epoll_prepare(const bridge_conn& conn) {
  if (!sessions_ready(conn)) return -1;
  session_table& table = *conn.sessions;
  if (table.epoll_fd < 0) {
    if (table.watched) return -1;  // it could not be kept before: poll from now on
    std::unique_ptr<terminal_watch[]> watched(new (std::nothrow) terminal_watch[table.capacity]);
    std::unique_ptr<uint8_t[]> readable(new (std::nothrow) uint8_t[table.capacity]());
    if (!watched || !readable) return -1;
    table.watched = std::move(watched);
    table.readable = std::move(readable);
    table.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (table.epoll_fd < 0) return -1;
  }
  // Stale entries out first: a terminal closed since the last pass has left
  // the set by itself, and its number may come back for another slot's
  // terminal, which is added only after every removal.
  for (uint32_t i = 0; i < table.capacity; ++i) {
    const pty_session& s = table.slots[i];
    terminal_watch& w = table.watched[i];
    if (w.fd < 0) continue;
    if (watch_worthy(s) && w.fd == s.pty.master && w.pid == static_cast<long>(s.pty.pid)) {
      const uint32_t events = watch_events(s);
      if (w.events == events) continue;
      epoll_event ev{};
      ev.events = events;
      ev.data.u32 = i;
      if (epoll_ctl(table.epoll_fd, EPOLL_CTL_MOD, w.fd, &ev) == 0) {
        w.events = events;
        continue;
      }
    }
    (void)epoll_ctl(table.epoll_fd, EPOLL_CTL_DEL, w.fd, nullptr);
    w = terminal_watch{};
  }
  for (uint32_t i = 0; i < table.live_end; ++i) {
    const pty_session& s = table.slots[i];
    terminal_watch& w = table.watched[i];
    if (w.fd >= 0 || !watch_worthy(s)) continue;
    epoll_event ev{};
    ev.events = watch_events(s);
    ev.data.u32 = i;
    if (epoll_ctl(table.epoll_fd, EPOLL_CTL_ADD, s.pty.master, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(table.epoll_fd, EPOLL_CTL_MOD, s.pty.master, &ev) != 0)) {
      // Without a complete set a terminal could go unread: back to polling all.
      close(table.epoll_fd);
      table.epoll_fd = -1;
      return -1;
    }
    w.fd = s.pty.master;
    w.pid = static_cast<long>(s.pty.pid);
    w.events = ev.events;
  }
  return table.epoll_fd;
}

void sessions_epoll_collect(const bridge_conn& conn, bool any) {
  session_table& table = *conn.sessions;
  if (table.epoll_fd < 0 || !table.readable) return;
  memset(table.readable.get(), 0, table.capacity);
  table.readiness_known = true;
  if (!any) return;
  // Ready terminals come in batches; the set hands them out in turn, so
  // enough batches for every slot see each of them at least once.
  constexpr uint32_t batch = 64;
  epoll_event ready[batch];
  for (uint32_t round = 0; round < (table.capacity + batch - 1) / batch; ++round) {
    int n = epoll_wait(table.epoll_fd, ready, static_cast<int>(batch), 0);
    if (n < 0 && errno == EINTR) n = epoll_wait(table.epoll_fd, ready, static_cast<int>(batch), 0);
    if (n < 0) {
      table.readiness_known = false;  // read them all this pass
      return;
    }
    for (int k = 0; k < n; ++k)
      if (ready[k].data.u32 < table.capacity) table.readable[ready[k].data.u32] = 1;
    if (static_cast<uint32_t>(n) < batch) return;
  }
}

#else

int sessions_epoll_prepare(const bridge_conn&) {
  return -1;
}
void sessions_epoll_collect(const bridge_conn&, bool) {}

#endif

int sessions_alloc(session_table& table, uint32_t capacity) {
  std::unique_ptr<pty_session[]> slots(new (std::nothrow) pty_session[capacity]());
  // The socket's entry and one per slot.
  std::unique_ptr<pollfd[]> set(new (std::nothrow) pollfd[capacity + 1]());
  if (!slots || !set) return -1;
  table.slots = std::move(slots);
  table.poll_set = std::move(set);
  table.capacity = capacity;
  return 0;
}

pty_session* session_find(bridge_conn& conn, std::string_view id) {
  if (!conn.sessions) return nullptr;
  session_table& table = *conn.sessions;
  for (uint32_t i = 0; i < table.capacity; ++i) {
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
  for (uint32_t i = 0; i < table.capacity; ++i) {
    if (table.slots[i].in_use) continue;
    if (table.live_end < i + 1) table.live_end = i + 1;
    return &table.slots[i];
  }
  return session_evict_lru(conn);
}

uint32_t sessions_live_end(session_table& table) {
  while (table.live_end > 0 && !table.slots[table.live_end - 1].in_use) --table.live_end;
  return table.live_end;
}

bool session_can_acquire(const bridge_conn& conn) {
  if (!conn.sessions) return false;
  session_table& table = *conn.sessions;
  for (uint32_t i = 0; i < table.capacity; ++i)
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
  // A step that waited for input ends as a step whose shell was killed.
  constexpr int killed = -9;
  if (oldest->state == 1) end_running_step(conn, *oldest, killed);
  send_exit(conn, *oldest, killed);
  pty_close(oldest->pty);
  free_slot(*oldest);
  return oldest;
}

int session_prepare(session_start& out, const char* work_dir) {
  if (uuid_new(out.id) != 0) return -1;
  return pty_spawn(out.pty, work_dir);
}

int session_open(pty_session& slot, const char* work_dir) {
  session_start start;
  if (session_prepare(start, work_dir) != 0) return -1;
  session_place(slot, start);
  return 0;
}

void session_place(pty_session& slot, const session_start& start) {
  slot.pty = start.pty;
  memcpy(slot.session_id, start.id, sizeof start.id);
  slot.in_use = 1;
  slot.state = 0;
  slot.pending_len = 0;
  slot.todo_id[0] = '\0';
  slot.todo_id_len = 0;
  slot.agent_settings_id[0] = '\0';
  slot.agent_settings_id_len = 0;
  slot.block_id[0] = '\0';
  slot.block_id_len = 0;
  slot.marker_len = 0;
  slot.deadline_ms = 0;
  slot.wait_hits = 0;
  slot.hung_up = 0;
  slot.shell_ended = 0;
  slot.prompt_tail = 0;
  free_input(slot);
  slot.last_activity_ms = monotonic_ms();
  slot.one_shot = 1;
}

void session_discard(pty_session& slot) {
  if (!slot.in_use) return;
  pty_close(slot.pty);
  free_slot(slot);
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
  s.wait_hits = 0;
  if (q.head == q.len) free_input(s);
}

void sessions_poll(bridge_conn& conn) {
  if (!sessions_ready(conn)) {
    // Closed shells send no events: they are collected (and killed when due)
    // while the channel cannot carry any too.
    (void)pty_reap_closed();
    return;
  }
  (void)sessions_live_end(*conn.sessions);
  sessions_reap(conn);
  steps_check_deadlines(conn);
  steps_check_waiting(conn);
  sessions_read_output(conn);
  router_poll(conn);
}

bool session_drain_terminal(bridge_conn& conn, pty_session& s) {
  while (s.in_use && s.drain_reads < session_drain_reads_max) {
    if (!bridge_has_room(conn, session_read_queue_room)) return false;
    // A read that finds nothing means nothing is held: the kernel has moved
    // whatever the terminal buffered into what it hands out before saying so.
    std::ptrdiff_t n = pty_read(s.pty, conn.pty_read_buf, step_read_room(s));
    if (n <= 0) return true;
    ++s.drain_reads;
    s.last_activity_ms = monotonic_ms();
    step_take_output(conn, s, std::span<const uint8_t>(conn.pty_read_buf, static_cast<size_t>(n)));
  }
  return true;
}

void sessions_reap(bridge_conn& conn) {
  session_table& table = *conn.sessions;
  // Closed shells first (their kills are due whether or not anything ended),
  // so that their ends do not make the check below look at every session.
  (void)pty_reap_closed();
  const bool collect = process_child_may_have_ended();
  if (!collect && table.ends_pending == 0) return;
  table.ends_pending = 0;
  for (uint32_t i = 0; i < table.live_end; ++i) {
    pty_session& s = table.slots[i];
    if (!s.in_use) continue;
    if (!s.shell_ended) {
      if (!collect || !s.pty.alive) continue;
      // Its end sends events: the shell is collected only once they fit.
      if (!bridge_has_room(conn, session_read_queue_room)) continue;
      int code = 0;
      if (pty_try_reap(s.pty, code) != 1) continue;
      s.shell_ended = 1;
      s.end_code = code;
      s.drain_reads = 0;
    }
    // What the shell printed right before it ended (a compiler's last errors
    // before `exit 1`) is still in the terminal: deliver it first.
    finish_ended_shell(conn, s);
    if (s.in_use && s.shell_ended) ++table.ends_pending;
  }
}

size_t sessions_poll_fds(std::span<pollfd> out, const bridge_conn& conn) {
  if (!sessions_ready(conn)) return 0;
  return terminal_poll_fds(out, *conn.sessions);
}

void sessions_close_all(session_table& table) {
  for (uint32_t i = 0; table.slots && i < table.capacity; ++i) {
    pty_session& s = table.slots[i];
    if (!s.in_use) continue;
    step_drop(s);
    pty_close(s.pty);
    free_slot(s);
  }
  // The bridge is stopping and serves nothing more: all the hung-up shells
  // get their grace time together, and are collected before it goes.
  (void)pty_wait_closed(pty_close_grace_ms + stop_slack_ms);
}

void session_make_default_dir(std::span<char, session_work_dir_size> out) {
  make_default_work_dir(out);
}

const char* default_work_dir() {
  // Confined sessions start where they may write.
  if (confine_active()) return confine_dir(0);
  static char dir[session_work_dir_size];
  static bool made = false;
  if (!made) {
    make_default_work_dir(dir);
    made = true;
  }
  return dir;
}
