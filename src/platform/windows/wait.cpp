// The wait set on Windows: the sockets in one WSAPoll array. A pseudo
// console's pipes and a process handle cannot join a socket wait, so the
// terminal layer gives none (wait_none) and the caller looks at its
// terminals on a bound of its own.
#include "platform/wait.h"

#include <climits>

#include <winsock2.h>

#include <new>

#include "platform/clock.h"
#include "platform/wait_array.h"

struct wait_set_data {
  uint32_t keys = 0;
  std::unique_ptr<wait_handle[]> handle;  // per key; wait_none when the key has none
  wait_array<WSAPOLLFD> polled;           // the sockets
};

void wait_set_free::operator()(wait_set_data* set) const {
  delete set;
}

namespace {

short poll_events(uint32_t events) {
  return static_cast<short>(((events & wait_read) ? POLLRDNORM | POLLRDBAND : 0) |
                            ((events & wait_write) ? POLLWRNORM : 0));
}

uint32_t from_poll(short revents) {
  uint32_t e = 0;
  if (revents & (POLLRDNORM | POLLRDBAND)) e |= wait_read;
  if (revents & POLLWRNORM) e |= wait_write;
  if (revents & POLLHUP) e |= wait_hangup;
  if (revents & (POLLERR | POLLNVAL)) e |= wait_error;
  return e;
}

}  // namespace

int wait_set_open(wait_set& out, uint32_t keys, wait_kind) {
  wait_set set(new (std::nothrow) wait_set_data);
  if (!set) return -1;
  set->keys = keys;
  set->handle.reset(new (std::nothrow) wait_handle[keys > 0 ? keys : 1]);
  if (!set->handle || !set->polled.open(keys)) return -1;
  for (uint32_t k = 0; k < keys; ++k) set->handle[k] = wait_none;
  out = std::move(set);
  return 0;
}

int wait_set_watch(wait_set& set, uint32_t key, wait_handle handle, uint32_t events) {
  wait_set_data& s = *set;
  if (key >= s.keys) return -1;
  if (s.handle[key] != wait_none) handle = s.handle[key];
  // Only sockets join, and WSAPoll cannot wait for changes alone.
  if (handle == wait_none || (events & wait_changes)) {
    wait_set_forget(set, key);
    return 0;
  }
  s.polled.at(key) = WSAPOLLFD{static_cast<SOCKET>(handle), poll_events(events), 0};
  s.handle[key] = handle;
  return 1;
}

void wait_set_forget(wait_set& set, uint32_t key) {
  wait_set_data& s = *set;
  if (key >= s.keys || s.handle[key] == wait_none) return;
  s.polled.remove(key);
  s.handle[key] = wait_none;
}

void wait_set_pause(wait_set& set, uint32_t key) {
  wait_set_data& s = *set;
  if (key >= s.keys || s.handle[key] == wait_none) return;
  // WSAPoll takes the whole array every time: leaving it out costs nothing.
  s.polled.remove(key);
}

int wait_set_wait_us(wait_set& set, std::span<wait_ready> out, int64_t timeout_us, int& error) {
  // WSAPoll waits in whole milliseconds.
  const int64_t ms = timeout_us < 0 ? -1 : (timeout_us + 999) / 1000;
  return wait_set_wait(set, out, ms > INT_MAX ? INT_MAX : static_cast<int>(ms), error);
}

int wait_set_wait(wait_set& set, std::span<wait_ready> out, int timeout_ms, int& error) {
  wait_array<WSAPOLLFD>& a = set->polled;
  if (a.count == 0) {
    // WSAPoll refuses an empty array: the time alone is waited out.
    if (timeout_ms > 0) clock_sleep_ms(timeout_ms);
    return 0;
  }
  const int r = WSAPoll(a.entries.get(), static_cast<ULONG>(a.count), timeout_ms);
  if (r == SOCKET_ERROR) {
    error = WSAGetLastError();
    return -1;
  }
  return r == 0 ? 0 : static_cast<int>(a.collect(out, from_poll));
}
