// Awaiting-input detection: the read system call's number per processor, the
// blocked-on-terminal test over fixture trees shaped like /proc (the kernel's
// own files cannot be staged for a foreign or privileged process), and a
// step on a real shell reported, answered and given a fresh budget.
#include "bridge/input_wait.h"

#include <gtest/gtest.h>

#include <string>

#ifdef __linux__
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "bridge/session_harness.h"
#include "bridge/steps.h"
#include "support/test_support.h"
#endif

namespace {

TEST(InputWaitSyscall, ReadNumberOfEachProcessorFamily) {
  EXPECT_EQ(input_wait_read_syscall(input_wait_arch::x86_64), 0);
  EXPECT_EQ(input_wait_read_syscall(input_wait_arch::aarch64), 63);
  EXPECT_EQ(input_wait_read_syscall(input_wait_arch::other), -1);
}

TEST(InputWaitSyscall, BuildPicksItsOwnFamily) {
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_EQ(input_wait_target_arch(), input_wait_arch::x86_64);
  EXPECT_EQ(input_wait_read_syscall(input_wait_target_arch()), 0);
#elif defined(__aarch64__) || defined(_M_ARM64)
  EXPECT_EQ(input_wait_target_arch(), input_wait_arch::aarch64);
  EXPECT_EQ(input_wait_read_syscall(input_wait_target_arch()), 63);
#else
  EXPECT_EQ(input_wait_target_arch(), input_wait_arch::other);
#endif
}

#ifdef __linux__

// One process of a fixture tree: the files the probe reads, absent when unset.
struct fake_process {
  std::optional<std::string> syscall = std::nullopt;
  bool syscall_denied = false;          // the file is there but unreadable (another user's process)
  std::map<int, std::string> fds = {};  // descriptor -> link target
  std::optional<std::string> wchan = std::nullopt;
  std::optional<std::string> stat = std::nullopt;
  std::map<unsigned long, std::string> mem = {};  // address -> bytes there
  std::map<int, std::string> fdinfo = {};         // descriptor -> fdinfo text
};

// A /proc-like tree in a temporary directory that an unprivileged user may read.
class fake_proc {
 public:
  fake_proc() { EXPECT_EQ(chmod(dir_.path().c_str(), 0755), 0); }
  const std::string& root() const { return dir_.path(); }

  void add(long pid, const fake_process& p) {
    std::string base = dir_.file(std::to_string(pid));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/fd").c_str(), 0755), 0);
    if (p.syscall) write(base + "/syscall", *p.syscall, p.syscall_denied ? 0000 : 0644);
    for (const auto& [fd, target] : p.fds)
      ASSERT_EQ(symlink(target.c_str(), (base + "/fd/" + std::to_string(fd)).c_str()), 0);
    if (p.wchan) write(base + "/wchan", *p.wchan, 0644);
    if (p.stat) write(base + "/stat", *p.stat, 0644);
    if (!p.fdinfo.empty()) {
      ASSERT_EQ(mkdir((base + "/fdinfo").c_str(), 0755), 0);
    }
    for (const auto& [fd, text] : p.fdinfo)
      write(base + "/fdinfo/" + std::to_string(fd), text, 0644);
    if (p.mem.empty()) return;
    // A sparse file: each piece at its address.
    FILE* mem = std::fopen((base + "/mem").c_str(), "wb");
    ASSERT_NE(mem, nullptr);
    for (const auto& [address, bytes] : p.mem) {
      ASSERT_EQ(fseeko(mem, static_cast<off_t>(address), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), mem), bytes.size());
    }
    std::fclose(mem);
  }
  void add_dir(const std::string& name) { ASSERT_EQ(mkdir(dir_.file(name).c_str(), 0755), 0); }

 private:
  static void write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  test_support::temp_dir dir_;
};

// tty_input_wait_at as a user without the right to read other users' files:
// the tests may run as root, who could read the "unreadable" file.
int tty_input_wait_unprivileged(const std::string& root, long pid, bool foreign = true) {
  pid_t child = fork();
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(99);
    _exit(tty_input_wait_at(root, pid, foreign));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A syscall line for system call `number` with `first` as its first argument.
std::string syscall_line(long number, unsigned long first) {
  char line[160];
  std::snprintf(line, sizeof line,
                "%ld 0x%lx 0x7ffd3c1a4e10 0x2000 0x0 0x0 0x0 0x7ffd3c1a4d88 0x7f4c2a1b3e8e\n",
                number, first);
  return line;
}

TEST(TtyInputWait, EachSourceOfTheBlockedOnTerminalTest) {
  const long read_nr = input_wait_read_syscall(input_wait_target_arch());
  ASSERT_GE(read_nr, 0) << "no read system call number for this processor";
  const std::string sleeping = "4242 (sudo) S 4000 4242 4000 34816 4242 4194560 150 0 0 0\n";
  struct wait_case {
    const char* name;
    fake_process p;
    int waiting;
  };
  const wait_case cases[] = {
      {"read on the terminal's slave",
       {.syscall = syscall_line(read_nr, 0), .fds = {{0, "/dev/pts/3"}}},
       1},
      {"read on the controlling terminal",
       {.syscall = syscall_line(read_nr, 10), .fds = {{10, "/dev/tty"}}},
       1},
      {"read on a pipe", {.syscall = syscall_line(read_nr, 0), .fds = {{0, "pipe:[4711]"}}}, 0},
      {"read on a serial line",
       {.syscall = syscall_line(read_nr, 0), .fds = {{0, "/dev/ttyS0"}}},
       0},
      {"read on a descriptor that is gone",
       {.syscall = syscall_line(read_nr, 5), .fds = {{0, "/dev/pts/3"}}},
       0},
      {"another system call on the terminal",
       {.syscall = syscall_line(read_nr + 7, 0), .fds = {{0, "/dev/pts/3"}}},
       0},
      {"running, waiting in the terminal's read routine",
       {.syscall = "running\n", .wchan = "n_tty_read"},
       1},
      {"no system call file, waiting in tty_read", {.wchan = "tty_read"}, 1},
      {"running with a generic wait channel", {.syscall = "running\n", .wchan = "wait_woken"}, 0},
      {"blocked outside a system call",
       {.syscall = "-1 0x7ffd3c1a4e10 0x7f4c2a1b3e8e\n", .wchan = "0"},
       0},
      {"unreadable syscall text", {.syscall = "garbage\n", .fds = {{0, "/dev/pts/3"}}}, 0},
      {"no files at all", {}, 0},
      {"syscall file missing, sleeping", {.stat = sleeping}, 0},
      {"readable syscall file of a sleeping process",
       {.syscall = syscall_line(read_nr + 7, 0), .stat = sleeping},
       0},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_proc proc;
    proc.add(4242, c.p);
    EXPECT_EQ(tty_input_wait_at(proc.root(), 4242), c.waiting);
  }
  fake_proc empty;
  EXPECT_EQ(tty_input_wait_at(empty.root(), 0), 0);
  EXPECT_EQ(tty_input_wait_at(empty.root() + "/missing", 4242), 0);
}

TEST(InputWaitSyscall, WaitingCallsOfEachProcessorFamily) {
  struct call_case {
    input_wait_arch arch;
    long number;
    input_wait_call call;
  };
  const call_case cases[] = {
      {input_wait_arch::x86_64, 0, input_wait_call::read},
      {input_wait_arch::x86_64, 7, input_wait_call::poll},
      {input_wait_arch::x86_64, 271, input_wait_call::poll},
      {input_wait_arch::x86_64, 23, input_wait_call::select},
      {input_wait_arch::x86_64, 270, input_wait_call::select},
      {input_wait_arch::x86_64, 232, input_wait_call::epoll},
      {input_wait_arch::x86_64, 281, input_wait_call::epoll},
      {input_wait_arch::x86_64, 441, input_wait_call::epoll},
      {input_wait_arch::x86_64, 35, input_wait_call::none},  // nanosleep
      {input_wait_arch::x86_64, 61, input_wait_call::none},  // wait4
      {input_wait_arch::aarch64, 63, input_wait_call::read},
      {input_wait_arch::aarch64, 73, input_wait_call::poll},
      {input_wait_arch::aarch64, 72, input_wait_call::select},
      {input_wait_arch::aarch64, 22, input_wait_call::epoll},
      {input_wait_arch::aarch64, 441, input_wait_call::epoll},
      // x86-64's poll, select and epoll_wait numbers are other calls there.
      {input_wait_arch::aarch64, 7, input_wait_call::none},
      {input_wait_arch::aarch64, 23, input_wait_call::none},
      {input_wait_arch::aarch64, 232, input_wait_call::none},
      {input_wait_arch::aarch64, 0, input_wait_call::none},
      {input_wait_arch::other, 0, input_wait_call::none},
      {input_wait_arch::other, 63, input_wait_call::none},
  };
  for (const call_case& c : cases)
    EXPECT_EQ(input_wait_call_of(c.arch, c.number), c.call)
        << static_cast<int>(c.arch) << " " << c.number;
}

// The number of a call of kind `call` on the processor this test runs on.
long call_number(input_wait_call call) {
  for (long n = 0; n < 512; ++n)
    if (input_wait_call_of(input_wait_target_arch(), n) == call) return n;
  return -1;
}

// A syscall line for call `number` with its first three arguments.
std::string syscall_args(long number, unsigned long a, unsigned long b, unsigned long c) {
  char line[160];
  std::snprintf(line, sizeof line, "%ld 0x%lx 0x%lx 0x%lx 0x0 0x0 0x0 0x7ffd3c1a4d88 0x7f4c2a1b\n",
                number, a, b, c);
  return line;
}

// struct pollfd entries as the process's memory holds them.
std::string pollfds(const std::vector<std::pair<int32_t, int16_t>>& entries) {
  std::string bytes;
  for (auto [fd, events] : entries) {
    const int16_t revents = 0;
    bytes.append(reinterpret_cast<const char*>(&fd), sizeof fd);
    bytes.append(reinterpret_cast<const char*>(&events), sizeof events);
    bytes.append(reinterpret_cast<const char*>(&revents), sizeof revents);
  }
  return bytes;
}

// A select read set with descriptors `fds`, of `words` longs.
std::string fd_set_of(const std::vector<int>& fds, size_t words) {
  std::vector<unsigned long> set(words, 0);
  constexpr size_t bits = 8 * sizeof(unsigned long);
  for (int fd : fds) set[static_cast<size_t>(fd) / bits] |= 1UL << (static_cast<size_t>(fd) % bits);
  return std::string(reinterpret_cast<const char*>(set.data()), set.size() * sizeof set[0]);
}

// An epoll instance's fdinfo text with targets (descriptor, event mask).
std::string epoll_info(const std::vector<std::pair<int, unsigned>>& targets) {
  std::string text = "pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\n";
  for (auto [fd, events] : targets) {
    char line[160];
    std::snprintf(line, sizeof line, "tfd: %8d events: %8x data: %16llx  pos:0 ino:4 sdev:d\n", fd,
                  events, static_cast<unsigned long long>(fd));
    text += line;
  }
  return text;
}

// poll, select and epoll waits: waiting when a descriptor they wait to read
// is open on a terminal, as the call's arguments (in the process's memory)
// or the epoll instance's targets (in its fdinfo file) show.
TEST(TtyInputWait, PollSelectAndEpollWaitsOnTheTerminal) {
  const long poll_nr = call_number(input_wait_call::poll);
  const long select_nr = call_number(input_wait_call::select);
  const long epoll_nr = call_number(input_wait_call::epoll);
  if (poll_nr < 0) GTEST_SKIP() << "no system call numbers for this processor";
  constexpr unsigned long at = 0x10000;
  const std::map<int, std::string> fds = {{0, "/dev/pts/3"},
                                          {1, "/dev/pts/3"},
                                          {3, "socket:[4711]"},
                                          {4, "anon_inode:[eventfd]"},
                                          {5, "anon_inode:[eventpoll]"},
                                          {9, "/dev/tty"},
                                          {70, "pipe:[99]"}};
  const int16_t in = 0x1, out = 0x4, rdnorm = 0x40;
  struct wait_case {
    const char* name;
    std::string syscall;
    std::map<unsigned long, std::string> mem;
    std::map<int, std::string> fdinfo;
    int waiting;
  };
  const std::vector<wait_case> cases = {
      {"poll reading the terminal and a socket",
       syscall_args(poll_nr, at, 2, 0),
       {{at, pollfds({{3, in}, {0, in}})}},
       {},
       1},
      {"poll reading the controlling terminal",
       syscall_args(poll_nr, at, 1, 0),
       {{at, pollfds({{9, rdnorm}})}},
       {},
       1},
      {"poll writing the terminal only",
       syscall_args(poll_nr, at, 1, 0),
       {{at, pollfds({{1, out}})}},
       {},
       0},
      {"poll reading a socket and a pipe",
       syscall_args(poll_nr, at, 2, 0),
       {{at, pollfds({{3, in}, {70, in}})}},
       {},
       0},
      {"poll with the terminal's entry switched off",
       syscall_args(poll_nr, at, 2, 0),
       {{at, pollfds({{-1, in}, {3, in}})}},
       {},
       0},
      {"poll beyond its count",
       syscall_args(poll_nr, at, 1, 0),
       {{at, pollfds({{3, in}, {0, in}})}},
       {},
       0},
      {"poll with memory that cannot be read", syscall_args(poll_nr, at, 1, 0), {}, {}, 0},
      {"poll of nothing", syscall_args(poll_nr, 0, 0, 0), {}, {}, 0},
      {"select reading the terminal",
       syscall_args(select_nr, 1, at, 0),
       {{at, fd_set_of({0}, 1)}},
       {},
       1},
      {"select reading a pipe and the controlling terminal",
       syscall_args(select_nr, 71, at, 0),
       {{at, fd_set_of({9, 70}, 2)}},
       {},
       1},
      {"select reading a socket",
       syscall_args(select_nr, 4, at, 0),
       {{at, fd_set_of({3}, 1)}},
       {},
       0},
      {"select whose count stops before the terminal",
       syscall_args(select_nr, 5, at, 0),
       {{at, fd_set_of({3, 9}, 1)}},
       {},
       0},
      {"select with only a write set",
       syscall_args(select_nr, 2, 0, at),
       {{at, fd_set_of({1}, 1)}},
       {},
       0},
      {"epoll on the terminal and an eventfd",
       syscall_args(epoll_nr, 5, at, 16),
       {},
       {{5, epoll_info({{4, 0x1}, {0, 0x19}})}},
       1},
      {"epoll on sockets and an eventfd",
       syscall_args(epoll_nr, 5, at, 16),
       {},
       {{5, epoll_info({{3, 0x19}, {4, 0x1}})}},
       0},
      {"epoll waiting to write the terminal",
       syscall_args(epoll_nr, 5, at, 16),
       {},
       {{5, epoll_info({{1, 0x4}})}},
       0},
      {"epoll without its fdinfo", syscall_args(epoll_nr, 5, at, 16), {}, {}, 0},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_proc proc;
    proc.add(4242, {.syscall = c.syscall, .fds = fds, .mem = c.mem, .fdinfo = c.fdinfo});
    EXPECT_EQ(tty_input_wait_at(proc.root(), 4242), c.waiting);
  }
}

TEST(TtyInputWait, ForeignProcessCountsByItsState) {
  struct state_case {
    const char* name;
    std::optional<std::string> stat;
    int waiting;
  };
  const state_case cases[] = {
      {"sleeping", "4242 (sudo) S 4000 4242 4000 34816 4242\n", 1},
      {"uninterruptible", "4242 (sudo) D 4000 4242\n", 1},
      {"running", "4242 (sudo) R 4000 4242\n", 0},
      {"stopped", "4242 (sudo) T 4000 4242\n", 0},
      {"a name with brackets and spaces", "4242 (a) b) S) S 1 4242\n", 1},
      {"a name hiding a sleeping state", "4242 (x) S) R 1 4242\n", 0},
      {"no space after the name", "4242 (sudo)S 1 4242\n", 0},
      {"no name", "4242 sudo S 1 4242\n", 0},
      {"no stat file", std::nullopt, 0},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_proc proc;
    proc.add(4242, {.syscall = "0 0x0 0x0\n",
                    .syscall_denied = true,
                    .fds = {{0, "/dev/pts/3"}},
                    .stat = c.stat});
    EXPECT_EQ(tty_input_wait_unprivileged(proc.root(), 4242), c.waiting);
    // Unless the output ends like a prompt, a privileged program that
    // sleeps is taken to be merely running.
    EXPECT_EQ(tty_input_wait_unprivileged(proc.root(), 4242, false), 0);
  }
}

// Whether a step's output ends like a prompt: visible text after the last
// line feed, across the chunks it came in.
TEST(InputWaitPromptTail, VisibleTextAfterTheLastLineFeed) {
  struct tail_case {
    const char* name;
    std::vector<std::string> chunks;
    uint32_t prompt;
  };
  const tail_case cases[] = {
      {"nothing yet", {}, 0},
      {"a password prompt", {"[sudo] password for dev: "}, 1},
      {"a finished line", {"make: Leaving directory\r\n"}, 0},
      {"blanks and returns after the line", {"done\n", "  \r\t"}, 0},
      {"a prompt after lines", {"line 1\nline 2\n", "Continue? [y/N] "}, 1},
      {"a line feed in the next chunk", {"Password:", "\n"}, 0},
      {"text in a later chunk", {"\n", "x"}, 1},
      {"UTF-8 text", {"\n\xC3\xA9"}, 1},
      {"only a delete byte", {"\n\x7F"}, 0},
  };
  for (const tail_case& c : cases) {
    SCOPED_TRACE(c.name);
    pty_session s;
    for (const std::string& chunk : c.chunks)
      input_wait_note_output(
          s, std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    EXPECT_EQ(s.prompt_tail, c.prompt);
  }
}

TEST(InputWaitScanGroup, FindsAReaderOfTheGroupBesidesItsLeader) {
  const long read_nr = input_wait_read_syscall(input_wait_target_arch());
  ASSERT_GE(read_nr, 0);
  fake_proc proc;
  proc.add_dir("self");
  proc.add_dir("sys");
  // The interactive shell: reads the terminal, but is in a group of its own.
  proc.add(100, {syscall_line(read_nr, 0),
                 false,
                 {{0, "/dev/pts/1"}},
                 std::nullopt,
                 "100 (sh) S 1 100 100 34817\n"});
  // The group's leader reads the terminal too, but the walk leaves it out
  // (its caller has tested it already).
  proc.add(200, {syscall_line(read_nr, 0),
                 false,
                 {{0, "/dev/pts/1"}},
                 std::nullopt,
                 "200 (make) S 100 200 100 34817\n"});
  // A member waiting for its child.
  proc.add(201, {syscall_line(read_nr + 61, 0),
                 false,
                 {{0, "/dev/pts/1"}},
                 std::nullopt,
                 "201 (sh) S 200 200 100 34817\n"});
  // A member of another group reading the terminal.
  proc.add(202, {syscall_line(read_nr, 0),
                 false,
                 {{0, "/dev/pts/1"}},
                 std::nullopt,
                 "202 (cat) S 100 300 100 34817\n"});
  // Its stat line is cut short.
  proc.add(
      203,
      {.syscall = syscall_line(read_nr, 0), .fds = {{0, "/dev/pts/1"}}, .stat = "203 (cat) S\n"});
  // The reader the walk must find.
  proc.add(204, {syscall_line(read_nr, 3),
                 false,
                 {{3, "/dev/tty"}},
                 std::nullopt,
                 "204 (head) S 201 200 100 34817\n"});
  EXPECT_EQ(input_wait_scan_group(proc.root(), 200), 204);
  EXPECT_EQ(input_wait_scan_group(proc.root(), 100), 0);
  EXPECT_EQ(input_wait_scan_group(proc.root(), 300), 202);
  EXPECT_EQ(input_wait_scan_group(proc.root(), 400), 0);
  EXPECT_EQ(input_wait_scan_group(proc.root() + "/missing", 200), 0);
}

TEST(InputWaitProbe, ClosedTerminalFindsNothing) {
  pty_process closed{};
  long found = 77;
  EXPECT_EQ(input_wait_probe(found, closed), 0);
  EXPECT_EQ(found, 77);
}

// Whether the kernel numbers system calls as this build does. Under a
// user-mode emulator /proc shows the host's calls (and the shells it starts
// are host programs), so a live probe cannot see a read there.
bool kernel_numbers_as_built() {
  char line[256] = {};
  FILE* f = std::fopen("/proc/self/syscall", "r");
  if (!f) return false;
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // This process is reading the file: the call shown is read.
  return got && std::strtol(line, nullptr, 10) == input_wait_read_syscall(input_wait_target_arch());
}

std::string b64(const std::string& s) {
  std::string out(base64_encoded_length(s.size()) + 1, '\0');
  out.resize(base64_encode(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
  return out;
}

// A step that prints past its head budget and then prompts: everything up to
// the prompt (truncation notice and tail included) comes first, then one
// step_awaiting_input; the step loses its deadline and its one-shot close, and
// the answer's output is counted afresh.
TEST(StepsCheckWaiting, PromptReportedOnceAfterItsOutputWithAFreshBudget) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  harness::bridge b(4);
  const std::string command =
      "head -c 30000 /dev/zero | tr '\\0' x; printf 'name? '; read a; echo \"hi $a\"";
  const auto sent = std::chrono::steady_clock::now();
  b.send(R"({"type":"run","blockId":"ask","cmdB64":")" + b64(command) +
         R"(","output":"wide","timeoutMs":60000})");
  int started = b.wait_type("run_started");
  ASSERT_GE(started, 0);
  const std::string id = harness::member(b.events()[started], "sessionId");
  pty_session* s = b.slot(id);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->deadline_ms, 0);
  EXPECT_EQ(s->one_shot, 1u);

  int waiting = b.wait_type("step_awaiting_input", started, 15000);
  ASSERT_GE(waiting, 0);
  // Two checks 250 ms apart, the first one no sooner than 500 ms after the
  // wrapper was written.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(750));
  EXPECT_EQ(b.events()[waiting], R"({"type":"step_awaiting_input","sessionId":")" + id +
                                     R"(","blockId":"ask","shellPid":)" +
                                     std::to_string(s->pty.pid) +
                                     R"(,"passwordPrompt":false,"truncated":true})");
  EXPECT_EQ(b.output(id, 0, waiting), std::string(10000, 'x') +
                                          "\n\n... [truncated 10006 chars] ...\n\n" +
                                          std::string(9994, 'x') + "name? ");
  EXPECT_EQ(s->state, session_state::running);
  EXPECT_EQ(s->deadline_ms, 0);
  EXPECT_EQ(s->one_shot, 0u);
  EXPECT_EQ(s->pending_len, 0u);
  EXPECT_EQ(s->output.total_seen, 0u);
  EXPECT_EQ(s->output.head_sent, 0u);
  EXPECT_EQ(s->output.tail_len, 0u);
  EXPECT_EQ(s->output.truncated, 0u);
  EXPECT_EQ(s->output.notice_sent, 0u);
  EXPECT_EQ(s->output.head_limit, 10000u);

  // The wait goes on: later checks count but send nothing.
  const size_t after = b.count();
  EXPECT_EQ(b.wait_type("step_awaiting_input", after, 1000), -1);
  EXPECT_GE(s->wait_hits, 3u);

  b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + b64("bob\n") + "\"}");
  EXPECT_EQ(s->wait_hits, 0u);
  int done = b.wait_type("step_done", after);
  ASSERT_GE(done, 0);
  EXPECT_EQ(b.events()[done], R"({"type":"step_done","sessionId":")" + id +
                                  R"(","blockId":"ask","shellPid":)" + std::to_string(s->pty.pid) +
                                  R"(,"exitCode":0,"timedOut":false,"truncated":false})");
  EXPECT_EQ(b.output(id, waiting), "hi bob\r\n");
  // Resumable: still there, idle.
  ASSERT_EQ(b.slot(id), s);
  EXPECT_EQ(s->state, session_state::idle);
}

#endif

}  // namespace
