// Session shells on POSIX pseudo-terminals.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/posix/pty_posix.h"

extern char** environ;

namespace {

constexpr const char* shell_path = "/bin/sh";
// Exit statuses of a child that never became the shell; the session engine
// reports them as the shell's code.
constexpr int exit_bad_work_dir = 2;
constexpr int exit_exec_failed = 1;
// The tools directories go in front of the inherited PATH; this stands in for
// a PATH that is unset or empty.
constexpr const char* default_path = "/usr/local/bin:/usr/bin:/bin";
// Environment entries the child gets in place of inherited ones. PS1 and PS2
// are empty so that no prompt text mixes into a step's output.
constexpr const char* env_term = "TERM=xterm-256color";
constexpr const char* env_ps1 = "PS1=";
constexpr const char* env_ps2 = "PS2=";
// Entries added to the inherited ones: TERM, PS1, PS2, PATH and the closing null.
constexpr size_t env_added = 5;
// Pause between checks while pty_close waits for a hung-up shell.
constexpr int close_poll_ms = 5;

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The terminal the shell gets: line editing by the kernel (ICANON, ISIG, IEXTEN)
// but no echo, CR read as NL, NL written as CR NL, and every special character
// disabled (0), so bytes like 0x03 reach the program as data.
termios shell_termios() {
  termios t;
  std::memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ISIG | ICANON | ECHOE | ECHOK | IEXTEN;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

bool has_name(const char* entry, const char* name_eq) {
  return std::strncmp(entry, name_eq, std::strlen(name_eq)) == 0;
}

// The shell's environment, made before the fork so the child only has to call
// execve: the bridge's own with TERM, PS1, PS2 (and PATH, when a tools PATH was
// built) replaced. `path_entry` must outlive the result; the other strings are
// the bridge's own environment and literals.
std::unique_ptr<char* [], free_deleter> shell_environment(const char* path_entry) {
  size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  auto env = std::unique_ptr<char*[], free_deleter>(
      static_cast<char**>(std::malloc((count + env_added) * sizeof(char*))));
  if (!env) return nullptr;
  size_t n = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (has_name(*e, "TERM=") || has_name(*e, "PS1=") || has_name(*e, "PS2=")) continue;
    if (path_entry != nullptr && has_name(*e, "PATH=")) continue;
    env[n++] = *e;
  }
  env[n++] = const_cast<char*>(env_term);
  env[n++] = const_cast<char*>(env_ps1);
  env[n++] = const_cast<char*>(env_ps2);
  if (path_entry != nullptr) env[n++] = const_cast<char*>(path_entry);
  env[n] = nullptr;
  return env;
}

// In the child: give the shell default signal handling and an empty signal
// mask, whatever the bridge ignores or blocks (an ignored SIGPIPE or SIGHUP
// would otherwise carry over to every command the shell runs).
void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child: close every descriptor above standard error, so the shell
// holds its terminal and nothing of the bridge (other sessions' terminals,
// the backend connection), whether or not it was marked close-on-exec.
void close_inherited_descriptors() {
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

// Makes the master non-blocking (so one thread can serve every terminal) and
// close-on-exec (so no other child of the bridge inherits it).
void prepare_master(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int fdf = fcntl(fd, F_GETFD);
  if (fdf != -1) fcntl(fd, F_SETFD, fdf | FD_CLOEXEC);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

// True once nothing holds the terminal's other side any more (the shell and
// everything it started are gone). Linux still accepts writes to such a
// master and silently drops them; refusing them reports the lost input and
// spares waiting out the write limit on a queue nobody will ever drain.
bool hung_up(int master) {
  pollfd pfd{master, POLLOUT, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Blocking wait for the child, retried across interruptions.
void wait_for(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

pty_text tools_path_entry() {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return nullptr;
  const char* path = getenv("PATH");
  if (path == nullptr || path[0] == '\0') path = default_path;
  static constexpr const char* format = "PATH=%s/.quillmote/tools/bin:%s/.local/bin:%s";
  int len = std::snprintf(nullptr, 0, format, home, home, path);
  if (len < 0) return nullptr;
  pty_text text(static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1)));
  if (!text) return nullptr;
  std::snprintf(text.get(), static_cast<size_t>(len) + 1, format, home, home, path);
  return text;
}

int pty_spawn(pty_process& proc, const char* work_dir) {
  termios settings = shell_termios();

  pty_text path_entry = tools_path_entry();
  auto env = shell_environment(path_entry.get());
  if (!env) return -1;
  char* argv[] = {const_cast<char*>(shell_path), nullptr};

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &settings, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child: a session leader with the terminal as its controlling
    // terminal and as descriptors 0, 1 and 2. Only async-signal-safe calls
    // from here on.
    reset_signals();
    close_inherited_descriptors();
    if (work_dir != nullptr && work_dir[0] != '\0' && chdir(work_dir) != 0) {
      _exit(exit_bad_work_dir);
    }
    execve(shell_path, argv, env.get());
    _exit(exit_exec_failed);
  }
  prepare_master(master);
  proc.master = master;
  proc.pid = pid;
  proc.alive = 1;
  return 0;
}

int pty_write_all_within(const pty_process& proc, const void* data, size_t len, int limit_ms) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const long long deadline = now_ms() + limit_ms;
  size_t off = 0;
  while (off < len) {
    if (proc.master < 0 || hung_up(proc.master)) return -1;
    ssize_t n = write(proc.master, bytes + off, len - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The input queue is full: wait until the terminal takes input again,
    // but never past the deadline.
    long long left = deadline - now_ms();
    if (left <= 0) return -1;
    pollfd pfd{proc.master, POLLOUT, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
    // Whatever poll saw (writable, hang-up, error), the next write tells.
  }
  return 0;
}

int pty_write_all(const pty_process& proc, const void* data, size_t len) {
  return pty_write_all_within(proc, data, len, pty_write_limit_ms);
}

std::ptrdiff_t pty_write_some(const pty_process& proc, const void* data, size_t len) {
  if (proc.master < 0 || hung_up(proc.master)) return -1;
  if (len == 0) return 0;
  for (;;) {
    ssize_t n = write(proc.master, data, len);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool pty_output_waiting(const pty_process& proc) {
  if (proc.master < 0) return false;
  pollfd pfd{proc.master, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

std::ptrdiff_t pty_read(const pty_process& proc, void* buf, size_t cap) {
  if (proc.master < 0) return -1;
  if (cap == 0) return 0;
  ssize_t n = read(proc.master, buf, cap);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  // 0 or EIO: the shell's side of the terminal is gone (on Linux a hung-up
  // master reports EIO once the last output has been read).
  return -1;
}

int pty_try_reap(pty_process& proc, int& exit_code) {
  if (!proc.alive) return 0;
  int status = 0;
  pid_t r = waitpid(proc.pid, &status, WNOHANG);
  if (r == 0) return 0;
  if (r < 0) {
    if (errno != ECHILD) return 0;
    // The child was collected behind our back (SIGCHLD ignored, for one):
    // it has ended, with a status nobody can know any more.
    status = 0;
  }
  proc.alive = 0;
  exit_code = r < 0 ? 0 : exit_code_of(status);
  return 1;
}

void pty_kill(pty_process& proc) {
  // Once reaped, the pid may already belong to an unrelated process.
  if (!proc.alive || proc.pid <= 0) return;
  kill(proc.pid, SIGKILL);
}

void pty_close_within(pty_process& proc, int grace_ms) {
  if (proc.master != -1) {
    close(proc.master);
    proc.master = -1;
  }
  if (!proc.alive) return;
  // Closing the master hangs up the terminal, which ends an ordinary shell
  // at once; one that ignores the hang-up is killed after the grace time.
  const long long deadline = now_ms() + grace_ms;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(proc.pid, &status, WNOHANG);
    if (r == proc.pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && now_ms() >= deadline) {
      kill(proc.pid, SIGKILL);
      wait_for(proc.pid);
      break;
    }
    if (r == 0) {
      timespec pause{0, close_poll_ms * 1000000L};
      nanosleep(&pause, nullptr);
    }
  }
  proc.alive = 0;
}

void pty_close(pty_process& proc) {
  pty_close_within(proc, pty_close_grace_ms);
}
