// The wait set on POSIX: an epoll set on Linux, a poll array elsewhere (and
// on Linux when asked for the portable form).
#include "platform/wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>

#include "platform/wait_array.h"

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/prctl.h>
#endif

struct wait_set_data {
  uint32_t keys = 0;
  std::unique_ptr<wait_handle[]> handle;  // per key; wait_none when the key has none
  int epoll_fd = -1;                      // the kernel's set, or -1 for the poll form
  wait_array<pollfd> polled;              // the poll form's entries
#ifdef __linux__
  std::unique_ptr<epoll_event[]> ready;  // one wait's results, one per key at most
#endif

  ~wait_set_data() {
    if (epoll_fd >= 0) close(epoll_fd);
  }
};

void wait_set_free::operator()(wait_set_data* set) const {
  delete set;
}

namespace {

short poll_events(uint32_t events) {
  return static_cast<short>(((events & wait_read) ? POLLIN : 0) |
                            ((events & wait_write) ? POLLOUT : 0));
}

uint32_t from_poll(short revents) {
  uint32_t e = 0;
  if (revents & POLLIN) e |= wait_read;
  if (revents & POLLOUT) e |= wait_write;
  if (revents & POLLHUP) e |= wait_hangup;
  if (revents & (POLLERR | POLLNVAL)) e |= wait_error;
  return e;
}

int poll_watch(wait_set_data& s, uint32_t key, wait_handle handle, uint32_t events) {
  // A lasting hang-up would end every poll at once, and poll has no way to
  // ask for changes only.
  if (events & wait_changes) {
    s.polled.remove(key);
    return 0;
  }
  s.polled.at(key) = pollfd{handle, poll_events(events), 0};
  return 1;
}

// A wait's time in microseconds (-1: none) as a timespec, or null for none.
const timespec* to_timespec(int64_t timeout_us, timespec& ts) {
  if (timeout_us < 0) return nullptr;
  ts.tv_sec = static_cast<time_t>(timeout_us / 1000000);
  ts.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
  return &ts;
}

int poll_wait(wait_set_data& s, std::span<wait_ready> out, int64_t timeout_us, int& error) {
  wait_array<pollfd>& a = s.polled;
  timespec ts{};
  const int r =
      ppoll(a.entries.get(), static_cast<nfds_t>(a.count), to_timespec(timeout_us, ts), nullptr);
  if (r < 0) {
    if (errno == EINTR) return wait_interrupted;
    error = errno;
    return -1;
  }
  return r == 0 ? 0 : static_cast<int>(a.collect(out, from_poll));
}

#ifdef __linux__

uint32_t epoll_bits(uint32_t events) {
  return ((events & wait_read) ? EPOLLIN : 0u) | ((events & wait_write) ? EPOLLOUT : 0u) |
         ((events & wait_changes) ? static_cast<uint32_t>(EPOLLET) : 0u);
}

uint32_t from_epoll(uint32_t bits) {
  uint32_t e = 0;
  if (bits & EPOLLIN) e |= wait_read;
  if (bits & EPOLLOUT) e |= wait_write;
  if (bits & EPOLLHUP) e |= wait_hangup;
  if (bits & EPOLLERR) e |= wait_error;
  return e;
}

int epoll_watch(wait_set_data& s, uint32_t key, wait_handle handle, uint32_t events) {
  epoll_event ev{};
  ev.events = epoll_bits(events);
  ev.data.u32 = key;
  if (s.handle[key] != wait_none)
    return epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, handle, &ev) == 0 ? 1 : -1;
  return epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, handle, &ev) == 0 ? 1 : -1;
}

// Whether the kernel has epoll_pwait2, which takes its time in nanoseconds;
// found out at the first wait that needs it.
bool epoll_fine_missing = false;

// epoll_wait with the time in microseconds: epoll_pwait2 for a wait shorter
// than a millisecond (or not a whole number of them), epoll_wait otherwise
// and where the kernel lacks epoll_pwait2 (the time rounded up).
int epoll_wait_us(int fd, epoll_event* events, int room, int64_t timeout_us) {
#ifdef SYS_epoll_pwait2
  if (timeout_us >= 0 && timeout_us % 1000 != 0 && !epoll_fine_missing) {
    // Waits this short stand for a few kilobytes of a terminal's output: the
    // kernel's default slack of 50 microseconds would stretch them by half.
    static thread_local bool slack_set = false;
    if (!slack_set) {
      (void)prctl(PR_SET_TIMERSLACK, 5000UL, 0UL, 0UL, 0UL);
      slack_set = true;
    }
    timespec ts{};
    const long r =
        syscall(SYS_epoll_pwait2, fd, events, room, to_timespec(timeout_us, ts), nullptr, 0);
    if (r >= 0 || errno != ENOSYS) return static_cast<int>(r);
    epoll_fine_missing = true;
  }
#endif
  const int64_t ms = timeout_us < 0 ? -1 : (timeout_us + 999) / 1000;
  return epoll_wait(fd, events, room, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

int epoll_wait_set(wait_set_data& s, std::span<wait_ready> out, int64_t timeout_us, int& error) {
  const int room = static_cast<int>(std::min<size_t>(out.size(), s.keys));
  const int r = epoll_wait_us(s.epoll_fd, s.ready.get(), room > 0 ? room : 1, timeout_us);
  if (r < 0) {
    if (errno == EINTR) return wait_interrupted;
    error = errno;
    return -1;
  }
  int n = 0;
  for (int i = 0; i < r && static_cast<size_t>(n) < out.size(); ++i) {
    const uint32_t key = s.ready[i].data.u32;
    if (key >= s.keys) continue;
    out[n++] = wait_ready{key, from_epoll(s.ready[i].events), s.ready[i].events};
  }
  return n;
}

#endif

}  // namespace

int wait_set_open(wait_set& out, uint32_t keys, wait_kind kind) {
  wait_set set(new (std::nothrow) wait_set_data);
  if (!set) return -1;
  set->keys = keys;
  set->handle.reset(new (std::nothrow) wait_handle[keys > 0 ? keys : 1]);
  if (!set->handle) return -1;
  for (uint32_t k = 0; k < keys; ++k) set->handle[k] = wait_none;
#ifdef __linux__
  if (kind == wait_kind::best) {
    set->ready.reset(new (std::nothrow) epoll_event[keys > 0 ? keys : 1]);
    if (!set->ready) return -1;
    set->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (set->epoll_fd < 0) return -1;
    out = std::move(set);
    return 0;
  }
#else
  (void)kind;
#endif
  if (!set->polled.open(keys)) return -1;
  out = std::move(set);
  return 0;
}

int wait_set_watch(wait_set& set, uint32_t key, wait_handle handle, uint32_t events) {
  wait_set_data& s = *set;
  if (key >= s.keys) return -1;
  if (s.handle[key] != wait_none) handle = s.handle[key];
  if (handle == wait_none) return 0;
  int r = -1;
#ifdef __linux__
  if (s.epoll_fd >= 0) r = epoll_watch(s, key, handle, events);
#endif
  if (s.epoll_fd < 0) r = poll_watch(s, key, handle, events);
  if (r == 1) {
    s.handle[key] = handle;
  } else if (s.handle[key] != wait_none) {
    // A change that failed: the entry is out, as the contract says.
    wait_set_forget(set, key);
  }
  return r;
}

void wait_set_forget(wait_set& set, uint32_t key) {
  wait_set_data& s = *set;
  if (key >= s.keys || s.handle[key] == wait_none) return;
#ifdef __linux__
  if (s.epoll_fd >= 0) (void)epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, s.handle[key], nullptr);
#endif
  if (s.epoll_fd < 0) s.polled.remove(key);
  s.handle[key] = wait_none;
}

void wait_set_pause(wait_set& set, uint32_t key) {
  wait_set_data& s = *set;
  if (key >= s.keys || s.handle[key] == wait_none) return;
#ifdef __linux__
  if (s.epoll_fd >= 0) {
    // Edge-triggered and asking for nothing: the registration stays, and
    // only a hang-up or an error, once, is still reported.
    epoll_event ev{};
    ev.events = EPOLLET;
    ev.data.u32 = key;
    if (epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, s.handle[key], &ev) != 0) wait_set_forget(set, key);
    return;
  }
#endif
  s.polled.remove(key);
}

int wait_set_wait(wait_set& set, std::span<wait_ready> out, int timeout_ms, int& error) {
  return wait_set_wait_us(set, out, timeout_ms < 0 ? -1 : int64_t{timeout_ms} * 1000, error);
}

int wait_set_wait_us(wait_set& set, std::span<wait_ready> out, int64_t timeout_us, int& error) {
  wait_set_data& s = *set;
#ifdef __linux__
  if (s.epoll_fd >= 0) return epoll_wait_set(s, out, timeout_us, error);
#endif
  return poll_wait(s, out, timeout_us, error);
}
