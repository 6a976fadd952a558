// Session shells on real pseudo consoles: the terminal layer driven against a
// real cmd.exe, started through console_shell.exe (built beside this test
// program), which gives cmd.exe the console's own handles where Wine gives a
// child started on a pseudo console none.
//
// Under Wine two things cannot be shown, and the tests that need them skip
// there with the reason: ResizePseudoConsole answers E_NOTIMPL, and Ctrl+C
// typed into the console reaches no program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/windows/pty_windows.h"
#include "support/console_text.h"

namespace {

// Long enough for a start of cmd.exe under Wine many times over.
constexpr int answer_ms = 20000;
// A call that must not wait is given this long before it counts as stuck.
constexpr DWORD stuck_ms = 5000;

std::string beside_this_program(const char* name) {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

const std::string& launcher() {
  static const std::string path = beside_this_program("console_shell.exe");
  return path;
}

// The command that runs the launcher in one of its modes, typed into cmd.exe.
std::string launcher_command(const std::string& mode) {
  return "\"" + launcher() + "\" " + mode;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Runs `work` on a thread of its own: true when it returned within `limit_ms`.
// A call that hangs is left behind (the test fails rather than hangs).
template <typename Work>
bool returns_within(Work& work, DWORD limit_ms) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        (*static_cast<Work*>(context))();
        return 0;
      },
      &work, 0, nullptr);
  if (thread == nullptr) return false;
  const bool done = WaitForSingleObject(thread, limit_ms) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return done;
}

// The ids of the processes in the shell's job.
std::vector<uint64_t> job_processes(const pty_process& proc) {
  pty_id_list ids;
  if (pty_job_process_ids(ids, pty_query_job, proc.job) != 0) return {};
  return std::vector<uint64_t>(ids.ids.get(), ids.ids.get() + ids.count);
}

// Handles to watch processes end.
struct watched {
  std::vector<HANDLE> handles;
  ~watched() {
    for (HANDLE h : handles) CloseHandle(h);
  }
  void add(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
      if (h != nullptr) handles.push_back(h);
    }
  }
  bool all_ended_within(DWORD limit_ms) const {
    const int64_t end = monotonic_ms() + limit_ms;
    for (HANDLE h : handles) {
      int64_t left = end - monotonic_ms();
      if (WaitForSingleObject(h, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0)
        return false;
    }
    return true;
  }
};

class ConsoleShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(_putenv_s("BRIDGE_SHELL", launcher().c_str()), 0);
    ASSERT_EQ(pty_spawn(proc_, nullptr), 0);
    ASSERT_NE(proc_.job, nullptr);
    // The prompt: cmd.exe reads its input from here on.
    ASSERT_TRUE(read_until(">")) << raw_;
  }
  void TearDown() override {
    pty_kill(proc_);
    pty_close(proc_);
    (void)pty_wait_closed(pty_close_grace_ms + 1000);
    (void)_putenv_s("BRIDGE_SHELL", "");
  }

  // Reads until what the console shows, from the mark on, holds `text`.
  bool read_until(const std::string& text, int limit_ms = answer_ms) {
    const int64_t end = monotonic_ms() + limit_ms;
    char buf[4096];
    for (;;) {
      if (test_support::console_text(raw_.substr(mark_)).find(text) != std::string::npos)
        return true;
      std::ptrdiff_t n = pty_read(proc_, buf, sizeof buf);
      if (n > 0) {
        raw_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 || monotonic_ms() >= end) return false;
      Sleep(5);
    }
  }
  // From here on read_until looks only at what comes next.
  void mark() { mark_ = raw_.size(); }
  std::string shown() const { return test_support::console_text(raw_.substr(mark_)); }

  void type(const std::string& text) {
    ASSERT_EQ(pty_write_all(proc_, text.data(), text.size()), 0);
  }

  std::optional<int> reap_within(int limit_ms = answer_ms) {
    const int64_t end = monotonic_ms() + limit_ms;
    char buf[4096];
    int code = 0;
    while (pty_try_reap(proc_, code) == 0) {
      if (monotonic_ms() >= end) return std::nullopt;
      // The console's output is read meanwhile, as the bridge does.
      if (pty_read(proc_, buf, sizeof buf) <= 0) Sleep(5);
    }
    return code;
  }

  // Waits until the job holds at least `count` processes; their ids.
  std::vector<uint64_t> job_of_at_least(size_t count) {
    const int64_t end = monotonic_ms() + answer_ms;
    std::vector<uint64_t> ids = job_processes(proc_);
    while (ids.size() < count && monotonic_ms() < end) {
      Sleep(10);
      ids = job_processes(proc_);
    }
    return ids;
  }

  pty_process proc_{};
  std::string raw_;
  size_t mark_ = 0;
};

}  // namespace

TEST_F(ConsoleShell, TypedCommandsPrintAndTheShellEndsWithItsExitCode) {
  mark();
  type("echo typed& echo words\n");
  ASSERT_TRUE(read_until("\r\ntyped\r\nwords\r\n")) << shown();
  type("exit 5\n");
  EXPECT_EQ(reap_within(), std::optional<int>(5));
}

// A console ends a line at Enter (a carriage return); a line feed alone would
// be Ctrl+J. Every typed line end ends the line, each a line of its own.
TEST_F(ConsoleShell, EveryTypedLineEndEndsTheLine) {
  struct line_end {
    const char* name;
    const char* typed;
  };
  for (const line_end& c : {line_end{"lf", "\n"}, line_end{"cr", "\r"}, line_end{"crlf", "\r\n"}}) {
    SCOPED_TRACE(c.name);
    mark();
    type(std::string("echo ended-by-") + c.name + c.typed);
    EXPECT_TRUE(read_until(std::string("\r\nended-by-") + c.name + "\r\n")) << shown();
    EXPECT_EQ(shown().find("^J"), std::string::npos) << shown();
  }
}

TEST_F(ConsoleShell, InputReachesAProgramThatReadsIt) {
  mark();
  type(launcher_command("read-line") + "\n");
  type("typed for the program\n");
  ASSERT_TRUE(read_until("read:typed for the program\r\n")) << shown();
  // The shell reads what follows again.
  type("echo back& echo in-shell\n");
  EXPECT_TRUE(read_until("back\r\nin-shell\r\n")) << shown();
}

TEST_F(ConsoleShell, BurstOf3000LinesArrivesWholeAndInOrder) {
  constexpr int lines = 3000;
  mark();
  type(launcher_command("lines " + std::to_string(lines)) + "\n");
  ASSERT_TRUE(read_until("line " + std::to_string(lines) + "\r\n")) << shown().substr(0, 2000);
  // Every line once, in order.
  const std::string text = shown();
  int next = 1;
  size_t at = 0;
  while ((at = text.find("\r\nline ", at)) != std::string::npos) {
    at += 2;
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(text.substr(at, end - at), "line " + std::to_string(next)) << "line " << next;
    ++next;
  }
  EXPECT_EQ(next, lines + 1);
}

TEST_F(ConsoleShell, KillEndsTheShellAndEverythingItStarted) {
  type(launcher_command("spin") + "\n");
  // The launcher, cmd.exe and the program it started.
  std::vector<uint64_t> ids = job_of_at_least(3);
  ASSERT_GE(ids.size(), 3u);
  watched all;
  all.add(ids);
  ASSERT_EQ(all.handles.size(), ids.size());
  pty_kill(proc_);
  EXPECT_EQ(reap_within(), std::optional<int>(static_cast<int>(pty_kill_exit_code)));
  EXPECT_TRUE(all.all_ended_within(answer_ms));
}

// Nobody reads the console while it prints without end: its host waits to
// write. Closing must not wait for it, and the shell and its job still end.
TEST_F(ConsoleShell, CloseReturnsAtOnceUnderABusyShellWithUnreadOutput) {
  type(launcher_command("lines 100000000") + "\n");
  std::vector<uint64_t> ids = job_of_at_least(3);
  ASSERT_GE(ids.size(), 3u);
  watched all;
  all.add(ids);
  Sleep(300);
  ASSERT_TRUE(pty_output_waiting(proc_));
  int64_t took = -1;
  auto close = [&] {
    const int64_t start = monotonic_ms();
    pty_close(proc_);
    took = monotonic_ms() - start;
  };
  ASSERT_TRUE(returns_within(close, stuck_ms)) << "pty_close did not return";
  // It left the shell its grace time rather than waiting it out.
  EXPECT_LT(took, pty_close_grace_ms);
  EXPECT_EQ(pty_wait_closed(pty_close_grace_ms + answer_ms), 0u);
  EXPECT_TRUE(all.all_ended_within(answer_ms));
}

// A pasted script of 64 KiB while nobody reads the console: every write
// returns at once with what the console takes; the rest follows as the
// output is read, and every line runs, in order.
TEST_F(ConsoleShell, PastedScriptOf64KiBWrittenWhileNobodyReads) {
  std::string script = "set N=0\n";
  uint32_t expected = 0;
  const std::string pad(160, 'p');
  for (int i = 1; script.size() < 65536; ++i) {
    script += "set /a \"N=(N*7+" + std::to_string(i) + ")&65535\" >nul & rem " + pad + "\n";
    expected = (expected * 7 + static_cast<uint32_t>(i)) & 65535;
  }
  script += "echo script-total=%N%\n";

  size_t taken = 0;
  bool failed = false;
  // Without reading, for a second.
  auto unread = [&] {
    const int64_t end = monotonic_ms() + 1000;
    while (monotonic_ms() < end && taken < script.size()) {
      std::ptrdiff_t n = pty_write_some(proc_, script.data() + taken, script.size() - taken);
      if (n < 0) {
        failed = true;
        return;
      }
      taken += static_cast<size_t>(n);
      Sleep(10);
    }
  };
  ASSERT_TRUE(returns_within(unread, stuck_ms)) << "a write waited for the unread console";
  ASSERT_FALSE(failed);
  // Then read and write in turn, as the bridge's loop does.
  mark();
  const int64_t end = monotonic_ms() + 4 * answer_ms;
  char buf[4096];
  while (taken < script.size() && monotonic_ms() < end) {
    std::ptrdiff_t n = pty_write_some(proc_, script.data() + taken, script.size() - taken);
    ASSERT_GE(n, 0);
    taken += static_cast<size_t>(n);
    std::ptrdiff_t got = pty_read(proc_, buf, sizeof buf);
    if (got > 0) raw_.append(buf, static_cast<size_t>(got));
    if (n == 0 && got <= 0) Sleep(2);
  }
  ASSERT_EQ(taken, script.size());
  EXPECT_TRUE(read_until("\r\nscript-total=" + std::to_string(expected) + "\r\n", 4 * answer_ms))
      << shown().substr(shown().size() > 2000 ? shown().size() - 2000 : 0);
}

// A console that takes no input (nobody reads its output): pty_write_some
// takes what fits and returns, and pty_write_all gives up on its limit
// instead of waiting for good.
TEST_F(ConsoleShell, WriteToAConsoleNobodyReadsGivesUp) {
  std::string flood;
  while (flood.size() < (1u << 20)) flood += "rem " + std::string(59, 'x') + "\n";
  std::ptrdiff_t some = -1;
  auto write_some = [&] { some = pty_write_some(proc_, flood.data(), flood.size()); };
  ASSERT_TRUE(returns_within(write_some, stuck_ms)) << "pty_write_some waited";
  EXPECT_GE(some, 0);
  EXPECT_LT(some, static_cast<std::ptrdiff_t>(flood.size()));
  constexpr int limit_ms = 300;
  int result = 0;
  int64_t waited = -1;
  auto write = [&] {
    const int64_t start = monotonic_ms();
    result = pty_write_all_within(proc_, flood.data(), flood.size(), limit_ms);
    waited = monotonic_ms() - start;
  };
  ASSERT_TRUE(returns_within(write, stuck_ms)) << "pty_write_all waited past its limit";
  EXPECT_EQ(result, -1);
  EXPECT_GE(waited, limit_ms);
}

TEST_F(ConsoleShell, ResizeReachesTheShell) {
  const HRESULT r = ResizePseudoConsole(static_cast<HPCON>(proc_.console), COORD{100, 30});
  if (r == E_NOTIMPL && under_wine()) GTEST_SKIP() << "Wine has no ResizePseudoConsole";
  ASSERT_EQ(r, S_OK);
  mark();
  type("mode con\n");
  EXPECT_TRUE(read_until("100")) << shown();
}

TEST_F(ConsoleShell, CtrlCEndsTheRunningProgram) {
  type(launcher_command("spin") + "\n");
  std::vector<uint64_t> ids = job_of_at_least(3);
  ASSERT_GE(ids.size(), 3u);
  // The newest process of the job is the program cmd.exe started.
  HANDLE program = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ids.back()));
  ASSERT_NE(program, nullptr);
  type("\x03");
  const bool ended = WaitForSingleObject(program, 3000) == WAIT_OBJECT_0;
  CloseHandle(program);
  if (!ended && under_wine()) GTEST_SKIP() << "Wine delivers no Ctrl+C typed into a console";
  EXPECT_TRUE(ended);
}
