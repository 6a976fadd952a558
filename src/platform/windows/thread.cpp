// Threads on Windows: started through the C runtime (_beginthreadex), which
// sets up and frees its own per-thread state for them.
#include "platform/thread.h"

#include <process.h>
#include <windows.h>

namespace {

unsigned __stdcall thread_entry(void* p) {
  const thread_handle& t = *static_cast<const thread_handle*>(p);
  t.body(t.arg);
  return 0;
}

}  // namespace

int thread_start(thread_handle& t, void (*body)(void*), void* arg) {
  t = thread_handle{};
  t.body = body;
  t.arg = arg;
  uintptr_t h = _beginthreadex(nullptr, 0, thread_entry, &t, 0, nullptr);
  if (h == 0) return -1;
  t.id = h;
  t.started = true;
  return 0;
}

void thread_join(thread_handle& t) {
  if (!t.started) return;
  HANDLE h = reinterpret_cast<HANDLE>(t.id);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  t = thread_handle{};
}
