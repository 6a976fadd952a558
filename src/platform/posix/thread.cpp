// Threads on POSIX: pthread_create and pthread_join.
#include "platform/thread.h"

#include <pthread.h>

namespace {

void* thread_entry(void* p) {
  const thread_handle& t = *static_cast<const thread_handle*>(p);
  t.body(t.arg);
  return nullptr;
}

}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a pthread_t fits the handle");

int thread_start(thread_handle& t, void (*body)(void*), void* arg) {
  t = thread_handle{};
  t.body = body;
  t.arg = arg;
  pthread_t id{};
  if (pthread_create(&id, nullptr, thread_entry, &t) != 0) return -1;
  t.id = static_cast<uintptr_t>(id);
  t.started = true;
  return 0;
}

void thread_join(thread_handle& t) {
  if (!t.started) return;
  pthread_join(static_cast<pthread_t>(t.id), nullptr);
  t = thread_handle{};
}
