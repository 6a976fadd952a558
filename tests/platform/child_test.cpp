// Starting programs on a terminal with a descriptor table of their own, on
// real pseudo-terminals with the real /bin/sh.
#include "platform/posix/child.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int answer_timeout_ms = 20000;

// A fresh terminal: the master, and the name of its other side.
struct terminal {
  int master = -1;
  std::string name;
  terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) name = ptsname(master);
  }
  ~terminal() {
    if (master >= 0) close(master);
  }
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;
};

// Everything the terminal shows until its other side is closed by all.
std::string read_to_hang_up(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, answer_timeout_ms) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last holder of the other side is gone
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Descriptors of the test's own, many of them, all close-on-exec but one:
// standing in for a bridge with thousands of sessions open.
struct many_descriptors {
  static constexpr int count = 3000;
  std::vector<int> fds;
  many_descriptors() {
    for (int i = 0; i < count; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    fds.push_back(open("/dev/null", O_RDONLY));
  }
  ~many_descriptors() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // How many of them are still open in this process.
  int open_count() const {
    int n = 0;
    for (int fd : fds) n += fd >= 0 && fcntl(fd, F_GETFD) != -1;
    return n;
  }
};

// True when an ended child of this process waits to be collected.
bool ended_child_waiting() {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no children
  return info.si_pid != 0;
}

bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The program runs on the terminal as 0, 1 and 2 in the directory asked for,
// holding none of the caller's thousands of descriptors, while the caller
// keeps every one of them (the child shared the caller's table until it took
// its own) and its signal mask.
TEST(ChildSpawn, ProgramGetsOnlyItsTerminalAndTheCallerKeepsEverything) {
  terminal t;
  ASSERT_FALSE(t.name.empty());
  many_descriptors held;
  ASSERT_EQ(held.open_count(), many_descriptors::count + 1);
  test_support::temp_dir dir;
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);

  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>("[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo on-terminal; pwd -P; "
                                    "ls -1 /proc/self/fd; exit 7"),
                  nullptr};
  char* env[] = {nullptr};
  const int pid = child_spawn_on_terminal(t.name.c_str(), real, "/bin/sh", argv, env);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_TRUE(same_mask(before, after));
  EXPECT_EQ(held.open_count(), many_descriptors::count + 1);

  const std::string out = read_to_hang_up(t.master);
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // `ls` holds 0-2 and the directory it reads (3), nothing else.
  EXPECT_EQ(out, "on-terminal\r\n" + std::string(real) + "\r\n0\r\n1\r\n2\r\n3\r\n");
}

// A step that fails leaves nothing behind: -1, no child to collect, the
// caller's descriptors all open and its signal mask as it was.
TEST(ChildSpawn, FailedStartsLeaveNothingBehind) {
  terminal t;
  ASSERT_FALSE(t.name.empty());
  many_descriptors held;
  test_support::temp_dir dir;
  test_support::write_file(dir.file("plain"), "x");
  const std::string missing_terminal = "/dev/pts/no-such-terminal";
  const std::string plain_dir = dir.file("plain"), missing_program = dir.file("no-such-program");
  struct start_case {
    const char* what;
    const char* terminal;
    const char* work_dir;
    const char* path;
  };
  const start_case cases[] = {
      {"no such terminal", missing_terminal.c_str(), nullptr, "/bin/sh"},
      {"directory is a file", t.name.c_str(), plain_dir.c_str(), "/bin/sh"},
      {"no such program", t.name.c_str(), nullptr, missing_program.c_str()},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.what);
    sigset_t before, after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    char* argv[] = {const_cast<char*>(c.path), nullptr};
    char* env[] = {nullptr};
    EXPECT_EQ(child_spawn_on_terminal(c.terminal, c.work_dir, c.path, argv, env), -1);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_TRUE(same_mask(before, after));
    EXPECT_FALSE(ended_child_waiting());
    EXPECT_EQ(held.open_count(), many_descriptors::count + 1);
  }
}

// Starts a child that succeeds, so that later starts need not wait: true when
// they do not (false where this system cannot start without waiting).
bool starts_without_waiting() {
  terminal t;
  if (t.name.empty()) return false;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>("exit 0"), nullptr};
  char* env[] = {nullptr};
  const int pid = child_start_on_terminal(t.name.c_str(), nullptr, "/bin/sh", argv, env, 2, 1);
  if (pid > 0) (void)wait_status(pid);
  return pid > 0 && !child_start_waits();
}

// More children in a row than there are start areas, each started without
// waiting: each runs what it was given (program, arguments, environment,
// directory and terminal), though the caller overwrites its own copies at
// once, with only its terminal open; the caller keeps its thousands of
// descriptors, its signal mask and its errno.
TEST(ChildStart, EachChildRunsWhatItWasGivenThoughTheCallerGoesOn) {
  if (!starts_without_waiting()) GTEST_SKIP() << "this system starts children only by waiting";
  constexpr int children = 40;
  many_descriptors held;
  test_support::temp_dir dirs[2];
  std::string real[2];
  for (int d = 0; d < 2; ++d) {
    char resolved[4096];
    ASSERT_NE(realpath(dirs[d].path().c_str(), resolved), nullptr);
    real[d] = resolved;
  }
  std::vector<std::unique_ptr<terminal>> terminals;
  std::vector<int> pids;
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  for (int i = 0; i < children; ++i) {
    terminals.push_back(std::make_unique<terminal>());
    ASSERT_FALSE(terminals.back()->name.empty());
    std::string name = terminals.back()->name;
    std::string dir = real[i % 2];
    std::string program = "/bin/sh";
    std::string flag = "-c";
    std::string script = "printf '%s %s\\n' \"$0\" \"$QB_CHILD_MARK\"; pwd -P; ls -1 /proc/self/fd";
    std::string zero = "child-" + std::to_string(i);
    std::string mark = "QB_CHILD_MARK=mark-" + std::to_string(i);
    char* argv[] = {program.data(), flag.data(), script.data(), zero.data(), nullptr};
    char* env[] = {mark.data(), nullptr};
    errno = EDOM;
    const int pid =
        child_start_on_terminal(name.c_str(), dir.c_str(), program.c_str(), argv, env, 2, 1);
    EXPECT_EQ(errno, EDOM);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    for (std::string* text : {&name, &dir, &program, &flag, &script, &zero, &mark})
      std::fill(text->begin(), text->end(), 'x');
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_TRUE(same_mask(before, after));
  EXPECT_EQ(held.open_count(), many_descriptors::count + 1);
  for (int i = 0; i < children; ++i) {
    SCOPED_TRACE(i);
    // Its status first: a child that never opened its terminal leaves no
    // hang-up to read up to.
    const int status = wait_status(pids[static_cast<size_t>(i)]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = read_to_hang_up(terminals[static_cast<size_t>(i)]->master);
    EXPECT_EQ(out, "child-" + std::to_string(i) + " mark-" + std::to_string(i) + "\r\n" +
                       real[i % 2] + "\r\n0\r\n1\r\n2\r\n3\r\n");
  }
}

// A step that fails in a child started without waiting ends the child with
// the status asked for (the directory's, or the one for every other step),
// and touches nothing of the caller's: not its descriptors, not its signal
// mask, not its errno (the child shares the caller's memory until its exec).
TEST(ChildStart, AFailedStepEndsTheChildWithItsStatusAndLeavesTheCallerAlone) {
  if (!starts_without_waiting()) GTEST_SKIP() << "this system starts children only by waiting";
  terminal t;
  ASSERT_FALSE(t.name.empty());
  many_descriptors held;
  test_support::temp_dir dir;
  test_support::write_file(dir.file("plain"), "x");
  const std::string missing_terminal = "/dev/pts/no-such-terminal";
  const std::string plain_dir = dir.file("plain"), missing_dir = dir.file("missing");
  const std::string missing_program = dir.file("no-such-program");
  constexpr int bad_dir = 42, failed = 43;
  struct start_case {
    const char* what;
    const char* terminal;
    const char* work_dir;
    const char* path;
    int status;
  };
  const start_case cases[] = {
      {"no such terminal", missing_terminal.c_str(), nullptr, "/bin/sh", failed},
      {"directory is a file", t.name.c_str(), plain_dir.c_str(), "/bin/sh", bad_dir},
      {"no such directory", t.name.c_str(), missing_dir.c_str(), "/bin/sh", bad_dir},
      {"no such program", t.name.c_str(), nullptr, missing_program.c_str(), failed},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.what);
    sigset_t before, after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    char* argv[] = {const_cast<char*>(c.path), nullptr};
    char* env[] = {nullptr};
    errno = EDOM;
    const int pid =
        child_start_on_terminal(c.terminal, c.work_dir, c.path, argv, env, bad_dir, failed);
    ASSERT_GT(pid, 0);
    const int status = wait_status(pid);
    EXPECT_EQ(errno, EDOM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_TRUE(same_mask(before, after));
    EXPECT_FALSE(ended_child_waiting());
    EXPECT_EQ(held.open_count(), many_descriptors::count + 1);
  }
}

}  // namespace
