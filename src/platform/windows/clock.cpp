// The clock on Windows: the tick count since start-up, and Sleep (which no
// signal interrupts).
#include "platform/clock.h"

#include <windows.h>

int64_t monotonic_ms() {
  return static_cast<int64_t>(GetTickCount64());
}

int64_t monotonic_us() {
  return static_cast<int64_t>(GetTickCount64()) * 1000;
}

void clock_sleep_ms(int ms) {
  if (ms <= 0) return;
  Sleep(static_cast<DWORD>(ms));
}
