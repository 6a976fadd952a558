// Commands and the opener on POSIX: fork and exec of /bin/sh with the output
// through a pipe, xdg-open as a grandchild, and the process's child and
// signal settings.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/posix/child.h"
#include "platform/posix/confine_posix.h"
#include "platform/posix/unique_fd.h"
#include "platform/process_run.h"
#include "platform/pty.h"

struct process_env_data {
  char** envp;  // one block from malloc: the pointer table, then the texts
};

void process_env_free::operator()(process_env_data* env) const {
  if (env == nullptr) return;
  std::free(env->envp);
  delete env;
}

namespace {

constexpr const char* shell_path = "/bin/sh";
// What the child exits with when the shell cannot be started, as a shell does
// for a command it cannot find.
constexpr int exit_not_started = 127;
// How often the bounded wait for a command's end looks again once its output
// has ended.
constexpr int reap_poll_ms = 5;
// Bytes thrown away per read once the output is full.
constexpr size_t discard_chunk = 256;

// What one read from the command's pipe gave.
enum class read_outcome { data, nothing_yet, ended };

read_outcome read_output(int fd, std::span<char> output, size_t& captured) {
  char discard[discard_chunk];
  for (;;) {
    bool keep = captured + 1 < output.size();
    ssize_t n = keep ? read(fd, output.data() + captured, output.size() - 1 - captured)
                     : read(fd, discard, sizeof discard);
    if (n > 0) {
      if (keep) {
        captured += static_cast<size_t>(n);
        output[captured] = '\0';
      }
      return read_outcome::data;
    }
    if (n == 0) return read_outcome::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return read_outcome::nothing_yet;
    return read_outcome::ended;
  }
}

// In the child, between fork and exec: only async-signal-safe calls. The
// command gets /dev/null as input, the pipe as output and error, default
// signal handling (the bridge ignores SIGPIPE), a session of its own with no
// controlling terminal (so nothing it starts can open the operator's terminal
// as /dev/tty and type into it), which also makes it its own process group,
// the confinement's rules when the bridge confines its children, and nothing
// else of the bridge's descriptors.
[[noreturn]] void exec_child(int null_fd, int out_fd, char* const argv[], char* const envp[],
                             const confine_child& rules) {
  child_reset_signals();
  child_restore_limits();
  if (setsid() < 0) _exit(exit_not_started);
  // Copies above the standard descriptors first, so that no dup2 below can
  // overwrite a source (the bridge's own 0-2 may be closed and reused).
  int in = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
    _exit(exit_not_started);
  }
  // Before the descriptors go: the rule set is one of them.
  if (confine_child_apply(rules) != 0) _exit(exit_not_started);
  child_close_inherited();
  execve(shell_path, argv, envp);
  _exit(exit_not_started);
}

// Collects the child without waiting. Returns true once it has ended (or can
// no longer be waited for), with `status` set and `known` telling whether it is
// the real status.
bool try_collect(pid_t pid, int& status, bool& known) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      known = true;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    known = false;  // ECHILD: somebody else collected it
    return true;
  }
}

// Kills the command's whole process group (the child alone if that fails)
// and collects the child.
void kill_and_collect(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

process_env process_env_make() {
  process_env env(new (std::nothrow) process_env_data{nullptr});
  if (!env) return nullptr;
  pty_text path_entry = tools_path_entry();
  // PATH replaced when a tools PATH was built, TMPDIR when the commands are
  // confined.
  const char* added[] = {path_entry.get(), confine_tmpdir_entry()};
  env->envp = child_environment(added);
  if (env->envp == nullptr) return nullptr;
  return env;
}

int process_run(process_result& result, std::span<char> output, const char* command,
                const process_env& env, const process_limits& limits) {
  if (!process_may_start(result, output, env != nullptr, limits)) return -1;
  unique_fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  unique_fd pipe_in(fds[0]);
  unique_fd pipe_out(fds[1]);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};

  // The probe's commands come from the backend: they are confined as the
  // sessions' shells are.
  confine_child rules;
  if (confine_child_prepare(rules, -1) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) exec_child(null_in.fd, pipe_out.fd, argv, env->envp, rules);
  confine_child_release(rules);
  if (pid < 0) return -1;

  // The child makes its own session (and group); a time-out before it has
  // kills the child alone (kill_and_collect), which then starts nothing.
  pipe_out.reset();
  null_in.reset();
  int fl = fcntl(pipe_in.fd, F_GETFL);
  if (fl != -1) (void)fcntl(pipe_in.fd, F_SETFL, fl | O_NONBLOCK);
  const process_time t = process_time_of(limits, monotonic_ms());

  size_t& captured = result.captured;
  int status = 0;
  bool known = false;
  bool collected = false;
  bool output_ended = false;
  auto give_up = [&] {
    result.end = process_killed_end(t, limits);
    kill_and_collect(pid);
    return -1;
  };
  for (;;) {
    const bool over = process_time_over(t, limits);
    pollfd pfd{pipe_in.fd, POLLIN, 0};
    int ready = poll(&pfd, 1, over ? 0 : process_wait_ms(t, limits));
    if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      read_outcome r = read_output(pipe_in.fd, output, captured);
      // More output may follow at once, but never past the end: a command
      // that prints without pause must still be stopped.
      if (r == read_outcome::data && !over) continue;
      if (r == read_outcome::ended) {
        output_ended = true;
        break;
      }
    }
    if (try_collect(pid, status, known)) {
      collected = true;
      break;
    }
    if (over) return give_up();
  }

  if (output_ended) {
    // Output ended but the command may live on (it closed its output, or a
    // process holding the pipe ended first); the wait is bounded by the same
    // end.
    while (!collected) {
      if (try_collect(pid, status, known)) {
        collected = true;
        break;
      }
      if (process_time_over(t, limits)) return give_up();
      clock_sleep_ms(std::min(process_wait_ms(t, limits), reap_poll_ms));
    }
  } else {
    // The command ended; take what it left in the pipe while there is room.
    while (captured + 1 < output.size() &&
           read_output(pipe_in.fd, output, captured) == read_outcome::data) {
    }
  }
  if (!known || !WIFEXITED(status)) return -1;
  result.end = process_end::exited;
  return WEXITSTATUS(status);
}

void process_open_address(const char* url) {
  // The opener runs as a grandchild, so no zombie stays behind while the login
  // polls or the bridge runs; only the short-lived middle child is waited for.
  pid_t middle = fork();
  if (middle < 0) return;
  if (middle == 0) {
    pid_t opener = fork();
    if (opener == 0) {
      // Off the user's terminal: no controlling terminal, nothing to read.
      (void)setsid();
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
      }
      // The address goes as one argument: no shell ever sees it.
      execlp("xdg-open", "xdg-open", url, static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(opener < 0 ? 1 : 0);
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool process_child_may_have_ended() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
      (current.sa_flags & SA_NOCLDWAIT) != 0)
    return true;
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void process_keep_private() {
  child_keep_core_limit();
#ifdef __linux__
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

bool process_runs_as_root() {
  return geteuid() == 0;
}

void process_ignore_broken_pipe() {
  signal(SIGPIPE, SIG_IGN);
}

bool process_stream_is_terminal(int stream) {
  return isatty(stream) == 1;
}

int process_version_check(std::span<char> output, const char* path, int limit_ms) {
  if (output.empty()) return 0;
  output[0] = '\0';
  // The path goes to the shell in single quotes, each quote of its own closed,
  // escaped and reopened.
  std::string command = "'";
  for (const char* p = path; *p; ++p) {
    if (*p == '\'')
      command += "'\\''";
    else
      command += *p;
  }
  command += "' --version";
  process_env env = process_env_make();
  if (!env) return 0;
  process_result result;
  process_limits limits;
  limits.limit_ms = limit_ms;
  int code = process_run(result, output, command.c_str(), env, limits);
  return result.end == process_end::exited && code == 0 ? 1 : 0;
}
