// Session shells on real pseudo-terminals running the real /bin/sh.
#if !defined(_WIN32)

#include "platform/pty.h"

#include "platform/process.h"
#include "support/core_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/pty_posix.h"
#include "support/test_support.h"

namespace {

// Generous: these wait for a shell to start and answer, never for speed.
constexpr int answer_timeout_ms = 20000;
constexpr int poll_slice_ms = 50;

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A spawned shell that is killed and closed when the test is done with it.
struct shell {
  pty_process proc;
  shell() = default;
  shell(const shell&) = delete;
  shell& operator=(const shell&) = delete;
  ~shell() {
    pty_kill(proc);
    pty_close(proc);
    // Collected before the next test, so that no test sees another's zombie.
    EXPECT_EQ(pty_wait_closed(answer_timeout_ms), 0u);
  }
};

void send(const pty_process& proc, const std::string& text) {
  ASSERT_EQ(pty_write_all(proc, text.data(), text.size()), 0) << text;
}

// Reads the terminal until `needle` has arrived, the terminal has hung up, or
// the time-out passed; returns everything read.
std::string read_until(const pty_process& proc, const std::string& needle,
                       int timeout_ms = answer_timeout_ms) {
  std::string out;
  const long long deadline = now_ms() + timeout_ms;
  char buf[4096];
  while (out.find(needle) == std::string::npos && now_ms() < deadline) {
    std::ptrdiff_t n = pty_read(proc, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0) break;
    pollfd pfd{proc.master, POLLIN, 0};
    poll(&pfd, 1, poll_slice_ms);
  }
  return out;
}

// Runs one command line and returns what it printed before the end line.
std::string ask(const pty_process& proc, const std::string& command) {
  static int serial = 0;
  std::string end = "--end-" + std::to_string(++serial) + "--";
  send(proc, command + "\necho " + end + "\n");
  std::string out = read_until(proc, end + "\r\n");
  size_t at = out.find(end + "\r\n");
  EXPECT_NE(at, std::string::npos) << "no answer to: " << command << "\ngot: " << out;
  return at == std::string::npos ? out : out.substr(0, at);
}

// Polls pty_try_reap until the shell has been collected; the code, or nothing.
std::optional<int> reap_within(pty_process& proc, int timeout_ms = answer_timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int code = 12345;
    if (pty_try_reap(proc, code) == 1) return code;
    if (now_ms() >= deadline) return std::nullopt;
    usleep(poll_slice_ms * 1000);
  }
}

// A process counts as gone once it no longer exists or is a zombie waiting
// for a parent (its reaper may not be ours).
bool process_gone(int pid) {
  std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool gone_within(int pid, int timeout_ms = answer_timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  while (!process_gone(pid)) {
    if (now_ms() >= deadline) return false;
    usleep(poll_slice_ms * 1000);
  }
  return true;
}

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// Sets or unsets environment variables for one test and restores them after.
class env_guard {
 public:
  ~env_guard() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Pty, RunsCommandsWithoutEchoAndWithCrLfOutput) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  EXPECT_GE(sh.proc.master, 0);
  EXPECT_GT(sh.proc.pid, 0);
  EXPECT_EQ(sh.proc.alive, 1);

  // Only the commands' output comes back: no echo of the input, no prompt,
  // and each newline arrives as CR LF.
  EXPECT_EQ(ask(sh.proc, "echo one; echo two"), "one\r\ntwo\r\n");
  // A carriage return ends an input line like a newline does.
  send(sh.proc, "echo cr-ends-line\r");
  EXPECT_NE(read_until(sh.proc, "cr-ends-line\r\n").find("cr-ends-line\r\n"), std::string::npos);
}

// The usual control characters act: ^C interrupts the foreground program,
// ^D ends its input, DEL and ^U edit the line; ^Z (suspend) is data.
TEST(Pty, ControlCharactersActAsOnATerminalButSuspendIsData) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  send(sh.proc, "sleep 30; echo status-$?\n");
  usleep(300000);
  send(sh.proc, std::string("\x03"));
  // The shell abandons the line on the interrupt; the next one runs.
  send(sh.proc, "echo after-interrupt $?\n");
  std::string out = read_until(sh.proc, "after-interrupt 130\r\n");
  EXPECT_NE(out.find("after-interrupt 130"), std::string::npos) << out;
  send(sh.proc, "cat; echo cat-ended-$?\n");
  usleep(200000);
  send(sh.proc, std::string("\x04"));
  out = read_until(sh.proc, "cat-ended-0\r\n");
  EXPECT_NE(out.find("cat-ended-0"), std::string::npos) << out;
  send(sh.proc, "read -r v; printf '%s' \"$v\" | od -An -tx1; echo done-reading\n");
  send(sh.proc, std::string("gone\x15""ab\x7f""c\x1a""z\n"));
  out = read_until(sh.proc, "done-reading\r\n");
  EXPECT_NE(out.find("61 63 1a 7a"), std::string::npos) << out;
}

TEST(Pty, TerminalSettings) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  ASSERT_EQ(ask(sh.proc, "true"), "");  // the shell is up and has settled the terminal

  termios t{};
  ASSERT_EQ(tcgetattr(sh.proc.master, &t), 0);
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(ICRNL));
  EXPECT_EQ(t.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
  EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CREAD));
  EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ISIG | ICANON | ECHOE | ECHOK | IEXTEN));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_cc[VINTR], 0x03);
  EXPECT_EQ(t.c_cc[VQUIT], 0x1c);
  EXPECT_EQ(t.c_cc[VEOF], 0x04);
  EXPECT_EQ(t.c_cc[VERASE], 0x7f);
  EXPECT_EQ(t.c_cc[VKILL], 0x15);
  for (int cc : {VSTART, VSTOP, VSUSP, VLNEXT, VWERASE, VREPRINT, VDISCARD, VEOL, VEOL2}) {
    EXPECT_EQ(t.c_cc[cc], 0) << "control character " << cc;
  }

  // 80 columns by 24 rows unless another size was set for the process.
  winsize ws{};
  ASSERT_EQ(ioctl(sh.proc.master, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 24);
  EXPECT_EQ(ws.ws_col, 80);
  pty_set_size(pty_size{132, 50});
  shell wide;
  ASSERT_EQ(pty_spawn(wide.proc, nullptr), 0);
  pty_set_size(pty_size{});
  ASSERT_EQ(ioctl(wide.proc.master, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 50);
  EXPECT_EQ(ws.ws_col, 132);

  // The master is what one thread polls for every session: non-blocking, and
  // never inherited by another child of the bridge.
  EXPECT_NE(fcntl(sh.proc.master, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(sh.proc.master, F_GETFD) & FD_CLOEXEC, 0);
}

// The ignored signals of the running `grep` a shell starts, as /proc shows
// them (a hexadecimal mask, bit n-1 for signal n).
unsigned long long child_ignored_signals(const pty_process& proc) {
  std::string out = ask(proc, "grep '^SigIgn:' /proc/self/status");
  std::istringstream in(out);
  std::string name, value;
  in >> name >> value;
  return name == "SigIgn:" ? std::stoull(value, nullptr, 16) : ~0ULL;
}

// A process's session, process group, controlling terminal (as the kernel
// encodes its device number) and that terminal's foreground group, from /proc.
struct shell_stat {
  int session = 0;
  int group = 0;
  unsigned long long terminal = 0;
  int foreground = 0;
};
shell_stat stat_of(int pid) {
  std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  shell_stat st;
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return st;
  std::istringstream in(text.substr(paren + 1));
  std::string state;
  int parent = 0;
  in >> state >> parent >> st.group >> st.session >> st.terminal >> st.foreground;
  return st;
}

unsigned long long bit(int sig) {
  return 1ULL << (sig - 1);
}

TEST(Pty, ShellLeadsASessionOnItsTerminalWithDefaultSignals) {
  // What a bridge may have set for itself: ignored SIGPIPE and SIGUSR1. Neither
  // may reach the shell or what it runs. (A blocked signal cannot be checked
  // this way: the shell here clears its mask itself.)
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_usr1 {};
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);
  ASSERT_EQ(sigaction(SIGUSR1, &ign, &old_usr1), 0);
  shell sh;
  const int spawned = pty_spawn(sh.proc, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_EQ(spawned, 0);
  ASSERT_EQ(ask(sh.proc, "true"), "");

  // The shell leads its own session and process group, its controlling
  // terminal is this one, and it is the foreground group while it waits for
  // a command (what the awaiting-input check asks the master).
  const shell_stat st = stat_of(sh.proc.pid);
  EXPECT_EQ(st.session, sh.proc.pid);
  EXPECT_EQ(st.group, sh.proc.pid);
  EXPECT_EQ(st.foreground, sh.proc.pid);
  struct stat other {};
  ASSERT_EQ(stat(ptsname(sh.proc.master), &other), 0);
  const unsigned long long dev = other.st_rdev;
  EXPECT_EQ(st.terminal, (minor(dev) & 0xff) | (major(dev) << 8) | ((minor(dev) & ~0xffULL) << 12));
  EXPECT_EQ(tcgetpgrp(sh.proc.master), sh.proc.pid);
  EXPECT_EQ(ask(sh.proc, "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo on-terminal"),
            "on-terminal\r\n");

  const unsigned long long ignored = child_ignored_signals(sh.proc);
  EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGUSR1)), 0u) << std::hex << ignored;
}

TEST(Pty, ShellEnvironment) {
  const char* own_path = getenv("PATH");
  ASSERT_NE(own_path, nullptr);
  const std::string bridge_path = own_path;
  struct env_case {
    std::optional<std::string> home;
    std::optional<std::string> path;
    std::string expected_path;
  };
  const env_case cases[] = {
      {"/home/u", std::nullopt,
       "/home/u/.quillmote/tools/bin:/home/u/.local/bin:/usr/local/bin:/usr/bin:/bin"},
      {"/home/u", "",
       "/home/u/.quillmote/tools/bin:/home/u/.local/bin:/usr/local/bin:/usr/bin:/bin"},
      {"/h w", "/x:/y", "/h w/.quillmote/tools/bin:/h w/.local/bin:/x:/y"},
      {std::nullopt, bridge_path, bridge_path},
      {"", "/only/here", "/only/here"},
  };
  for (const env_case& c : cases) {
    SCOPED_TRACE("HOME=" + c.home.value_or("(unset)") + " PATH=" + c.path.value_or("(unset)"));
    env_guard env;
    env.set("HOME", c.home);
    env.set("PATH", c.path);
    env.set("TERM", "dumb");
    env.set("PS1", "bad-prompt> ");
    env.set("PS2", "bad-more> ");
    env.set("QB_PTY_TEST_MARK", "kept as is");
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
    // printf and echo are shell built-ins, so an odd PATH does not matter.
    std::string out =
        ask(sh.proc,
            "printf '<%s|%s|%s|%s|%s>\\n' \"$TERM\" \"${PS1-unset}\" \"${PS2-unset}\" "
            "\"${PATH-unset}\" \"$QB_PTY_TEST_MARK\"");
    // PS1 prints a step's marker only when the shell abandoned its line.
    EXPECT_EQ(out, "<xterm-256color|${__QZ-${__QE:+\r\n${__QE}:$?\r\n}}${__QZ=}||" + c.expected_path +
                       "|kept as is>\r\n");
  }
}

TEST(Pty, WorkingDirectory) {
  test_support::temp_dir dir;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);

  struct dir_case {
    const char* work_dir;
    std::string expected;
  };
  const dir_case starts[] = {{real, real}, {nullptr, here}, {"", here}};
  for (const dir_case& c : starts) {
    SCOPED_TRACE(c.work_dir ? c.work_dir : "(null)");
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, c.work_dir), 0);
    EXPECT_EQ(ask(sh.proc, "pwd -P"), c.expected + "\r\n");
  }

  // A directory that cannot be entered still gives a started shell, one that
  // ends at once with status 2 (a regular file fails chdir even for root).
  test_support::write_file(dir.file("plain"), "x");
  const std::string unusable[] = {dir.file("plain"), dir.file("missing")};
  for (const std::string& d : unusable) {
    SCOPED_TRACE(d);
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, d.c_str()), 0);
    EXPECT_EQ(reap_within(sh.proc), std::optional<int>(2));
  }
}

// Shells started one right after the other, each written to at once (before
// it may have opened its terminal), take that input and answer it: the
// terminal is not hung up in the meantime and keeps the shell's settings.
TEST(Pty, ShellsStartedInARowTakeInputAtOnce) {
  constexpr int shells = 24;
  std::vector<std::unique_ptr<shell>> started;
  for (int i = 0; i < shells; ++i) {
    started.push_back(std::make_unique<shell>());
    ASSERT_EQ(pty_spawn(started.back()->proc, nullptr), 0);
    const std::string line = "stty size; echo answer-" + std::to_string(i) + "\n";
    ASSERT_EQ(pty_write_all(started.back()->proc, line.data(), line.size()), 0) << i;
  }
  // No echo of the typed line, the window's size, then the answer.
  const pty_size size = pty_current_size();
  for (int i = 0; i < shells; ++i) {
    SCOPED_TRACE(i);
    const std::string expected = std::to_string(size.rows) + " " + std::to_string(size.columns) +
                                 "\r\nanswer-" + std::to_string(i) + "\r\n";
    EXPECT_EQ(read_until(started[static_cast<size_t>(i)]->proc, expected), expected);
  }
}

// Whether this system tells a parent that its child's exec failed: an
// emulator's vfork (qemu-user runs it as a fork) cannot, and its shells then
// end with the status of the child that could not exec.
bool exec_failure_reaches_the_parent() {
  char* argv[] = {const_cast<char*>("/no/such/program"), nullptr};
  char* env[] = {nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, env) != 0) return true;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// A shell that cannot be executed (here: one variable longer than the kernel
// takes for one string) still gives a started shell, one that ends at once
// with status 1: started alone, and started right after another shell (in a
// row, when the start does not wait for the exec).
TEST(Pty, AShellThatCannotBeExecutedEndsWithStatusOne) {
  if (!exec_failure_reaches_the_parent()) GTEST_SKIP() << "an emulated vfork hides a failed exec";
  const std::string longer_than_one_string(200 * 1024, 'x');
  for (bool after_another : {false, true}) {
    SCOPED_TRACE(after_another ? "right after another" : "alone");
    shell first;
    if (after_another) {
      ASSERT_EQ(pty_spawn(first.proc, nullptr), 0);
    }
    env_guard env;
    env.set("QB_PTY_TEST_HUGE", longer_than_one_string);
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
    EXPECT_EQ(reap_within(sh.proc), std::optional<int>(1));
    if (after_another) {
      EXPECT_EQ(ask(first.proc, "echo started"), "started\r\n");
    }
  }
}

// The bridge keeps no core limit of its own (its memory holds secrets), but
// the shells it starts get back the limit it was started with: started
// alone, and started in a row (when a start does not wait for the exec).
TEST(Pty, ShellsGetTheCoreLimitTheBridgeWasStartedWith) {
  // Under qemu-user (found as above) a process that keeps itself private
  // gets no answer from the shells it starts.
  if (!exec_failure_reaches_the_parent()) GTEST_SKIP() << "an emulator's private process";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlim_t limit = test_support::keep_private_over_a_users_core_limit();
    if (limit == 0) _exit(10);
    const std::string users = std::to_string(limit);
    constexpr int shells = 4;
    pty_process procs[shells];
    for (int i = 0; i < shells; ++i) {
      if (pty_spawn(procs[i], nullptr) != 0) _exit(13);
      const std::string line =
          "awk '/^Max core file size/ { print \"limit-\" $5 }' /proc/$$/limits\n";
      if (pty_write_all(procs[i], line.data(), line.size()) != 0) _exit(14);
    }
    int code = 0;
    for (int i = 0; i < shells; ++i) {
      const std::string expected = "limit-" + users + "\r\n";
      const std::string said = read_until(procs[i], expected, 5000);
      if (said.find(expected) == std::string::npos) {
        fprintf(stderr, "shell %d of %d, expected %s, said: %s\n", i + 1, shells, expected.c_str(),
                said.c_str());
        code = 20 + i;
      }
      pty_kill(procs[i]);
      pty_close(procs[i]);
    }
    (void)pty_wait_closed(2000);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pty, ExitCodes) {
  struct end_case {
    const char* name;
    std::string input;   // written to the shell
    int signal_to_send;  // sent to the shell's pid once it answers, 0 for none
    bool use_pty_kill;
    int expected;
  };
  const end_case cases[] = {
      {"exit 3", "exit 3\n", 0, false, 3},
      {"exit 0", "exit\n", 0, false, 0},
      {"exit 255", "exit 255\n", 0, false, 255},
      // An interactive shell ignores SIGTERM, so the program it became takes
      // it; that program is a non-interactive shell before it becomes sleep,
      // so the signal ends it whenever it lands.
      {"SIGTERM", "exec sh -c 'echo ready; exec sleep 1000'\n", SIGTERM, false, -SIGTERM},
      {"pty_kill", "echo ready\n", 0, true, -SIGKILL},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
    const int pid = sh.proc.pid;
    send(sh.proc, c.input);
    if (c.signal_to_send != 0 || c.use_pty_kill) {
      ASSERT_NE(read_until(sh.proc, "ready\r\n").find("ready"), std::string::npos);
      if (c.use_pty_kill) {
        pty_kill(sh.proc);
      } else {
        ASSERT_EQ(kill(pid, c.signal_to_send), 0);
      }
    }
    EXPECT_EQ(reap_within(sh.proc), std::optional<int>(c.expected));
    EXPECT_EQ(sh.proc.alive, 0);

    // Collected exactly once: later calls report nothing and change nothing,
    // and the pid is no longer our child.
    int code = 777;
    EXPECT_EQ(pty_try_reap(sh.proc, code), 0);
    EXPECT_EQ(code, 777);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    pty_kill(sh.proc);  // a collected shell is not signalled again

    pty_close(sh.proc);
    EXPECT_EQ(sh.proc.master, -1);
    EXPECT_EQ(sh.proc.alive, 0);
  }
}

TEST(Pty, ReadAndWriteAfterTheShellEnded) {
  // A broken pipe must never end the bridge: keep the default SIGPIPE action,
  // so a write that raised it would end this test.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);

  {
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
    send(sh.proc, "echo last words; exit 3\n");

    // What the shell printed before it ended is still delivered; after that
    // the terminal reports its hang-up (-1), for good.
    std::string out = read_until(sh.proc, "never printed");
    EXPECT_EQ(out, "last words\r\n");
    char buf[64];
    EXPECT_EQ(pty_read(sh.proc, buf, sizeof buf), -1);
    EXPECT_EQ(reap_within(sh.proc), std::optional<int>(3));
    EXPECT_EQ(pty_read(sh.proc, buf, sizeof buf), -1);

    const std::string more = "echo anyone?\n";
    EXPECT_EQ(pty_write_all(sh.proc, more.data(), more.size()), -1);
    EXPECT_EQ(pty_write_all(sh.proc, more.data(), 0), 0);

    pty_close(sh.proc);
    EXPECT_EQ(sh.proc.master, -1);
    // A closed record does nothing, and closing it again is harmless.
    EXPECT_EQ(pty_read(sh.proc, buf, sizeof buf), -1);
    EXPECT_EQ(pty_write_all(sh.proc, more.data(), more.size()), -1);
    pty_close(sh.proc);
    EXPECT_EQ(sh.proc.master, -1);
  }
  ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
}

TEST(Pty, KillAndCloseEndTheRunningCommand) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  // The command prints its own pid, then becomes `sleep` in the same process.
  send(sh.proc, "sh -c 'echo child=$$.; exec sleep 1000'\n");
  std::string out = read_until(sh.proc, ".\r\n");
  size_t at = out.find("child=");
  ASSERT_NE(at, std::string::npos) << out;
  const int child = std::stoi(out.substr(at + 6));
  ASSERT_GT(child, 0);
  ASSERT_FALSE(process_gone(child));

  pty_kill(sh.proc);
  EXPECT_EQ(reap_within(sh.proc), std::optional<int>(-SIGKILL));
  pty_close(sh.proc);
  // The shell's death and the closed terminal hang up its session, which
  // ends the command it was running.
  EXPECT_TRUE(gone_within(child));
}

TEST(Pty, WriteToAStuckReaderGivesUp) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  // `sleep` never reads, so the terminal's input queue fills up and stays full.
  send(sh.proc, "echo ready; sleep 1000\n");
  ASSERT_NE(read_until(sh.proc, "ready\r\n").find("ready"), std::string::npos);

  std::string flood;
  const std::string line(63, 'x');
  while (flood.size() < (1u << 20)) flood += line + "\n";
  constexpr int limit_ms = 200;
  const long long start = now_ms();
  EXPECT_EQ(pty_write_all_within(sh.proc, flood.data(), flood.size(), limit_ms), -1);
  const long long waited = now_ms() - start;
  // It waited for the terminal rather than failing at the first full queue,
  // and gave up on the short limit, not the bridge's default.
  EXPECT_GE(waited, limit_ms - poll_slice_ms);
  EXPECT_LT(waited, pty_write_limit_ms);
}

TEST(Pty, WriteSomeTakesWhatFitsWithoutWaiting) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  // The shell becomes a `sleep` that never reads: the terminal's input queue
  // fills up and stays full.
  send(sh.proc, "echo ready; exec sleep 1000\n");
  ASSERT_NE(read_until(sh.proc, "ready\r\n").find("ready"), std::string::npos);
  EXPECT_FALSE(pty_output_waiting(sh.proc));

  std::string flood;
  const std::string line(63, 'x');
  while (flood.size() < (1u << 20)) flood += line + "\n";
  // Parts of it fit (the system may free some room as it moves what the
  // terminal holds along), until a write takes nothing: none of them waits.
  const long long start = now_ms();
  size_t taken = 0;
  bool full = false;
  for (int i = 0; i < 1000 && !full && taken < flood.size(); ++i) {
    std::ptrdiff_t n = pty_write_some(sh.proc, flood.data() + taken, flood.size() - taken);
    ASSERT_GE(n, 0);
    full = n == 0;
    taken += static_cast<size_t>(n);
  }
  EXPECT_TRUE(full);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, flood.size());
  EXPECT_EQ(pty_write_some(sh.proc, flood.data(), 0), 0);
  EXPECT_LT(now_ms() - start, 1000);

  // Nobody holds the terminal any more: the write fails rather than vanish.
  pty_kill(sh.proc);
  ASSERT_TRUE(reap_within(sh.proc).has_value());
  EXPECT_EQ(pty_write_some(sh.proc, flood.data(), 1), -1);
}

TEST(Pty, OutputWaitingUntilRead) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  EXPECT_FALSE(pty_output_waiting(sh.proc));
  send(sh.proc, "echo one\n");
  const long long deadline = now_ms() + answer_timeout_ms;
  while (!pty_output_waiting(sh.proc) && now_ms() < deadline) {
    pollfd pfd{sh.proc.master, POLLIN, 0};
    poll(&pfd, 1, poll_slice_ms);
  }
  EXPECT_TRUE(pty_output_waiting(sh.proc));
  EXPECT_EQ(read_until(sh.proc, "one\r\n"), "one\r\n");
  EXPECT_FALSE(pty_output_waiting(sh.proc));
  pty_close(sh.proc);
  EXPECT_FALSE(pty_output_waiting(sh.proc));
}

TEST(Pty, OutputAvailableCountsWhatAReadWouldFind) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  EXPECT_EQ(pty_output_available(sh.proc), 0u);
  send(sh.proc, "printf '%0100d' 0\n");
  const long long deadline = now_ms() + answer_timeout_ms;
  while (pty_output_available(sh.proc) < 100 && now_ms() < deadline) {
    pollfd pfd{sh.proc.master, POLLIN, 0};
    poll(&pfd, 1, poll_slice_ms);
  }
  EXPECT_EQ(pty_output_available(sh.proc), 100u);
  EXPECT_EQ(read_until(sh.proc, std::string(100, '0')), std::string(100, '0'));
  EXPECT_EQ(pty_output_available(sh.proc), 0u);
  pty_close(sh.proc);
  EXPECT_EQ(pty_output_available(sh.proc), 0u);
}

TEST(Pty, ShellHoldsOnlyItsTerminal) {
  // Descriptors the bridge holds without close-on-exec (standing in for a
  // socket or a file someone forgot to mark), at numbers no shell uses.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int leak_a = 100;
  constexpr int leak_b = 101;
  ASSERT_EQ(dup2(fds[0], leak_a), leak_a);
  ASSERT_EQ(dup2(fds[1], leak_b), leak_b);
  close(fds[0]);
  close(fds[1]);

  shell first;
  ASSERT_EQ(pty_spawn(first.proc, nullptr), 0);
  shell second;
  ASSERT_EQ(pty_spawn(second.proc, nullptr), 0);

  // A program the shell starts has 0, 1 and 2, plus the one `ls` opens itself.
  EXPECT_EQ(words(ask(second.proc, "ls -1 /proc/self/fd")),
            (std::set<std::string>{"0", "1", "2", "3"}));
  // The shell itself holds nothing of the bridge: not the leaked pair, not the
  // other session's terminal, only its own terminal (and what it opens).
  std::string shell_fds = ask(second.proc, "ls -1 /proc/$$/fd");
  std::set<std::string> numbers = words(shell_fds);
  EXPECT_EQ(numbers.count("100"), 0u) << shell_fds;
  EXPECT_EQ(numbers.count("101"), 0u) << shell_fds;
  std::string targets = ask(second.proc, "for f in /proc/$$/fd/*; do readlink \"$f\"; done");
  EXPECT_EQ(targets.find("ptmx"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("pipe:"), std::string::npos) << targets;
  EXPECT_NE(targets.find("/dev/pts/"), std::string::npos) << targets;

  close(leak_a);
  close(leak_b);
}

// True while `pid` is a child of ours that has not been collected (running
// or a zombie).
bool our_child(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Pty, CloseHangsUpAtOnceAndTheShellIsCollectedLater) {
  struct close_case {
    const char* name;
    const char* setup;  // what the shell runs before it is closed
    bool ignores_hang_up;
  };
  const close_case cases[] = {
      {"ends on the hang-up", "echo armed\n", false},
      // Never reads again and ignores the hang-up (the shell's process becomes
      // a `sleep` that keeps the ignored signal): killed once its grace time
      // has passed, never waited for. "armed" comes from a shell without job
      // control that the process has already become: the interactive shell's
      // own exec first hands the terminal's process group back, which fails
      // (and ends that shell) once the terminal has hung up.
      {"ignores the hang-up", "trap '' HUP; exec /bin/sh -c 'echo armed; exec sleep 1000'\n", true},
  };
  constexpr int grace_ms = 600;
  for (const close_case& c : cases) {
    SCOPED_TRACE(c.name);
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
    const int pid = sh.proc.pid;
    send(sh.proc, c.setup);
    ASSERT_NE(read_until(sh.proc, "armed\r\n").find("armed"), std::string::npos);

    const long long closed_at = now_ms();
    pty_close_within(sh.proc, grace_ms);  // no kill: the hang-up alone
    EXPECT_EQ(sh.proc.master, -1);
    EXPECT_EQ(sh.proc.alive, 0);
    if (c.ignores_hang_up) {
      // The close did not wait for the shell, and a collection before the
      // grace time has passed leaves it running.
      EXPECT_FALSE(process_gone(pid));
      EXPECT_EQ(pty_reap_closed(), 1u);
      if (now_ms() - closed_at < grace_ms) {
        EXPECT_FALSE(process_gone(pid));
      }
    }
    // Collections without waiting, as the bridge's passes make them, until
    // the shell has ended and been collected.
    const long long deadline = now_ms() + answer_timeout_ms;
    while (pty_reap_closed() > 0 && now_ms() < deadline) usleep(poll_slice_ms * 1000);
    EXPECT_EQ(pty_reap_closed(), 0u);
    if (c.ignores_hang_up) {
      EXPECT_GE(now_ms() - closed_at, grace_ms);
    }
    // Collected by us: neither running nor left a zombie.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(our_child(pid));
    // Closing the closed record again hands nothing over.
    pty_close(sh.proc);
    EXPECT_EQ(pty_reap_closed(), 0u);
  }
}

TEST(Pty, CollectingClosedShellsFallsDueByItself) {
  // The loop wakes for closed shells only when pty_closed_due_ms says: that
  // alone must collect one that ends on the hang-up and kill and collect one
  // that ignores it, within its grace time and soon after it.
  constexpr int grace_ms = 600;
  const char* setups[] = {"echo armed\n", "trap '' HUP; echo armed; exec sleep 1000\n"};
  for (const char* setup : setups) {
    SCOPED_TRACE(setup);
    shell sh;
    ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
    const int pid = sh.proc.pid;
    send(sh.proc, setup);
    ASSERT_NE(read_until(sh.proc, "armed\r\n").find("armed"), std::string::npos);
    EXPECT_EQ(pty_closed_due_ms(), 0);
    // The close reads the clock for the kill time itself, somewhere between
    // these two readings.
    const int64_t before_close = monotonic_ms();
    pty_close_within(sh.proc, grace_ms);
    const int64_t closed_at = monotonic_ms();
    int rounds = 0;
    for (int64_t due = pty_closed_due_ms(); due != 0 && rounds < 100; due = pty_closed_due_ms()) {
      // Never later than the kill its grace time calls for, nor than the
      // longest pause between two looks (a second) from now.
      const int64_t now = monotonic_ms();
      EXPECT_LE(due, now + 1000);
      // Before the earliest kill time the shell cannot have been killed, so
      // its kill time still bounds the next look.
      if (now < before_close + grace_ms) {
        EXPECT_LE(due, closed_at + grace_ms);
      }
      const int64_t left = due - monotonic_ms();
      if (left > 0) usleep(static_cast<useconds_t>(left) * 1000);
      (void)pty_reap_closed();
      ++rounds;
    }
    EXPECT_EQ(pty_closed_due_ms(), 0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(our_child(pid));
    // A handful of looks, not a busy wait: the pauses grow.
    EXPECT_LT(rounds, 20);
  }
}

TEST(Pty, TheEndHandleTurnsReadableWhenTheShellEnds) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  const wait_handle end = pty_end_handle(sh.proc);
  if (end == wait_none) GTEST_SKIP() << "no process descriptors on this kernel";
  EXPECT_EQ(pty_output_handle(sh.proc), sh.proc.master);
  pollfd quiet{end, POLLIN, 0};
  EXPECT_EQ(poll(&quiet, 1, 0), 0);  // running
  send(sh.proc, "exit 3\n");
  pollfd ended{end, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, answer_timeout_ms), 1);
  int code = 0;
  ASSERT_EQ(pty_try_reap(sh.proc, code), 1);
  EXPECT_EQ(code, 3);
  // Valid until the close, which closes it.
  EXPECT_EQ(pty_end_handle(sh.proc), end);
  pty_close(sh.proc);
  EXPECT_EQ(pty_end_handle(sh.proc), wait_none);
  EXPECT_EQ(pty_output_handle(sh.proc), wait_none);
}

TEST(Pty, KilledAndClosedShellsAreCollectedTogether) {
  // Many shells killed and closed at once, as one-shot sessions ending in
  // the same pass are: each close returns at once; one wait collects all.
  constexpr int count = 8;
  std::vector<pty_process> procs(count);
  for (pty_process& p : procs) ASSERT_EQ(pty_spawn(p, nullptr), 0);
  for (pty_process& p : procs) {
    pty_kill(p);
    pty_close(p);
  }
  EXPECT_EQ(pty_wait_closed(answer_timeout_ms), 0u);
  for (const pty_process& p : procs) EXPECT_FALSE(our_child(p.pid)) << p.pid;
}

}  // namespace

#endif  // !_WIN32

TEST(PtySize, ParsesColumnsByRowsAndRefusesAnythingElse) {
  struct size_case {
    const char* text;
    int columns;  // 0: refused
    int rows;
  };
  const size_case cases[] = {
      {"80x24", 80, 24},       {"1x1", 1, 1},     {"32767x32767", 32767, 32767},
      {"0132x050", 132, 50},   {"", 0, 0},        {"80", 0, 0},
      {"80x", 0, 0},           {"x24", 0, 0},     {"80X24", 0, 0},
      {"0x24", 0, 0},          {"80x0", 0, 0},    {"32768x24", 0, 0},
      {"80x24x1", 0, 0},       {" 80x24", 0, 0},  {"-1x24", 0, 0},
      {"99999999999x1", 0, 0}, {"80x24\n", 0, 0},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.text);
    pty_size size{7, 9};
    const int result = pty_parse_size(size, c.text);
    if (c.columns == 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(size.columns, 7);  // untouched
      EXPECT_EQ(size.rows, 9);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(size.columns, c.columns);
      EXPECT_EQ(size.rows, c.rows);
    }
  }
}

TEST(Pty, FlushingTheInputDropsAPartialLine) {
  shell sh;
  ASSERT_EQ(pty_spawn(sh.proc, nullptr), 0);
  ASSERT_EQ(ask(sh.proc, "true"), "");
  send(sh.proc, "echo never-");
  usleep(100000);
  ASSERT_EQ(pty_flush_input(sh.proc), 0);
  EXPECT_EQ(ask(sh.proc, "echo only"), "only\r\n");
}
