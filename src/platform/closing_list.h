// The list of shells closed but not collected yet, which each system's
// terminal layer keeps for the whole process (only the loop's thread touches
// it); not for callers outside the layer.
#pragma once

#include <cstddef>
#include <cstdlib>

// Records on the C heap, in the order added. Value-initialise it.
template <typename T>
struct closing_list {
  // Room the list is first given; it doubles when full.
  static constexpr size_t first_room = 16;

  T* items = nullptr;
  size_t count = 0;
  size_t room = 0;

  // Adds `item` at the end. Returns false (the list unchanged) when memory
  // is short.
  bool add(const T& item) {
    if (count == room) {
      size_t grown_room = room == 0 ? first_room : 2 * room;
      void* grown = std::realloc(items, grown_room * sizeof(T));
      if (grown == nullptr) return false;
      items = static_cast<T*>(grown);
      room = grown_room;
    }
    items[count++] = item;
    return true;
  }
};
