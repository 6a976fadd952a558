// The test helpers on POSIX systems: temporary directories and starting
// programs (the rest of them are in test_support_common.cpp).
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qbtest.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

static long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs args[0] in this (forked) child. When the program under test is for
// another machine (a cross build's, or the Windows program driven from Linux)
// and the system refuses it as not executable, it is run through the
// emulator (qemu with the target's libraries, or Wine). Returns only when
// nothing could be run.
static void exec_child(char** args, char** envp) {
  execve(args[0], args, envp);
#ifdef QB_TARGET_EMULATOR
  if (errno != ENOEXEC) return;
  constexpr size_t max_args = 256;
  char* emulated[max_args];
  size_t n = 0;
  static char emulator[] = QB_TARGET_EMULATOR;
  emulated[n++] = emulator;
#ifdef QB_TARGET_SYSROOT
  static char sysroot_flag[] = "-L";
  static char sysroot[] = QB_TARGET_SYSROOT;
  emulated[n++] = sysroot_flag;
  emulated[n++] = sysroot;
#endif
  for (char** a = args; *a && n + 1 < max_args; ++a) emulated[n++] = *a;
  emulated[n] = nullptr;
  execve(emulated[0], emulated, envp);
#endif
}

// The argument and environment arrays of a child, built before the fork: the
// parent's environment with the options' changes. The arrays point into the
// strings held here.
struct child_exec {
  std::vector<std::string> env_strings, argv_copy;
  std::vector<char*> envp, args;
  child_exec(const std::vector<std::string>& argv, const run_options& opts) : argv_copy(argv) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& u : opts.unset) env.erase(u);
    for (const auto& [k, v] : opts.env) env[k] = v;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
  }
};

run_result run(const std::vector<std::string>& argv, const run_options& opts) {
  run_result res;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  child_exec exec(argv, opts);
  std::vector<char*>& envp = exec.envp;
  std::vector<char*>& args = exec.args;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setpgid(0, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    exec_child(args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!opts.input.empty()) {
    ssize_t n = write(in_pipe[1], opts.input.data(), opts.input.size());
    (void)n;
  }
  close(in_pipe[1]);

  long long deadline = now_ms() + opts.timeout_ms;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    long long left = deadline - now_ms();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0)
        open = false;
      else
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus))
    res.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    res.status = 128 + WTERMSIG(wstatus);
  return res;
}

background_process::background_process(const std::vector<std::string>& argv) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> args;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  close(out_pipe[1]);
  out_fd_ = out_pipe[0];
}

background_process::~background_process() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    long long deadline = now_ms() + 3000;
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
      if (now_ms() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &wstatus, 0);
        break;
      }
      usleep(10000);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::string background_process::read_line(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    long long left = deadline - now_ms();
    if (left <= 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

captured_process::captured_process(const std::vector<std::string>& argv, const run_options& opts) {
  child_exec exec(argv, opts);
  std::vector<char*>& envp = exec.envp;
  std::vector<char*>& args = exec.args;
  std::string out_path = dir_.file("stdout");
  std::string err_path = dir_.file("stderr");
  std::string in_path = "/dev/null";
  if (opts.terminal_input) {
    tty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (tty_master_ < 0 || grantpt(tty_master_) != 0 || unlockpt(tty_master_) != 0 ||
        ptsname_r(tty_master_, name, sizeof name) != 0)
      throw std::runtime_error("no pseudo-terminal");
    in_path = name;
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open(in_path.c_str(), (opts.terminal_input ? O_RDWR : O_RDONLY) | O_NOCTTY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Nothing of the test process leaks in: the program starts with the
    // standard three, so its own descriptors can be examined.
    close_range(3, ~0U, 0);
    setpgid(0, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    exec_child(args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

captured_process::~captured_process() {
  stop();
  if (tty_master_ >= 0) close(tty_master_);
}

std::string captured_process::err() const {
  return read_file(dir_.file("stderr"));
}

std::string captured_process::out() const {
  return read_file(dir_.file("stdout"));
}

bool captured_process::wait_for_err(const std::string& text, int timeout_ms, size_t from) const {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    std::string e = err();
    if (e.size() > from && e.find(text, from) != std::string::npos) return true;
    if (now_ms() > deadline) return false;
    usleep(20000);
  }
}

static int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

int captured_process::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return status_;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int wstatus = 0;
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(wstatus);
      kill(-pid_, SIGKILL);  // anything the process left in its group
      pid_ = -1;
      return status_;
    }
    if (now_ms() > deadline) return -1;
    usleep(10000);
  }
}

int captured_process::stop() {
  if (pid_ <= 0) return status_;
  kill(-pid_, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(wstatus);
  pid_ = -1;
  return status_;
}

}  // namespace test_support
