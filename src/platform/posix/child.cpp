#include "platform/posix/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#endif

#include <atomic>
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

#ifdef __linux__

namespace {

// The child's stack: it runs only a few system calls before its exec.
constexpr size_t spawn_stack_size = 64 * 1024;
// The status of a child that could not become the program.
constexpr int spawn_failed_status = 127;

// What the child is to do, and what it reports back through the memory it
// shares with the caller (the caller waits until it has exec'd or ended).
struct spawn_request {
  const char* terminal;
  const char* work_dir;
  const char* path;
  char* const* argv;
  char* const* env;
  int failed;      // set when a step failed
  int no_unshare;  // set when the kernel cannot give it a table of its own
};

// The child, on its own stack in the caller's memory: nothing but system
// calls (and the C library's thin wrappers of them), no heap, and no
// descriptor change until the table is its own (before that every open or
// close would be the caller's). Not instrumented by the sanitizers, whose
// bookkeeping belongs to the caller.
__attribute__((no_sanitize("address", "undefined"))) int spawn_child(void* arg) {
  auto* r = static_cast<spawn_request*>(arg);
  // A new table holding 0-2 only: for a range up to the top, the kernel
  // copies just the descriptors below it.
  if (close_range(3, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
    r->no_unshare = 1;
    _exit(spawn_failed_status);
  }
  if (setsid() < 0) {
    r->failed = 1;
    _exit(spawn_failed_status);
  }
  // Opened without O_NOCTTY by a session leader without one, the terminal
  // becomes its controlling terminal.
  const int fd = open(r->terminal, O_RDWR);
  if (fd < 0) {
    r->failed = 1;
    _exit(spawn_failed_status);
  }
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    if (fd != std_fd && dup2(fd, std_fd) < 0) {
      r->failed = 1;
      _exit(spawn_failed_status);
    }
  }
  if (fd > 2) close(fd);
  if (r->work_dir != nullptr && r->work_dir[0] != '\0' && chdir(r->work_dir) != 0) {
    r->failed = 1;
    _exit(spawn_failed_status);
  }
  child_reset_signals();
  execve(r->path, r->argv, r->env);
  r->failed = 1;
  _exit(spawn_failed_status);
}

// Set once a kernel has refused a table of the child's own: later calls do
// not try again.
std::atomic<bool> unshare_missing{false};

}  // namespace

int child_spawn_on_terminal(const char* terminal, const char* work_dir, const char* path,
                            char* const argv[], char* const env[]) {
  if (unshare_missing.load(std::memory_order_relaxed)) return -1;
  void* stack = mmap(nullptr, spawn_stack_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  spawn_request r{terminal, work_dir, path, argv, env, 0, 0};
  // Every signal stays blocked until the child has set them all to their
  // defaults: a handler of the caller's must never run in the child, in the
  // caller's memory.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The caller's memory and descriptor table, and the caller waits until the
  // child has exec'd or ended (as vfork does); its end is reported as any
  // child's (SIGCHLD). The stack grows down from its top.
  const int saved_errno = errno;
  int pid = clone(spawn_child, static_cast<char*>(stack) + spawn_stack_size,
                  CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &r);
  const int clone_errno = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved_errno;
  munmap(stack, spawn_stack_size);
  if (pid < 0) {
    // Flags this system does not take (an emulator's, say) stay refused.
    if (clone_errno == EINVAL) unshare_missing.store(true, std::memory_order_relaxed);
    return -1;
  }
  if (r.failed || r.no_unshare) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (r.no_unshare) unshare_missing.store(true, std::memory_order_relaxed);
    return -1;
  }
  return pid;
}

#else

int child_spawn_on_terminal(const char*, const char*, const char*, char* const[], char* const[]) {
  return -1;
}

#endif
