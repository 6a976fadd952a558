// Inside the wait set's implementations only: the entries a poll-style wait
// hands the system in one dense array (POSIX pollfd, Winsock WSAPOLLFD),
// with each key's place in it, so that adding, changing and removing an
// entry costs the same whatever the set holds.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "platform/wait.h"

template <typename Entry>
struct wait_array {
  uint32_t keys = 0;
  std::unique_ptr<Entry[]> entries;
  std::unique_ptr<uint32_t[]> key_at;  // the key of each entry
  std::unique_ptr<uint32_t[]> place;   // per key: its entry, or `keys` for none
  uint32_t count = 0;

  // Room for keys 0 to `n` - 1. Returns false when memory is short.
  bool open(uint32_t n) {
    const uint32_t room = n > 0 ? n : 1;
    entries.reset(new (std::nothrow) Entry[room]);
    key_at.reset(new (std::nothrow) uint32_t[room]);
    place.reset(new (std::nothrow) uint32_t[room]);
    if (!entries || !key_at || !place) return false;
    keys = n;
    for (uint32_t k = 0; k < n; ++k) place[k] = n;
    return true;
  }

  // The entry of `key`, made at the end when the key has none.
  Entry& at(uint32_t key) {
    if (place[key] == keys) {
      place[key] = count;
      key_at[count] = key;
      ++count;
    }
    return entries[place[key]];
  }

  // After a poll: the entries it found ready, into `out` (at most its size),
  // with `convert` turning the system's bits into the set's. Returns how many.
  template <typename Convert>
  size_t collect(std::span<wait_ready> out, Convert convert) const {
    size_t n = 0;
    for (uint32_t i = 0; i < count && n < out.size(); ++i) {
      const short revents = entries[i].revents;
      if (revents == 0) continue;
      out[n++] = wait_ready{key_at[i], convert(revents), static_cast<uint16_t>(revents)};
    }
    return n;
  }

  // Drops the entry of `key` (nothing when it has none); the last entry
  // takes its place.
  void remove(uint32_t key) {
    const uint32_t i = place[key];
    if (i == keys) return;
    const uint32_t last = count - 1;
    if (i != last) {
      entries[i] = entries[last];
      key_at[i] = key_at[last];
      place[key_at[i]] = i;
    }
    place[key] = keys;
    --count;
  }
};
