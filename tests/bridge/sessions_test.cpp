// Sessions with real shells on real terminals, driven through the dispatcher
// and the per-pass work, with the events decrypted as the backend sees them:
// steps ending by marker, shell end, deadline and signal; output a shell
// printed right before it ended; resumable sessions, eviction and input.
#include "bridge/sessions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bridge/input_wait.h"
#include "bridge/steps.h"
#include "descriptor_limit.h"
#include "session_harness.h"
#include "support/test_support.h"

namespace {

using harness::is_type;
using harness::member;
using harness::run_message;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Waits, without reaping it, until the shell has ended.
bool wait_ended(int pid, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    usleep(5000);
  }
  return false;
}

// True while `pid` is a child that has neither ended nor been collected.
bool running(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// True once `pid` has been collected: no longer a child, not even a zombie.
bool collected(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

// True when no child of this process has ended without being collected.
bool no_zombie() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
}

class Sessions : public ::testing::Test {
 protected:
  // Starts a step in a new session and returns the session id from run_started.
  std::string start(harness::bridge& b, const std::string& block, const std::string& command,
                    const std::string& extra = "") {
    size_t from = b.count();
    b.send(run_message(block, command, extra));
    int i = b.wait_type("run_started", from, 1000);
    EXPECT_GE(i, 0) << (b.count() > from ? b.events()[from] : "no event");
    return i < 0 ? "" : member(b.events()[static_cast<size_t>(i)], "sessionId");
  }
  // Makes a session resumable, as a report of waiting for input does.
  static void keep(harness::bridge& b, const std::string& id) {
    ASSERT_NE(b.slot(id), nullptr);
    b.slot(id)->one_shot = 0;
  }
  test_support::temp_dir tmp_;
};

TEST_F(Sessions, EchoStreamsItsOutputEndsByMarkerAndClosesTheOneShotSession) {
  harness::bridge b(4);
  CaptureStderr();
  std::string id = start(b, "b1", "echo hello");
  int done = b.wait_type("step_done");
  std::string err = GetCapturedStderr();
  ASSERT_GE(done, 0);
  const auto& ev = b.events();
  EXPECT_EQ(
      ev[0].rfind(R"({"type":"run_started","sessionId":")" + id + R"(","blockId":"b1","shellPid":)",
                  0),
      0u)
      << ev[0];
  EXPECT_NE(ev[0].find(R"(,"created":true})"), std::string::npos) << ev[0];
  EXPECT_EQ(b.output(id), "hello\r\n");
  EXPECT_NE(ev[static_cast<size_t>(done)].find(R"("blockId":"b1",)"), std::string::npos);
  EXPECT_NE(
      ev[static_cast<size_t>(done)].find(R"("exitCode":0,"timedOut":false,"truncated":false})"),
      std::string::npos);
  for (const std::string& e : ev) {
    EXPECT_EQ(e.find("__BRIDGE_STEP_"), std::string::npos) << e;
    EXPECT_EQ(harness::data_of(e).find("__BRIDGE_STEP_"), std::string::npos) << e;
    EXPECT_FALSE(is_type(e, "exit")) << e;
  }
  EXPECT_NE(err.find("PTY spawned " + id + " (run, one-shot)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("PTY auto-close " + id + " (one-shot done)\n"), std::string::npos) << err;
  EXPECT_EQ(b.slot(id), nullptr);
}

TEST_F(Sessions, OutputPrintedRightBeforeTheShellEndsIsDelivered) {
  harness::bridge b(4);
  std::string id = start(b, "b1", "echo last words; exit 3");
  ASSERT_FALSE(id.empty());
  pty_session* s = b.slot(id);
  ASSERT_NE(s, nullptr);
  // The next pass first finds the shell ended, with its output still unread.
  ASSERT_TRUE(wait_ended(s->pty.pid));
  size_t from = b.count();
  b.pass();
  const auto& ev = b.events();
  // The output (the words at once, their line break, held for a marker line
  // that might follow, at the end), then step_done and exit.
  ASSERT_GE(ev.size(), from + 3) << (ev.size() > from ? ev.back() : "");
  const size_t done = ev.size() - 2;
  for (size_t i = from; i < done; ++i) EXPECT_TRUE(is_type(ev[i], "output")) << ev[i];
  EXPECT_EQ(b.output(id, from, done), "last words\r\n");
  EXPECT_NE(ev[done].find(R"("exitCode":3,"timedOut":false)"), std::string::npos) << ev[done];
  EXPECT_EQ(ev[done + 1], R"({"type":"exit","sessionId":")" + id + R"(","code":3})");
  EXPECT_EQ(b.slot(id), nullptr);
}

TEST_F(Sessions, NothingIsCollectedUntilTheChannelCanCarryIt) {
  harness::bridge b(2);
  std::string id = start(b, "b1", "echo kept; exit 4");
  ASSERT_TRUE(wait_ended(b.slot(id)->pty.pid));
  // A reconnect whose handshake is still going.
  b.conn().handshake_done = 0;
  size_t from = b.count();
  b.pass();
  EXPECT_FALSE(sessions_wait_terminals(b.conn()));
  EXPECT_EQ(b.count(), from);
  ASSERT_NE(b.slot(id), nullptr);
  b.conn().handshake_done = 1;
  EXPECT_TRUE(sessions_wait_terminals(b.conn()));
  b.pass();
  EXPECT_EQ(b.output(id, from), "kept\r\n");
  EXPECT_EQ(b.events().back(), R"({"type":"exit","sessionId":")" + id + R"(","code":4})");
}

TEST_F(Sessions, ClosingAShellThatIgnoresTheHangUpNeverHoldsTheLoop) {
  harness::bridge b(2);
  // The shell's process becomes a `sleep` that ignores the hang-up.
  std::string stubborn = start(b, "s", "trap '' HUP; exec sleep 1000");
  ASSERT_NE(b.slot(stubborn), nullptr);
  const int pid = b.slot(stubborn)->pty.pid;
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  for (int waited = 0; waited < 10000 && test_support::read_file(comm) != "sleep\n"; waited += 5)
    usleep(5000);
  ASSERT_EQ(test_support::read_file(comm), "sleep\n");
  const int64_t closed_at = monotonic_ms();
  session_free(b.table(), *b.slot(stubborn));  // as a refused message does: the hang-up, no kill
  EXPECT_EQ(b.slot(stubborn), nullptr);
  EXPECT_TRUE(running(pid));  // the close did not wait for it

  // Meanwhile the loop serves another session.
  size_t from = b.count();
  std::string other = start(b, "o", "echo served");
  ASSERT_GE(b.wait_type("step_done", from), 0);
  EXPECT_EQ(b.output(other, from), "served\r\n");
  if (monotonic_ms() - closed_at < pty_close_grace_ms) {
    EXPECT_TRUE(running(pid));
  }

  // The passes kill it once its grace time is over, and collect it.
  for (int64_t stop = monotonic_ms() + 10000; !collected(pid) && monotonic_ms() < stop;) {
    usleep(5000);
    b.pass();
  }
  EXPECT_TRUE(collected(pid));
  EXPECT_GE(monotonic_ms() - closed_at, pty_close_grace_ms);
  EXPECT_TRUE(no_zombie());
}

TEST_F(Sessions, BackToBackOneShotsKeepTheirCodesAndOutput) {
  // One slot: every run takes the slot, and the terminal number, that the
  // step before it has just given up, in the very pass that closed it.
  harness::bridge b(1);
  struct shot {
    const char* command;
    const char* output;
    int code;
    bool shell_ends;
  };
  const shot shots[] = {
      {"echo one", "one\r\n", 0, false},
      {"printf 'two\\n'; (exit 5)", "two\r\n", 5, false},
      {"echo three; exit 3", "three\r\n", 3, true},
      {"true", "", 0, false},
      {"echo five; kill -9 $$", "five\r\n", -9, true},
      {"echo six >&2; false", "six\r\n", 1, false},
  };
  std::set<std::string> ids;
  std::vector<int> pids;
  for (int round = 0; round < 2; ++round) {
    for (const shot& c : shots) {
      SCOPED_TRACE(c.command);
      size_t from = b.count();
      std::string block = "b";
      block += std::to_string(ids.size());
      b.send(run_message(block, c.command));
      ASSERT_GT(b.count(), from);
      ASSERT_TRUE(is_type(b.events()[from], "run_started")) << b.events()[from];
      const std::string id = member(b.events()[from], "sessionId");
      EXPECT_TRUE(ids.insert(id).second) << id;
      pids.push_back(b.slot(id)->pty.pid);
      int done = b.wait_type("step_done", from);
      ASSERT_GE(done, 0);
      const std::string code = std::to_string(c.code);
      EXPECT_NE(b.events()[static_cast<size_t>(done)].find(R"("exitCode":)" + code + ","),
                std::string::npos)
          << b.events()[static_cast<size_t>(done)];
      EXPECT_EQ(b.output(id, from), c.output);
      std::vector<std::string> exits;
      for (size_t i = from; i < b.count(); ++i)
        if (is_type(b.events()[i], "exit")) exits.push_back(b.events()[i]);
      if (c.shell_ends) {
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0], R"({"type":"exit","sessionId":")" + id + R"(","code":)" + code + "}");
      } else {
        EXPECT_TRUE(exits.empty()) << exits[0];
      }
    }
  }
  // Every shell ends; the next pass collects whatever is left, so the
  // loop's quick check finds no ended child it would look for in vain.
  for (int pid : pids) {
    for (int waited = 0; waited < 10000 && running(pid); waited += 5) usleep(5000);
    EXPECT_FALSE(running(pid)) << pid;
  }
  b.pass();
  for (int pid : pids) EXPECT_TRUE(collected(pid)) << pid;
  EXPECT_TRUE(no_zombie());
}

TEST_F(Sessions, ExitCodesOfFalseAndOfAKillingSignal) {
  harness::bridge b(4);
  std::string id = start(b, "f", "false");
  int done = b.wait_type("step_done");
  ASSERT_GE(done, 0);
  EXPECT_NE(b.events()[static_cast<size_t>(done)].find(R"("exitCode":1,)"), std::string::npos);

  size_t from = b.count();
  id = start(b, "k", "kill -9 $$");
  done = b.wait_type("step_done", from);
  ASSERT_GE(done, 0);
  EXPECT_NE(b.events()[static_cast<size_t>(done)].find(R"("exitCode":-9,)"), std::string::npos);
  int ex = b.wait_type("exit", from);
  ASSERT_GT(ex, done);
  EXPECT_EQ(b.events()[static_cast<size_t>(ex)],
            R"({"type":"exit","sessionId":")" + id + R"(","code":-9})");
}

TEST_F(Sessions, DeadlineEndsTheStepAndClosesTheOneShotSession) {
  harness::bridge b(4);
  CaptureStderr();
  std::string id = start(b, "d", "echo before; sleep 5", R"(,"timeoutMs":300)");
  int done = b.wait_type("step_done");
  std::string err = GetCapturedStderr();
  ASSERT_GE(done, 0);
  EXPECT_NE(b.events()[static_cast<size_t>(done)].find(R"("exitCode":null,"timedOut":true,)"),
            std::string::npos);
  EXPECT_EQ(b.output(id), "before\r\n");
  EXPECT_NE(err.find("PTY auto-close " + id), std::string::npos);
  EXPECT_EQ(b.slot(id), nullptr);
  b.pass();
  for (const std::string& e : b.events()) EXPECT_FALSE(is_type(e, "exit")) << e;
}

TEST_F(Sessions, ResumedSessionKeepsItsTodoIdAndIdleOutputHasNoBlockId) {
  harness::bridge b(4);
  std::string id = start(b, "b1", "sleep 0.3", R"(,"todoId":"todo-1")");
  keep(b, id);
  ASSERT_GE(b.wait_type("step_done"), 0);
  // Busy while a step runs.
  size_t from = b.count();
  b.send(run_message("b2", "sleep 0.3", R"(,"sessionId":")" + id + "\""));
  ASSERT_TRUE(is_type(b.events()[from], "run_started"));
  EXPECT_NE(b.events()[from].find(R"(","todoId":"todo-1","blockId":"b2",)"), std::string::npos);
  EXPECT_NE(b.events()[from].find(R"("created":false})"), std::string::npos);
  b.send(run_message("b3", "true", R"(,"sessionId":")" + id + "\""));
  EXPECT_EQ(
      b.events().back(),
      R"({"type":"error","sessionId":")" + id +
          R"(","blockId":"b3","code":"SESSION_BUSY","message":"session already running a step"})");
  ASSERT_GE(b.wait_type("step_done", from), 0);

  // Input while idle: with a requestId acknowledged, the output without blockId.
  from = b.count();
  b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + harness::b64("echo idle\n") +
         R"(","requestId":"r1"})");
  EXPECT_EQ(b.events()[from], R"({"type":"ack","requestId":"r1"})");
  int out = b.wait_for([&](const std::string& e) { return is_type(e, "output"); }, from);
  ASSERT_GE(out, 0);
  EXPECT_EQ(b.events()[static_cast<size_t>(out)], R"({"type":"output","sessionId":")" + id +
                                                      R"(","todoId":"todo-1","data":")" +
                                                      harness::b64("idle\r\n") + "\"}");
  // Without a requestId: written, not acknowledged.
  from = b.count();
  b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + harness::b64("echo quiet\n") +
         "\"}");
  EXPECT_EQ(b.count(), from);
  ASSERT_GE(b.wait_type("output", from), 0);
  EXPECT_EQ(b.output(id, from), "quiet\r\n");
}

TEST_F(Sessions, FullTableEvictsTheIdleSessionButNeverARunningOne) {
  harness::bridge b(1);
  std::string first = start(b, "b1", "true");
  keep(b, first);
  ASSERT_GE(b.wait_type("step_done"), 0);
  CaptureStderr();
  size_t from = b.count();
  std::string second = start(b, "b2", "sleep 5");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("LRU evict: killing " + first + " (idle "), std::string::npos) << err;
  ASSERT_GE(b.count(), from + 2);
  EXPECT_EQ(b.events()[from], R"({"type":"exit","sessionId":")" + first + R"(","code":-9})");
  EXPECT_NE(b.events()[from + 1].find(R"("created":true})"), std::string::npos);
  EXPECT_NE(second, first);
  // The only session runs a step: nothing to evict.
  b.send(run_message("b3", "true"));
  EXPECT_EQ(
      b.events().back(),
      R"({"type":"error","blockId":"b3","code":"MAX_SESSIONS","message":"all 1 sessions busy"})");
  EXPECT_NE(b.slot(second), nullptr);
}

TEST_F(Sessions, EqualActivityEvictsTheEarlierSlot) {
  harness::bridge b(2);
  std::string a = start(b, "a", "true");
  keep(b, a);
  std::string c = start(b, "c", "true");
  keep(b, c);
  ASSERT_GE(b.wait_for([&](const std::string&) {
    return b.slot(a)->state == session_state::idle && b.slot(c)->state == session_state::idle;
  }),
            0);
  b.slot(a)->last_activity_ms = b.slot(c)->last_activity_ms = 1000;
  pty_session* freed = session_evict_lru(b.conn());
  ASSERT_NE(freed, nullptr);
  EXPECT_EQ(freed, &b.table().slots[0]);
  EXPECT_EQ(b.slot(a), nullptr);
  EXPECT_NE(b.slot(c), nullptr);
}

TEST_F(Sessions, RefusedRunDiscardsTheSessionItMade) {
  harness::bridge b(1);
  b.send(run_message("b1", "true", R"(,"todoId":"a b")"));
  EXPECT_EQ(
      b.events().back(),
      R"({"type":"error","blockId":"b1","code":"INVALID_TODO_ID","message":"todoId must be 1-64 chars of [A-Za-z0-9_.-]"})");
  EXPECT_EQ(b.table().slots[0].in_use, 0u);
  EXPECT_EQ(b.table().slots[0].pty.master, -1);
  EXPECT_EQ(b.table().slots[0].pty.alive, 0);
}

TEST_F(Sessions, InputToAnEndedShellFailsWithItsRequestId) {
  harness::bridge b(2);
  std::string id = start(b, "b1", "true");
  keep(b, id);
  ASSERT_GE(b.wait_type("step_done"), 0);
  b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + harness::b64("exit 0\n") +
         "\"}");
  ASSERT_TRUE(wait_ended(b.slot(id)->pty.pid));
  CaptureStderr();
  size_t from = b.count();
  b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + harness::b64("x") +
         R"(","requestId":"r2"})");
  b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + harness::b64("x") + "\"}");
  std::string err = GetCapturedStderr();
  ASSERT_EQ(b.count(), from + 1);
  EXPECT_EQ(
      b.events()[from],
      R"({"type":"error","sessionId":")" + id +
          R"(","requestId":"r2","code":"PTY_WRITE_FAILED","message":"PTY write failed; session may have died"})");
  EXPECT_NE(err.find("PTY write error\n"), std::string::npos);
  // The next pass collects the shell: exit, and no step_done.
  b.pass();
  EXPECT_EQ(b.events().back(), R"({"type":"exit","sessionId":")" + id + R"(","code":0})");
}

TEST_F(Sessions, NoTerminalMeansSpawnFailedAndAFreeSlot) {
  harness::bridge b(1);
  harness::descriptors_exhausted limit;
  ASSERT_TRUE(limit.in_force());
  dispatch_message(b.conn(), run_message("b1", "true"));
  ASSERT_TRUE(limit.restore());
  b.pass();
  ASSERT_FALSE(b.events().empty());
  EXPECT_EQ(
      b.events().back(),
      R"({"type":"error","blockId":"b1","code":"SPAWN_FAILED","message":"failed to spawn PTY"})");
  EXPECT_EQ(b.table().slots[0].in_use, 0u);
}

TEST_F(Sessions, LiveTerminalsJoinTheWaitAndAHungUpOneNoLongerWakesIt) {
  harness::bridge b(3);
  // A shell that lets go of its terminal but lives on: the terminal hangs up
  // for good while its session stays.
  std::string a = start(b, "a", "exec sleep 5 </dev/null >/dev/null 2>&1");
  std::string c = start(b, "c", "sleep 0.5; echo late");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(c.empty());
  const size_t from = b.count();
  session_table& t = b.table();
  // The real loop's passes: one wait, then the session work.
  int waits = 0;
  while (b.output(c, from).empty() && waits < 1000) {
    uint32_t ready = 0;
    uint32_t system_bits = 0;
    int error = 0;
    ASSERT_EQ(loop_wait(t.loop, 0, true, 5000, ready, system_bits, error), 0);
    ++waits;
    b.pass();
  }
  EXPECT_EQ(b.output(c, from), "late\r\n");
  EXPECT_TRUE(b.slot(a)->hung_up);
  // A lasting hang-up that woke every wait would have made hundreds of
  // passes by now; a few are the hang-up's own, the output's and the step's.
  EXPECT_LT(waits, 30);
}

// The default directory as it is computed with TMPDIR and HOME set: the
// directory, and what went to standard error.
std::pair<std::string, std::string> default_dir_with(const std::string& tmpdir,
                                                     const std::string& home) {
  std::string old_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("TMPDIR", tmpdir.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  char dir[session_work_dir_size];
  CaptureStderr();
  session_make_default_dir(dir);
  std::string err = GetCapturedStderr();
  setenv("HOME", old_home.c_str(), 1);
  if (old_tmp.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", old_tmp.c_str(), 1);
  return {dir, err};
}

TEST_F(Sessions, DefaultDirectoryIsUsedOnlyWhenPrivateToThisUser) {
  const std::string own = "/quillmote-" + std::to_string(geteuid());
  std::string home = tmp_.file("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // Made fresh: owner-only.
  std::string fresh = tmp_.file("fresh");
  ASSERT_EQ(mkdir(fresh.c_str(), 0700), 0);
  auto r = default_dir_with(fresh, home);
  EXPECT_EQ(r.first, fresh + own);
  EXPECT_EQ(r.second, "");
  struct stat st {};
  ASSERT_EQ(stat(r.first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Already there but writable by others, or a symbolic link: not used.
  std::string open_dir = tmp_.file("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((open_dir + own).c_str(), 0777), 0);
  ASSERT_EQ(chmod((open_dir + own).c_str(), 0777), 0);
  std::string linked = tmp_.file("linked");
  ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
  ASSERT_EQ(symlink(home.c_str(), (linked + own).c_str()), 0);
  // Another user's directory of the old shared name blocks nobody.
  std::string shared = tmp_.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((shared + "/quillmote").c_str(), 0777), 0);
  ASSERT_EQ(chmod((shared + "/quillmote").c_str(), 0777), 0);
  r = default_dir_with(shared, home);
  EXPECT_EQ(r.first, shared + own);
  EXPECT_EQ(r.second, "");
  for (const std::string& base : {open_dir, linked}) {
    r = default_dir_with(base, home);
    EXPECT_EQ(r.first, home) << base;
    EXPECT_EQ(r.second, "warn: " + base + own +
                            " is not a private directory of this user; "
                            "sessions start in " +
                            home + "\n");
  }
}

// A backend that lags behind: the queued frames leave too little room for
// what reading, reaping or a deadline could send. Nothing of it happens, so
// nothing can be dropped; once the queue drains, everything follows whole.
TEST_F(Sessions, WorkThatWouldSendWaitsWhileTheQueueIsNearlyFull) {
  struct wait_case {
    const char* name;
    const char* command;
    const char* extra;
    const char* end;
  };
  const wait_case cases[] = {
      {"marker", "echo queued", "", R"("exitCode":0,"timedOut":false,"truncated":false})"},
      {"shell end", "echo queued; exit 4", "",
       R"("exitCode":4,"timedOut":false,"truncated":false})"},
      {"deadline", "echo queued; sleep 30", R"(,"timeoutMs":100)",
       R"("exitCode":null,"timedOut":true,"truncated":false})"},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::bridge b(2);
    std::string id = start(b, "b1", c.command, c.extra);
    ASSERT_FALSE(id.empty());
    usleep(300 * 1000);  // the output is in the terminal, the deadline passed
    ws_conn& ws = b.conn().ws;
    const size_t backlog = ws.tx_cap - 1000;
    ws.tx_len = backlog;
    EXPECT_FALSE(bridge_has_room(b.conn(), session_read_queue_room));
    size_t from = b.count();
    for (int i = 0; i < 3; ++i) sessions_poll(b.conn());
    EXPECT_EQ(ws.tx_len, backlog);
    ASSERT_NE(b.slot(id), nullptr);
    EXPECT_EQ(b.slot(id)->state, session_state::running);
    ws.tx_len = 0;
    EXPECT_TRUE(bridge_has_room(b.conn(), session_read_queue_room));
    int done = b.wait_type("step_done", from);
    ASSERT_GE(done, 0);
    const std::string& text = b.events()[static_cast<size_t>(done)];
    EXPECT_EQ(text.substr(text.size() - std::string(c.end).size()), c.end);
    // Printed before the deadline: it belongs to the step.
    EXPECT_EQ(b.output(id, from, static_cast<size_t>(done)), "queued\r\n");
  }
}

TEST_F(Sessions, SpawnFailureEvictsNoSession) {
  harness::bridge b(1);
  std::string kept = start(b, "b1", "true");
  keep(b, kept);
  ASSERT_GE(b.wait_type("step_done"), 0);
  harness::descriptors_exhausted limit;
  ASSERT_TRUE(limit.in_force());
  size_t from = b.count();
  dispatch_message(b.conn(), run_message("b2", "true"));
  ASSERT_TRUE(limit.restore());
  b.pass();
  ASSERT_EQ(b.count(), from + 1);
  EXPECT_EQ(
      b.events().back(),
      R"({"type":"error","blockId":"b2","code":"SPAWN_FAILED","message":"failed to spawn PTY"})");
  EXPECT_NE(b.slot(kept), nullptr);
}

// Input a program is not reading yet waits in the session's queue beyond what
// the terminal holds, and reaches it whole and in order once it reads.
TEST_F(Sessions, InputWaitsInOrderUntilTheProgramReadsIt) {
  harness::bridge b(2);
  // 64000 bytes: more than the terminal takes, no more than the queue holds.
  constexpr int lines = 16;
  std::string id = start(b, "b1", "sleep 1; head -c 64000 | cut -c1-8 | tr '\\n' ' '");
  ASSERT_FALSE(id.empty());
  std::string expected;
  size_t from = b.count();
  for (int i = 0; i < lines; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%08d", i);
    expected += std::string(head) + " ";
    b.send(R"({"type":"input","sessionId":")" + id + R"(","data":")" +
           harness::b64(head + std::string(3991, 'x') + "\n") + R"(","requestId":"r)" +
           std::to_string(i) + "\"}");
  }
  ASSERT_EQ(b.count(), from + lines);
  for (int i = 0; i < lines; ++i)
    EXPECT_EQ(b.events()[from + static_cast<size_t>(i)],
              R"({"type":"ack","requestId":"r)" + std::to_string(i) + "\"}");
  EXPECT_GT(b.slot(id)->input.len - b.slot(id)->input.head, 0u);
  int done = b.wait_type("step_done", from);
  ASSERT_GE(done, 0);
  EXPECT_EQ(b.output(id, from, static_cast<size_t>(done)), expected);
}

// A full table reclaims only idle sessions: a step that waits for input is
// the program the agent drives, and a timed-out command that runs on still
// owns its session, however long either lasts.
TEST_F(Sessions, FullTableNeverReclaimsAWaitingStepOrARunningTimedOutCommand) {
  harness::bridge b(2);
  std::string waiting = start(b, "waiting", "sleep 30");
  std::string late = start(b, "late", "sleep 30");
  ASSERT_FALSE(waiting.empty());
  ASSERT_FALSE(late.empty());
  // As the checks leave a step after reporting its wait.
  b.slot(waiting)->wait_hits = input_wait_hits_to_fire;
  b.slot(waiting)->one_shot = 0;
  // As the deadline leaves a resumable session whose command runs on.
  b.slot(late)->one_shot = 0;
  b.slot(late)->deadline_ms = 1;
  size_t from = b.count();
  ASSERT_GE(b.wait_type("step_done", from), 0);
  ASSERT_NE(b.slot(late), nullptr);
  EXPECT_NE(b.slot(late)->late_marker, 0u);
  from = b.count();
  b.send(run_message("none", "true"));
  ASSERT_EQ(b.count(), from + 1);
  EXPECT_EQ(
      b.events().back(),
      R"({"type":"error","blockId":"none","code":"MAX_SESSIONS","message":"all 2 sessions busy"})");
  EXPECT_NE(b.slot(waiting), nullptr);
  EXPECT_NE(b.slot(late), nullptr);
}

// Output written a few bytes at a time, and output streamed in full reads,
// with the loop's own wait between passes: every byte arrives, in order, in
// output events that never exceed the gathered bound.
TEST_F(Sessions, OutputInSmallWritesAndInFullReadsArrivesWholeWithTheLoopsWait) {
  struct stream_case {
    const char* command;
    std::string expected;
  };
  std::string counted;
  for (int i = 0; i < 3000; ++i) counted += std::to_string(i) + ",";
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += std::string(99, 'a' + i % 26) + "\r\n";
  std::string letters;
  for (int i = 0; i < 3000; ++i) letters += std::string(99, 'a' + i % 26) + "\n";
  const std::string file = tmp_.path() + "/lines";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(letters.c_str(), f);
  std::fclose(f);
  const std::string cat = "cat '" + file + "'";
  const stream_case cases[] = {
      {"i=0; while [ $i -lt 3000 ]; do printf '%d,' $i; i=$((i+1)); done", counted},
      {cat.c_str(), lines},
  };
  for (const stream_case& c : cases) {
    harness::bridge b(2);
    std::string id = start(b, "b1", c.command, R"(,"output":"raw")");
    ASSERT_FALSE(id.empty());
    session_table& t = b.table();
    int done = -1;
    for (int spins = 0; spins < 200000 && done < 0; ++spins) {
      uint32_t ready = 0;
      uint32_t system_bits = 0;
      int error = 0;
      ASSERT_GE(loop_wait(t.loop, 0, true, 100, ready, system_bits, error), wait_interrupted);
      const size_t from = b.count();
      b.pass();
      for (size_t i = from; i < b.count() && done < 0; ++i)
        if (is_type(b.events()[i], "step_done")) done = static_cast<int>(i);
    }
    ASSERT_GE(done, 0) << c.command;
    EXPECT_EQ(b.output(id), c.expected) << c.command;
    for (const std::string& e : b.events())
      EXPECT_LE(harness::data_of(e).size(), output_gather_size);
    EXPECT_NE(b.events()[static_cast<size_t>(done)].find(R"("exitCode":0,)"), std::string::npos);
  }
}

// Output of a stream kept past its pass, waiting for more that never comes,
// leaves with the loop's own wake: the session is idle (no step's probe
// wakes the loop), the terminal stays quiet, and nothing but the wait drives
// the passes.
TEST_F(Sessions, KeptOutputOfAStreamThatStopsLeavesWithoutTheTerminal) {
  harness::bridge b(2);
  std::string id = start(b, "b1", "(sleep 0.5; printf '%03000d' 7; sleep 6) &");
  ASSERT_FALSE(id.empty());
  keep(b, id);
  const int done = b.wait_type("step_done");
  ASSERT_GE(done, 0);
  const size_t from = static_cast<size_t>(done) + 1;
  session_table& t = b.table();
  const std::string expected = std::string(2999, '0') + "7";
  const int64_t began = monotonic_ms();
  while (b.output(id, from).size() < expected.size() && monotonic_ms() - began < 4000) {
    uint32_t ready = 0;
    uint32_t system_bits = 0;
    int error = 0;
    ASSERT_EQ(loop_wait(t.loop, 0, true, 10000, ready, system_bits, error), 0);
    b.pass();
  }
  EXPECT_EQ(b.output(id, from), expected);
  EXPECT_LT(monotonic_ms() - began, 4000);
}

TEST_F(Sessions, APassReadsOnlyTheTerminalsTheWaitReports) {
  harness::bridge b(4);
  std::string quiet = start(b, "b1", "sleep 5");
  std::string id = start(b, "b2", "echo ready");
  ASSERT_FALSE(quiet.empty());
  ASSERT_FALSE(id.empty());
  session_table& t = b.table();
  uint32_t ready = 0;
  uint32_t system_bits = 0;
  int error = 0;
  ASSERT_EQ(loop_wait(t.loop, 0, true, 5000, ready, system_bits, error), 0);
  const uint32_t ready_slot = static_cast<uint32_t>(b.slot(id) - t.slots.get());
  const uint32_t quiet_slot = static_cast<uint32_t>(b.slot(quiet) - t.slots.get());
  EXPECT_TRUE(t.loop.readiness_known);
  EXPECT_TRUE(loop_output_due(t.loop, ready_slot));
  EXPECT_FALSE(loop_output_due(t.loop, quiet_slot));
  // Told that nothing is ready, a pass reads nothing; the next one, without
  // a wait before it, reads every terminal again.
  t.loop.terminals[ready_slot].ready = 0;
  size_t from = b.count();
  b.pass();
  EXPECT_EQ(b.count(), from);
  EXPECT_FALSE(t.loop.readiness_known);
  ASSERT_GE(b.wait_type("step_done", from), 0);
  EXPECT_EQ(b.output(id, from), "ready\r\n");
  // The closed session's terminal leaves the wait; the one left stays in it.
  EXPECT_EQ(t.loop.terminals[ready_slot].output, wait_none);
  EXPECT_EQ(t.loop.terminals[quiet_slot].output, b.slot(quiet)->pty.master);
}

}  // namespace

// Slots of a table that spans several words of the pass's slot sets: the
// first and last of a word, the next word's first, and the last slot.
constexpr uint32_t wide_table = 130;

// Runs passes until the terminals are quiet (shells have printed their
// start-up text, the first prompt).
void settle(harness::bridge& b) {
  session_table& t = b.table();
  for (int quiet = 0, passes = 0; quiet < 5 && passes < 2000; ++passes) {
    uint32_t ready = 0;
    uint32_t system_bits = 0;
    int error = 0;
    const size_t before = b.count();
    ASSERT_EQ(loop_wait(t.loop, 0, true, 20, ready, system_bits, error), 0);
    b.pass();
    quiet = b.count() == before && t.loop.found_count == 0 ? quiet + 1 : 0;
  }
}

// Opens idle sessions on the first `count` slots, then frees those of
// `gaps`, and lets them settle.
void open_idle(harness::bridge& b, uint32_t count, const std::vector<uint32_t>& gaps = {}) {
  session_table& t = b.table();
  for (uint32_t i = 0; i < count; ++i) {
    pty_session* s = session_acquire(b.conn());
    ASSERT_EQ(s, &t.slots[i]);
    ASSERT_EQ(session_open(t, *s, nullptr), 0) << i;
  }
  for (uint32_t i : gaps) session_free(t, t.slots[i]);
  settle(b);
}

// One wait as the loop makes it, once every terminal of `slots` has output
// for it, then one pass.
void wait_until_ready_then_pass(harness::bridge& b, const std::vector<uint32_t>& slots) {
  session_table& t = b.table();
  for (uint32_t i : slots) {
    pollfd p{t.slots[i].pty.master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << i;
  }
  uint32_t ready = 0;
  uint32_t system_bits = 0;
  int error = 0;
  ASSERT_EQ(loop_wait(t.loop, 0, true, 5000, ready, system_bits, error), 0);
  b.pass();
}

// The slots of the table's work set.
std::vector<uint32_t> work_slots(const session_table& t) {
  std::vector<uint32_t> out;
  for (uint32_t i = slot_bits_next(t.work, 0, t.capacity); i < t.capacity;
       i = slot_bits_next(t.work, i + 1, t.capacity))
    out.push_back(i);
  return out;
}

// Idle sessions leave the pass's work once it finds nothing for them; one
// that runs a step stays in it until its step ends, and a terminal behind
// many idle ones (in the last slot, several words on) is still read.
TEST_F(Sessions, IdleSessionsLeaveThePassesWorkAndAReadyOneBehindThemIsRead) {
  harness::bridge b(wide_table);
  open_idle(b, wide_table - 1);
  session_table& t = b.table();
  EXPECT_EQ(work_slots(t), std::vector<uint32_t>{});
  // No idle terminal is news to the loop either.
  for (uint32_t w = 0; w < (wide_table + 63) / 64; ++w) {
    EXPECT_EQ(t.loop.ready_slots.words[w], 0u) << w;
    EXPECT_EQ(t.loop.unwatched.words[w], 0u) << w;
  }
  const size_t from = b.count();
  b.send(run_message("behind", "sleep 0.2; echo behind"));
  const int started = b.wait_type("run_started", from, 1000);
  ASSERT_GE(started, 0);
  const std::string id = member(b.events()[static_cast<size_t>(started)], "sessionId");
  EXPECT_EQ(b.slot(id), &t.slots[wide_table - 1]);
  b.pass();
  EXPECT_EQ(work_slots(t), std::vector<uint32_t>{wide_table - 1});
  // Passes as the loop makes them, each after its wait.
  int done = -1;
  for (int passes = 0; passes < 2000 && done < 0; ++passes) {
    uint32_t ready = 0;
    uint32_t system_bits = 0;
    int error = 0;
    ASSERT_EQ(loop_wait(t.loop, 0, true, 50, ready, system_bits, error), 0);
    b.pass();
    done = b.wait_type("step_done", from, 0);
  }
  ASSERT_GE(done, 0);
  EXPECT_EQ(b.output(id, from), "behind\r\n");
  EXPECT_EQ(member(b.events()[static_cast<size_t>(done)], "sessionId"), id);
  EXPECT_EQ(work_slots(t), std::vector<uint32_t>{});
}

// Terminals ready together are read in slot order from where the last read
// phase stopped, round to it, one read each per round, also across the
// words of the slot sets and with free slots between them.
TEST_F(Sessions, ReadyTerminalsAreReadInSlotOrderFromTheReadCursor) {
  harness::bridge b(wide_table);
  const std::vector<uint32_t> talking{0, 63, 64, 129};
  // Idle sessions and free slots between the ones read.
  std::vector<uint32_t> gaps;
  for (uint32_t i = 80; i < 120; ++i) gaps.push_back(i);
  open_idle(b, wide_table, gaps);
  session_table& t = b.table();
  struct order_case {
    uint32_t cursor;
    std::vector<uint32_t> order;
  };
  const order_case cases[] = {
      {0, {0, 63, 64, 129}},
      {64, {64, 129, 0, 63}},
      {100, {129, 0, 63, 64}},
      {129, {129, 0, 63, 64}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.cursor);
    for (uint32_t i : talking) {
      const std::string line = "echo s" + std::to_string(i) + "\n";
      ASSERT_EQ(pty_write_all(t.slots[i].pty, line.data(), line.size()), 0);
    }
    t.read_cursor = c.cursor;
    const size_t from = b.count();
    wait_until_ready_then_pass(b, talking);
    // The last terminal read keeps its output past the pass: the next one,
    // which reads none of it, sends it.
    b.pass();
    // The first output event of each terminal, in the order they came.
    std::vector<uint32_t> seen;
    for (size_t e = from; e < b.count(); ++e) {
      if (!is_type(b.events()[e], "output")) continue;
      const pty_session* s = b.slot(member(b.events()[e], "sessionId"));
      ASSERT_NE(s, nullptr);
      const auto slot = static_cast<uint32_t>(s - t.slots.get());
      if (std::find(seen.begin(), seen.end(), slot) == seen.end()) seen.push_back(slot);
    }
    EXPECT_EQ(seen, c.order);
    settle(b);
  }
}

// The table makes its slots ready as sessions take them, a few at a time: a
// slot keeps its place while the table grows, the first free slot is still
// the one taken, and a full table of the size asked for is still refused
// with that size.
TEST_F(Sessions, ATableGrowsWithUseAndItsSlotsKeepTheirPlaces) {
  constexpr uint32_t size = session_slots_grow + 3;
  harness::bridge b(size);
  session_table& t = b.table();
  EXPECT_EQ(sessions_grown(t), session_slots_grow);
  EXPECT_TRUE(session_can_acquire(b.conn()));
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < size; ++i) {
    pty_session* s = session_acquire(b.conn());
    ASSERT_EQ(s, &t.slots[i]);
    ASSERT_EQ(session_open(t, *s, nullptr), 0);
    s->one_shot = 0;
    ids.emplace_back(s->session_id);
    // Grown only when every slot made ready so far is in use.
    EXPECT_EQ(sessions_grown(t), i < session_slots_grow ? session_slots_grow : size);
  }
  for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(b.slot(ids[i]), &t.slots[i]) << i;
  // A slot freed in the middle is the next taken, before any later one.
  session_free(t, t.slots[5]);
  EXPECT_EQ(session_acquire(b.conn()), &t.slots[5]);
  ASSERT_EQ(session_open(t, t.slots[5], nullptr), 0);
  t.slots[5].one_shot = 0;
  settle(b);
  // Full, with every session driven by a step: refused with the size.
  for (uint32_t i = 0; i < size; ++i) t.slots[i].late_marker = 1;
  EXPECT_FALSE(session_can_acquire(b.conn()));
  const size_t from = b.count();
  b.send(run_message("none", "true"));
  ASSERT_EQ(b.count(), from + 1);
  EXPECT_EQ(b.events().back(), R"({"type":"error","blockId":"none","code":"MAX_SESSIONS",)"
                               R"("message":"all )" +
                                   std::to_string(size) + R"( sessions busy"})");
  for (uint32_t i = 0; i < size; ++i) t.slots[i].late_marker = 0;
}

// Passes as the loop makes them, each after its wait (at most 50 ms, or
// until the time the last pass asked for), until `done` holds or
// `timeout_ms` has passed; whether it holds.
bool wait_driven(harness::bridge& b, const std::function<bool()>& done, int timeout_ms) {
  session_table& t = b.table();
  const int64_t until = monotonic_ms() + timeout_ms;
  while (!done()) {
    if (monotonic_ms() > until) return false;
    uint32_t ready = 0;
    uint32_t system_bits = 0;
    int error = 0;
    EXPECT_EQ(loop_wait(t.loop, 0, true, 50, ready, system_bits, error), 0);
    b.pass();
  }
  return true;
}

// Work that no terminal makes known to the loop is still done when only the
// wait drives the passes: a quiet step's deadline among idle sessions, and
// input queued for a program that reads it only later.
TEST_F(Sessions, WorkTheTerminalDoesNotAnnounceIsDoneAmongIdleSessions) {
  harness::bridge b(wide_table);
  open_idle(b, 64);
  session_table& t = b.table();
  // The step runs in an idle session the passes have left alone so far.
  const std::string quiet = t.slots[50].session_id;
  size_t from = b.count();
  b.send(run_message("quiet", "sleep 5", R"(,"timeoutMs":300,"sessionId":")" + quiet + "\""));
  ASSERT_TRUE(wait_driven(
      b, [&] { return b.wait_type("step_done", from, 0) >= 0; }, 5000));
  const std::string done = b.events()[static_cast<size_t>(b.wait_type("step_done", from, 0))];
  EXPECT_NE(done.find(R"("exitCode":null,"timedOut":true)"), std::string::npos) << done;
  EXPECT_EQ(member(done, "sessionId"), quiet);
  // Typed ahead into an idle session whose program reads it after a while:
  // more than its terminal holds, so the rest waits in the session's queue.
  pty_session& s = t.slots[40];
  const std::string command = "sleep 0.3; wc -c\n";
  ASSERT_EQ(pty_write_all(s.pty, command.data(), command.size()), 0);
  std::string bulk;
  for (int i = 0; i < 400; ++i) bulk += std::string(49, 'k') + "\n";
  bulk += "\x04";
  ASSERT_EQ(
      session_write_input(s, std::span(reinterpret_cast<const uint8_t*>(bulk.data()), bulk.size())),
      session_input_result::accepted);
  session_watch(t, s);
  EXPECT_GT(s.input.len, s.input.head);
  from = b.count();
  const std::string id = s.session_id;
  EXPECT_TRUE(wait_driven(
      b, [&] { return b.output(id, from).find("20000") != std::string::npos; }, 10000))
      << b.output(id, from);
  EXPECT_EQ(s.input.len, s.input.head);
}
