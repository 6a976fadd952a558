#include "platform/posix/child.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// True when `entry` is a variable that one of `added` replaces.
bool replaced(const char* entry, std::span<const char* const> added) {
  for (const char* a : added) {
    if (a == nullptr) continue;
    const char* eq = std::strchr(a, '=');
    const size_t name = eq != nullptr ? static_cast<size_t>(eq - a) + 1 : std::strlen(a);
    if (std::strncmp(entry, a, name) == 0) return true;
  }
  return false;
}

}  // namespace

char** child_environment(std::span<const char* const> added) {
  size_t count = 0;
  size_t bytes = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (replaced(*e, added)) continue;
    ++count;
    bytes += std::strlen(*e) + 1;
  }
  for (const char* a : added) {
    if (a == nullptr) continue;
    ++count;
    bytes += std::strlen(a) + 1;
  }
  // The entries and the closing null, then the texts.
  const size_t table = (count + 1) * sizeof(char*);
  auto** env = static_cast<char**>(std::malloc(table + bytes));
  if (env == nullptr) return nullptr;
  char* text = reinterpret_cast<char*>(env) + table;
  size_t n = 0;
  auto add = [&](const char* e) {
    const size_t size = std::strlen(e) + 1;
    std::memcpy(text, e, size);
    env[n++] = text;
    text += size;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!replaced(*e, added)) add(*e);
  for (const char* a : added)
    if (a != nullptr) add(a);
  env[n] = nullptr;
  return env;
}

namespace {
// The core limit the bridge was started with; written once before any child.
rlimit started_core{};
bool core_kept = false;
}  // namespace

void child_keep_core_limit() {
  if (core_kept || getrlimit(RLIMIT_CORE, &started_core) != 0) return;
  core_kept = true;
  rlimit none = started_core;
  none.rlim_cur = 0;
  (void)setrlimit(RLIMIT_CORE, &none);
}

void child_restore_limits() {
  if (core_kept) (void)setrlimit(RLIMIT_CORE, &started_core);
}

void child_reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void child_close_inherited() {
#ifdef __linux__
  if (close_range(3, ~0U, 0) == 0) return;
#endif
  rlimit lim{};
  long top = 1024;  // the usual limit, for a system that will not tell
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    top = static_cast<long>(lim.rlim_cur);
  }
  for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
}
