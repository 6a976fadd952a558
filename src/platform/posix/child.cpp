#include "platform/posix/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <cstdint>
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
  child_restore_limits();
  execve(r->path, r->argv, r->env);
  r->failed = 1;
  _exit(spawn_failed_status);
}

// Set once a kernel has refused a table of the child's own: later calls do
// not try again.
std::atomic<bool> unshare_missing{false};
// Set once a child has taken a table of its own and exec'd: from then on a
// start need not wait to learn whether the kernel can do it.
std::atomic<bool> unshare_works{false};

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
  unshare_works.store(true, std::memory_order_relaxed);
  return pid;
}

#if defined(SYS_close_range) && (defined(__x86_64__) || defined(__aarch64__))

namespace {

// A system call made directly, never through the C library, returning the
// result or minus the error. The child of a start that is not waited for runs
// beside the caller's thread, in its memory and with its thread-local data:
// the library's wrappers would write the caller's errno (and more) under it.
__attribute__((always_inline)) inline long raw_call(long nr, long a = 0, long b = 0, long c = 0,
                                                    long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

[[noreturn]] __attribute__((always_inline)) inline void raw_exit(int status) {
  for (;;) raw_call(SYS_exit_group, status);
}

// The kernel's own form of a signal action (not the C library's), and the
// number of signals and the size of a signal set it takes.
struct kernel_sigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};
constexpr long kernel_signals = 64;

// What a child that is not waited for is to do; it lives, with everything it
// points to, in the start area the child runs in.
struct start_request {
  const char* terminal;
  const char* work_dir;  // null: stay in the current directory
  const char* path;
  char* const* argv;
  char* const* env;
  int bad_dir_status;
  int failed_status;
  // The core limit the bridge was started with, for the shell to have back.
  bool restore_core;
  rlimit core;
};
// prlimit64 takes two 64-bit values, which rlimit is on these processors.
static_assert(sizeof(rlimit) == 2 * sizeof(uint64_t));

// The child of an unwaited start, on its own stack in the caller's memory:
// only direct system calls, so nothing of the caller's (errno, locks, the
// heap) is touched, and no descriptor change until the table is its own.
// Every signal is blocked from the clone on, so none of the caller's handlers
// can run here before the actions are back to their defaults.
__attribute__((no_sanitize("address", "undefined"))) int start_child(void* arg) {
  const auto* r = static_cast<const start_request*>(arg);
  if (raw_call(SYS_close_range, 3, ~0U, CLOSE_RANGE_UNSHARE) != 0) raw_exit(r->failed_status);
  if (raw_call(SYS_setsid) < 0) raw_exit(r->failed_status);
  // Opened without O_NOCTTY by a session leader without one, the terminal
  // becomes its controlling terminal.
  const long fd = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(r->terminal), O_RDWR);
  if (fd < 0) raw_exit(r->failed_status);
  for (long std_fd = 0; std_fd <= 2; ++std_fd) {
    if (fd != std_fd && raw_call(SYS_dup3, fd, std_fd, 0) < 0) raw_exit(r->failed_status);
  }
  if (fd > 2) raw_call(SYS_close, fd);
  if (r->work_dir != nullptr && raw_call(SYS_chdir, reinterpret_cast<long>(r->work_dir)) != 0)
    raw_exit(r->bad_dir_status);
  const kernel_sigaction default_action{};
  for (long sig = 1; sig <= kernel_signals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    raw_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0,
             sizeof default_action.mask);
  }
  if (r->restore_core)
    raw_call(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&r->core), 0);
  const uint64_t none = 0;
  raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  raw_call(SYS_execve, reinterpret_cast<long>(r->path), reinterpret_cast<long>(r->argv),
           reinterpret_cast<long>(r->env));
  raw_exit(r->failed_status);
}

// Children started without waiting that may still be running in one of these
// at once; a start that finds all taken waits for its child as before.
constexpr size_t start_areas = 16;

// Where one such child runs until its exec: its stack, its request and copies
// of everything the request points to. Made on first use and kept for the
// life of the process (a child may outlive the caller's exit), reused once
// its child has exec'd or ended.
struct start_area {
  // Nonzero while the child may use the area: the kernel writes 0 here when
  // the child execs or ends (CLONE_CHILD_CLEARTID).
  int child_word = 0;
  pid_t pid = 0;
  void* stack = nullptr;
  char* text = nullptr;
  size_t text_size = 0;
  start_request request{};
};
start_area areas[start_areas];
// Held by the one thread using the areas; another finds it taken and waits.
std::atomic<bool> areas_taken{false};
// Set once the kernel has refused such a start (an emulator, say).
std::atomic<bool> start_missing{false};

// Whether the area's child no longer uses it: exec'd or ended. One that ended
// by a signal before its exec may leave the word set; it is no child of ours
// to wait for any more (gone) or one that waits to be collected.
bool area_free(start_area& a) {
  if (a.pid == 0 || std::atomic_ref<int>(a.child_word).load(std::memory_order_acquire) == 0)
    return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(a.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == a.pid;
}

size_t count_of(char* const list[]) {
  size_t n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  return n;
}

// Copies `s` to `at` and moves `at` past it.
char* copy_text(char*& at, const char* s) {
  const size_t size = std::strlen(s) + 1;
  std::memcpy(at, s, size);
  char* copy = at;
  at += size;
  return copy;
}

// Fills the area's request with copies of the arguments, in one block (the
// two pointer tables, then the texts). Returns false when memory is short.
bool fill_area(start_area& a, const char* terminal, const char* work_dir, const char* path,
               char* const argv[], char* const env[]) {
  const size_t argc = count_of(argv);
  const size_t envc = count_of(env);
  size_t texts = std::strlen(terminal) + 1 + std::strlen(path) + 1;
  if (work_dir != nullptr) texts += std::strlen(work_dir) + 1;
  for (size_t i = 0; i < argc; ++i) texts += std::strlen(argv[i]) + 1;
  for (size_t i = 0; i < envc; ++i) texts += std::strlen(env[i]) + 1;
  const size_t tables = (argc + 1 + envc + 1) * sizeof(char*);
  if (a.text_size < tables + texts) {
    char* bigger = static_cast<char*>(std::malloc(tables + texts));
    if (bigger == nullptr) return false;
    std::free(a.text);
    a.text = bigger;
    a.text_size = tables + texts;
  }
  auto** arg_copies = reinterpret_cast<char**>(a.text);
  char** env_copies = arg_copies + argc + 1;
  char* at = a.text + tables;
  for (size_t i = 0; i < argc; ++i) arg_copies[i] = copy_text(at, argv[i]);
  arg_copies[argc] = nullptr;
  for (size_t i = 0; i < envc; ++i) env_copies[i] = copy_text(at, env[i]);
  env_copies[envc] = nullptr;
  a.request.terminal = copy_text(at, terminal);
  a.request.path = copy_text(at, path);
  a.request.work_dir = work_dir != nullptr ? copy_text(at, work_dir) : nullptr;
  a.request.argv = arg_copies;
  a.request.env = env_copies;
  return true;
}

// The pid of a child started in a free area; -2 when there is none (or the
// system refuses such a start), -1 when no child could be made.
int start_in_area(const char* terminal, const char* work_dir, const char* path, char* const argv[],
                  char* const env[], int bad_dir_status, int failed_status) {
  start_area* a = nullptr;
  for (start_area& candidate : areas) {
    if (area_free(candidate)) {
      a = &candidate;
      break;
    }
  }
  if (a == nullptr) return -2;
  if (a->stack == nullptr) {
    void* stack = mmap(nullptr, spawn_stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -2;
    a->stack = stack;
  }
  a->pid = 0;
  if (!fill_area(*a, terminal, work_dir, path, argv, env)) return -2;
  a->request.bad_dir_status = bad_dir_status;
  a->request.failed_status = failed_status;
  a->request.restore_core = core_kept;
  a->request.core = started_core;
  // Set before the child exists; only the kernel clears it.
  std::atomic_ref<int>(a->child_word).store(1, std::memory_order_release);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The caller's memory and descriptor table, as for the waited start, but
  // the caller goes on at once; the kernel clears child_word at the exec.
  const int pid = clone(start_child, static_cast<char*>(a->stack) + spawn_stack_size,
                        CLONE_VM | CLONE_FILES | CLONE_CHILD_CLEARTID | SIGCHLD, &a->request,
                        nullptr, nullptr, &a->child_word);
  const int clone_errno = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    std::atomic_ref<int>(a->child_word).store(0, std::memory_order_relaxed);
    if (clone_errno == EINVAL) {
      start_missing.store(true, std::memory_order_relaxed);
      return -2;
    }
    return -1;
  }
  a->pid = pid;
  return pid;
}

}  // namespace

bool child_start_waits() {
  return !unshare_works.load(std::memory_order_relaxed) ||
         start_missing.load(std::memory_order_relaxed);
}

int child_start_on_terminal(const char* terminal, const char* work_dir, const char* path,
                            char* const argv[], char* const env[], int bad_dir_status,
                            int failed_status) {
  if (work_dir != nullptr && work_dir[0] == '\0') work_dir = nullptr;
  int pid = -2;
  if (unshare_works.load(std::memory_order_relaxed) &&
      !start_missing.load(std::memory_order_relaxed) &&
      !areas_taken.exchange(true, std::memory_order_acquire)) {
    const int saved_errno = errno;
    pid = start_in_area(terminal, work_dir, path, argv, env, bad_dir_status, failed_status);
    areas_taken.store(false, std::memory_order_release);
    errno = saved_errno;
  }
  if (pid != -2) return pid;
  return child_spawn_on_terminal(terminal, work_dir, path, argv, env);
}

#else

bool child_start_waits() {
  return true;
}

int child_start_on_terminal(const char* terminal, const char* work_dir, const char* path,
                            char* const argv[], char* const env[], int, int) {
  return child_spawn_on_terminal(terminal, work_dir, path, argv, env);
}

#endif

#else

int child_spawn_on_terminal(const char*, const char*, const char*, char* const[], char* const[]) {
  return -1;
}

bool child_start_waits() {
  return true;
}

int child_start_on_terminal(const char*, const char*, const char*, char* const[], char* const[],
                            int, int) {
  return -1;
}

#endif
