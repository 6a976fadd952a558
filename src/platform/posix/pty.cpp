// Session shells on POSIX pseudo-terminals.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/closing_list.h"
#include "platform/confine.h"
#include "platform/posix/child.h"
#include "platform/posix/confine_posix.h"
#include "platform/posix/pty_posix.h"
#include "platform/posix/unique_fd.h"

namespace {

constexpr const char* shell_path = "/bin/sh";
// Exit statuses of a child that never became the shell; the session engine
// reports them as the shell's code.
constexpr int exit_bad_work_dir = 2;
constexpr int exit_exec_failed = 1;
// A shell that could not be confined as asked never runs: its child ends
// with the status a shell gives a command it cannot run, after saying why.
constexpr int exit_not_confined = 126;
constexpr const char not_confined_text[] =
    "quillmote-bridge: the shell could not be confined, so it was not started\r\n";
// The tools directories go in front of the inherited PATH; this stands in for
// a PATH that is unset or empty.
constexpr const char* default_path = "/usr/local/bin:/usr/bin:/bin";
// Environment entries the child gets in place of inherited ones. No prompt
// text mixes into a step's output: PS2 is empty, and PS1 prints nothing
// unless the step's marker variable is still set when the shell comes back
// to its prompt (__QE). The wrapper clears it before its own marker line, so
// it is set there only when the shell abandoned the step's command line
// before its end (an interrupt, an error it does not survive): the first
// prompt after that prints the marker line with the status the shell was left
// with (130 for an interrupt), so the step still ends, and sets __QZ, which
// the wrapper unsets, so that later prompts of the idle shell print nothing.
constexpr const char* env_term = "TERM=xterm-256color";
constexpr const char* env_ps1 = "PS1=${__QZ-${__QE:+\n${__QE}:$?\n}}${__QZ=}";
constexpr const char* env_ps2 = "PS2=";
// Room for the name of a terminal's other side ("/dev/pts/N").
constexpr size_t terminal_name_size = 64;
// Shells started closer together than this follow one another: a burst of
// runs is dispatched a few hundred microseconds apart, while one-shot runs
// sent each after the other's end come a shell's run apart, over a
// millisecond.
constexpr int64_t spawn_row_gap_us = 1000;
// A closed shell is looked for this soon after its hang-up (an ordinary one
// has ended by then), and then twice as long each time, up to the last bound,
// until its grace time ends.
constexpr int closing_first_check_ms = 5;
constexpr int closing_check_max_ms = 1000;

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// The usual control characters of a terminal: ^C interrupts, ^\\ quits, ^D
// ends the input, DEL erases a character and ^U the line. Suspending (^Z)
// stays off: a stopped job would hold its session for good. Every other one
// is disabled too, so no other byte typed into the terminal is taken as a
// command of its own.
constexpr cc_t control_interrupt = 0x03;
constexpr cc_t control_quit = 0x1c;
constexpr cc_t control_end_of_file = 0x04;
constexpr cc_t control_erase = 0x7f;
constexpr cc_t control_kill_line = 0x15;

// The terminal the shell gets: line editing by the kernel (ICANON, ISIG,
// IEXTEN) but no echo, CR read as NL, NL written as CR NL, and the usual
// control characters above.
termios shell_termios() {
  termios t;
  std::memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ISIG | ICANON | ECHOE | ECHOK | IEXTEN;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cc[VINTR] = control_interrupt;
  t.c_cc[VQUIT] = control_quit;
  t.c_cc[VEOF] = control_end_of_file;
  t.c_cc[VERASE] = control_erase;
  t.c_cc[VKILL] = control_kill_line;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

// The shell's environment, made before the fork so the child only has to call
// execve: the bridge's own with TERM, PS1, PS2 (and PATH, when a tools PATH was
// built, and TMPDIR, when the sessions are confined) replaced.
std::unique_ptr<char* [], free_deleter> shell_environment(const char* path_entry) {
  const char* added[] = {env_term, env_ps1, env_ps2, path_entry, confine_tmpdir_entry()};
  return std::unique_ptr<char*[], free_deleter>(child_environment(added));
}

#ifndef __linux__
// Makes the master non-blocking (so one thread can serve every terminal) and
// close-on-exec (so no other child of the bridge inherits it), where it cannot
// be opened so.
void prepare_master(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int fdf = fcntl(fd, F_GETFD);
  if (fdf != -1) fcntl(fd, F_SETFD, fdf | FD_CLOEXEC);
}
#endif

// A fresh pseudo-terminal: the master for the bridge, and, where a start
// needs it, the bridge's own open of the other side.
struct terminal {
  unique_fd master{-1};
  unique_fd other{-1};
  char name[terminal_name_size] = {};
};

// Gives the terminal the shell's settings and the window size, through `fd`
// (either side).
int set_terminal(int fd) {
  termios settings = shell_termios();
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return -1;
  // Full-screen programs and pagers lay out their text by the window's size.
  const pty_size size = pty_current_size();
  winsize window{};
  window.ws_col = size.columns;
  window.ws_row = size.rows;
  return ioctl(fd, TIOCSWINSZ, &window) == 0 ? 0 : -1;
}

// Opens the bridge's own hold of the other side (close-on-exec), which keeps
// the terminal's settings where they are kept on that side, until the shell
// has opened it for itself. Returns 0, or -1.
int open_other(terminal& t) {
  if (t.other.fd >= 0) return 0;
  t.other.fd = open(t.name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return t.other.fd < 0 ? -1 : 0;
}

// Opens the master with the shell's settings; every descriptor is
// close-on-exec from the start, so a child another thread starts meanwhile
// (the tool probe) never holds one. On Linux the settings and the window size
// are the pair's, set through the master, and the other side is left
// unopened: once opened and closed again by all, the master would report a
// hang-up until the shell opens it. Returns 0, or -1 (closed again).
int open_terminal(terminal& t) {
  int flags = O_RDWR | O_NOCTTY;
#ifdef __linux__
  flags |= O_CLOEXEC | O_NONBLOCK;
#endif
  t.master.fd = posix_openpt(flags);
  if (t.master.fd < 0 || grantpt(t.master.fd) != 0 || unlockpt(t.master.fd) != 0) return -1;
#ifdef __linux__
  if (ptsname_r(t.master.fd, t.name, sizeof t.name) != 0) return -1;
  return set_terminal(t.master.fd);
#else
  const char* name = ptsname(t.master.fd);
  if (name == nullptr || std::strlen(name) >= sizeof t.name) return -1;
  std::memcpy(t.name, name, std::strlen(name) + 1);
  prepare_master(t.master.fd);
  if (open_other(t) != 0) return -1;
  return set_terminal(t.other.fd);
#endif
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))

// When the last shell was started (monotonic microseconds); only the thread
// that starts shells (the loop's) touches it.
int64_t last_spawn_us = 0;

// Starts the shell without copying the bridge: posix_spawn runs the child in
// the bridge's memory until its exec, so there are no page tables to copy and
// no copy-on-write faults for the loop to take afterwards, and the wait lasts
// only until the exec has begun; the shell then starts on its own. The child
// is set up as fork_shell sets it up: a new session (SETSID), whose
// controlling terminal is the terminal as it opens it by name, as 0, 1 and 2;
// nothing else open; every signal at its default action and none blocked; the
// working directory. Returns the pid, or -1 when any of it failed (the child
// is then gone and collected).
pid_t spawn_shell(const terminal& t, const char* work_dir, char* const* env) {
  // Where the kernel can give the child a descriptor table of just 0-2, the
  // start costs the same however many sessions are open; posix_spawn copies
  // the whole table and then closes it again.
  // A lone start waits for the exec: a new child is mostly queued on this
  // processor, where it would sit until the loop's pass is done, so waiting
  // lets it run at once. Starts in a row (a burst of runs) do not wait, or
  // the waits would add up over all of them; their children report a
  // directory they cannot enter and a failed exec by their status, as the
  // fork path does.
  const int64_t now = monotonic_us();
  const bool in_a_row = now - last_spawn_us < spawn_row_gap_us;
  last_spawn_us = now;
  char* shell_argv[] = {const_cast<char*>(shell_path), nullptr};
  const pid_t quick = in_a_row
                          ? child_start_on_terminal(t.name, work_dir, shell_path, shell_argv, env,
                                                    exit_bad_work_dir, exit_exec_failed)
                          : child_spawn_on_terminal(t.name, work_dir, shell_path, shell_argv, env);
  if (quick >= 0) return quick;
  // The directory is opened first: one that cannot be used is left to the
  // fork path, which reports it as the shell's status, without relying on
  // posix_spawn to carry the child's error back (an emulated vfork cannot).
  unique_fd dir{-1};
  if (work_dir != nullptr && work_dir[0] != '\0') {
    dir.fd = open(work_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return -1;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The directory first, while its descriptor is open whatever its number.
  bool ready = (dir.fd < 0 || posix_spawn_file_actions_addfchdir_np(&actions, dir.fd) == 0) &&
               posix_spawn_file_actions_addopen(&actions, 0, t.name, O_RDWR, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, 0, 1) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, 0, 2) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
               posix_spawnattr_setflags(&attributes, flags) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0;
  char* argv[] = {const_cast<char*>(shell_path), nullptr};
  pid_t pid = -1;
  if (ready && posix_spawn(&pid, shell_path, &actions, &attributes, argv, env) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

#else

pid_t spawn_shell(const terminal&, const char*, char* const*) {
  return -1;  // no posix_spawn with sessions and working directories here
}

#endif

// Starts the shell in a copy of the bridge. Slower than spawn_shell, but the
// child can still report what went wrong the way a shell would: a directory
// that cannot be entered as status 2, a failed exec as status 1; and it is
// where a confined shell gets its rules, before it runs anything. Returns the
// pid, or -1 when no process could be made.
pid_t fork_shell(const terminal& t, const char* work_dir, char* const* env,
                 const confine_child& rules) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on. A session leader
  // with the terminal as its controlling terminal and as 0, 1 and 2 (cleared
  // of close-on-exec, in case the terminal already had one of those numbers).
  if (setsid() < 0 || ioctl(t.other.fd, TIOCSCTTY, 0) != 0) _exit(exit_exec_failed);
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(t.other.fd, fd) < 0 || fcntl(fd, F_SETFD, 0) != 0) _exit(exit_exec_failed);
  }
  child_reset_signals();
  child_restore_limits();
  // Before the descriptors go: the rule set is one of them.
  if (confine_child_apply(rules) != 0) {
    (void)!write(2, not_confined_text, sizeof not_confined_text - 1);
    _exit(exit_not_confined);
  }
  child_close_inherited();
  if (work_dir != nullptr && work_dir[0] != '\0' && chdir(work_dir) != 0) _exit(exit_bad_work_dir);
  char* argv[] = {const_cast<char*>(shell_path), nullptr};
  execve(shell_path, argv, env);
  _exit(exit_exec_failed);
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

// Collects the child if it has ended, without waiting. True once it is no
// child of ours any more: collected now, or behind our back (SIGCHLD ignored).
bool collect_now(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// Shells whose terminal has been closed but which have not been collected
// yet: the child processes of the whole bridge, so one list per process. Only
// the loop thread (pty_close and the reap phase) touches it.
struct closing_shell {
  pid_t pid;
  int64_t kill_at_ms;   // when it is killed if it still runs; 0 once killed
  int64_t check_at_ms;  // when collecting it is tried next
  int check_ms;         // the pause after that try
};
closing_list<closing_shell> closing;

// Adds a shell to the closing list. Returns false when memory is short.
bool hand_over(pid_t pid, int64_t kill_at_ms) {
  return closing.add(closing_shell{pid, kill_at_ms, monotonic_ms() + closing_first_check_ms,
                                   2 * closing_first_check_ms});
}

// A descriptor that becomes readable when process `pid` (a child of ours)
// ends, or -1 where the kernel has none (before Linux 5.3, elsewhere).
// Close-on-exec, as the kernel makes it.
int open_end_fd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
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
  pty_text path_entry = tools_path_entry();
  auto env = shell_environment(path_entry.get());
  if (!env) return -1;
  terminal t;
  if (open_terminal(t) != 0) return -1;
  // The quick start first; whatever it could not do (a directory, an exec,
  // no process) the fork path tries again and reports as before. A confined
  // shell gets its rules in the child, which posix_spawn cannot run code in:
  // it always takes the fork path.
  pid_t pid = confine_active() ? -1 : spawn_shell(t, work_dir, env.get());
  if (pid < 0) {
    // The fork path sets the child up from the bridge's own open of the other
    // side, and the rule set names the terminal too, which the shell's
    // programs may open again by name.
    if (open_other(t) != 0) return -1;
    confine_child rules;
    if (confine_child_prepare(rules, t.other.fd) != 0) return -1;
    pid = fork_shell(t, work_dir, env.get(), rules);
    confine_child_release(rules);
  }
  if (pid < 0) return -1;
  proc.master = t.master.release();
  proc.pid = pid;
  proc.alive = 1;
  proc.end_fd = open_end_fd(pid);
  return 0;
}

wait_handle pty_output_handle(const pty_process& proc) {
  return proc.master >= 0 ? proc.master : wait_none;
}

wait_handle pty_end_handle(const pty_process& proc) {
  return proc.end_fd >= 0 ? proc.end_fd : wait_none;
}

int pty_write_all_within(const pty_process& proc, const void* data, size_t len, int limit_ms) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const long long deadline = monotonic_ms() + limit_ms;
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
    long long left = deadline - monotonic_ms();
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

int pty_flush_input(const pty_process& proc) {
  if (proc.master < 0) return -1;
  // The queue is the other side's: the master's own flush would drop the
  // shell's unread output instead. It is opened again by name for this.
  char name[terminal_name_size];
#ifdef __linux__
  if (ptsname_r(proc.master, name, sizeof name) != 0) return -1;
#else
  const char* found = ptsname(proc.master);
  if (found == nullptr || std::strlen(found) >= sizeof name) return -1;
  std::memcpy(name, found, std::strlen(found) + 1);
#endif
  unique_fd other(open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (other.fd < 0) return -1;
  return tcflush(other.fd, TCIFLUSH) == 0 ? 0 : -1;
}

bool pty_output_waiting(const pty_process& proc) {
  if (proc.master < 0) return false;
  pollfd pfd{proc.master, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

size_t pty_output_available(const pty_process& proc) {
  if (proc.master < 0) return 0;
  // The count of what the line discipline already holds for the reader; what
  // the terminal's worker has not moved to it yet is not counted.
  int n = 0;
  if (ioctl(proc.master, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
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
  if (proc.end_fd >= 0) {
    close(proc.end_fd);
    proc.end_fd = -1;
  }
  if (!proc.alive) return;
  proc.alive = 0;
  // Closing the master hangs up the terminal, which ends an ordinary shell
  // at once, but not in this instant: the reap phase collects it, and kills
  // one that ignores the hang-up once its grace time has passed.
  if (collect_now(proc.pid)) return;
  if (hand_over(proc.pid, monotonic_ms() + grace_ms)) return;
  // No room to remember it: end it here rather than leave it running.
  kill(proc.pid, SIGKILL);
  wait_for(proc.pid);
}

void pty_close(pty_process& proc) {
  pty_close_within(proc, pty_close_grace_ms);
}

size_t pty_reap_closed() {
  if (closing.count == 0) return 0;
  const int64_t now = monotonic_ms();
  size_t kept = 0;
  for (size_t i = 0; i < closing.count; ++i) {
    closing_shell c = closing.items[i];
    if (collect_now(c.pid)) continue;
    if (c.kill_at_ms != 0 && now >= c.kill_at_ms) {
      kill(c.pid, SIGKILL);
      c.kill_at_ms = 0;
      // A killed shell is gone within moments: look again soon.
      c.check_at_ms = now + closing_first_check_ms;
      c.check_ms = 2 * closing_first_check_ms;
    } else if (now >= c.check_at_ms) {
      c.check_at_ms = now + c.check_ms;
      c.check_ms = c.check_ms < closing_check_max_ms / 2 ? 2 * c.check_ms : closing_check_max_ms;
    }
    closing.items[kept++] = c;
  }
  closing.count = kept;
  return kept;
}

int64_t pty_closed_due_ms() {
  int64_t due = 0;
  for (size_t i = 0; i < closing.count; ++i) {
    const closing_shell& c = closing.items[i];
    int64_t at = c.check_at_ms;
    if (c.kill_at_ms != 0 && c.kill_at_ms < at) at = c.kill_at_ms;
    if (due == 0 || at < due) due = at;
  }
  return due;
}
