// One set of everything the program waits on at once, each entry under a key
// of the caller's: sockets, and on POSIX also terminals and the descriptors
// that tell a child process has ended. One wait covers them all, with the
// caller's time limit. Part of the platform layer: Linux keeps the set in the
// kernel (epoll), so a wait costs what the ready entries cost; other POSIX
// systems hand the whole set to poll each time; Windows waits on sockets
// alone (a pseudo console's pipes and a process cannot join a socket wait),
// and says so, leaving the caller to look at those on a bound of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/socket.h"

// What an entry is: a descriptor on POSIX (a socket is one), a socket on
// Windows.
using wait_handle = socket_handle;
inline constexpr wait_handle wait_none = socket_none;

// What an entry waits for (wait_read, wait_write, wait_changes) and what a
// wait reports (wait_read, wait_write, wait_hangup, wait_error).
inline constexpr uint32_t wait_read = 1;   // data, the end of a stream, a process that ended
inline constexpr uint32_t wait_write = 2;  // room to write
// Only a change of the entry wakes the wait, not its lasting state: for a
// terminal whose other side has gone, whose hang-up would otherwise end
// every wait at once. Only where the set is kept in the kernel.
inline constexpr uint32_t wait_changes = 4;
inline constexpr uint32_t wait_hangup = 8;  // the other side has gone (always reported)
inline constexpr uint32_t wait_error = 16;  // the entry failed (always reported)

// One entry found ready by a wait.
struct wait_ready {
  uint32_t key = 0;
  uint32_t events = 0;  // wait_read, wait_write, wait_hangup, wait_error
  uint32_t system = 0;  // the same as the system reported it, for messages
};

// Which form of the set to use: the best the system has, or the portable
// poll form even where the kernel keeps sets (so that tests can run both).
enum class wait_kind { best, portable };

struct wait_set_data;
struct wait_set_free {
  void operator()(wait_set_data* set) const;
};
// An open set; closed (and every entry dropped) when it goes.
using wait_set = std::unique_ptr<wait_set_data, wait_set_free>;

// Opens an empty set for keys 0 to `keys` - 1. Returns 0, or -1 (out stays
// empty) when the system or the memory cannot hold it.
[[nodiscard]] int wait_set_open(wait_set& out, uint32_t keys, wait_kind kind = wait_kind::best);

// Puts `handle` in the set under `key` to wait for `events`, or changes what
// the entry already under `key` waits for (its handle stays). Returns 1 when
// the set now waits on it; 0 when it cannot (Windows: anything but a socket,
// given as wait_none; the poll form: wait_changes), and the entry is then
// not in the set; -1 when the system refused (the entry is then not in the
// set either). The caller looks at an entry left out on a bound of its own.
[[nodiscard]] int wait_set_watch(wait_set& set, uint32_t key, wait_handle handle, uint32_t events);

// Takes the entry under `key` out of the set (nothing when there is none).
// Call it before the handle is closed.
void wait_set_forget(wait_set& set, uint32_t key);

// Keeps the entry under `key` in the set without its reporting anything (a
// hang-up at most once) until wait_set_watch asks for events again: where the
// kernel keeps the set, much cheaper than forgetting it and watching it
// again. Nothing when there is no entry under `key`.
void wait_set_pause(wait_set& set, uint32_t key);

// wait_set_wait when a signal cut the wait short: just wait again.
inline constexpr int wait_interrupted = -2;

// Waits up to `timeout_ms` (-1: until something is ready) for the entries.
// Returns how many were ready (at most out.size(), each key at most once;
// 0 when the time ran out first), wait_interrupted, or -1 with the system's
// error in `error`. An empty set just waits out the time.
[[nodiscard]] int wait_set_wait(wait_set& set, std::span<wait_ready> out, int timeout_ms,
                                int& error);
// The same with the time in microseconds, for waits shorter than a
// millisecond; where the system waits in whole milliseconds only, the time is
// rounded up to them.
[[nodiscard]] int wait_set_wait_us(wait_set& set, std::span<wait_ready> out, int64_t timeout_us,
                                   int& error);
