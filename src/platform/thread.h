// Threads the program starts for work off the loop's thread (the tool probe
// and its workers): start one on a function, and wait for it to end. Part of
// the platform layer: POSIX threads, or threads of the Windows C runtime.
#pragma once

#include <cstdint>

// One started thread, until it is joined. The new thread reads `body` and
// `arg` from here: the record stays in place until thread_join.
struct thread_handle {
  uintptr_t id = 0;  // pthread_t or the thread's HANDLE
  void (*body)(void*) = nullptr;
  void* arg = nullptr;
  bool started = false;
};

// Starts a thread running `body(arg)`. Returns 0 with `t` started, or -1
// when no thread could be started (`t` not started).
[[nodiscard]] int thread_start(thread_handle& t, void (*body)(void*), void* arg);

// Waits for the thread to end and releases what it held; `t` is not started
// afterwards. Nothing happens for a thread not started.
void thread_join(thread_handle& t);
