// The Windows program's terminal sessions under Wine, as far as they go
// without bash: shells on pseudo consoles started, refused and ended by the
// engine, with the stand-in shell, which waits and reads nothing, so every
// step runs until its deadline; and cmd.exe, which reads what is typed and
// prints, but cannot run the step wrapper.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e/windows/program_fixture.h"
#include "support/backend_log.h"
#include "support/console_text.h"

namespace windows_e2e {
namespace {

using test_support::b64;
using test_support::member;
using test_support::windows_path;

// How many processes of this prefix run the stand-in shell (Wine shows a
// Windows program's command line as the process's own).
int stand_in_shells() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  const std::string prefix = std::string("WINEPREFIX=") + test_support::wine_prefix() + '\0';
  while (dirent* entry = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    if (test_support::read_file(dir + "/cmdline").find("stand_in_shell.exe") == std::string::npos)
      continue;
    std::string environ = '\0' + test_support::read_file(dir + "/environ");
    if (environ.find('\0' + prefix) != std::string::npos) ++count;
  }
  closedir(proc);
  return count;
}

std::string run(const std::string& block, const std::string& extra = "") {
  return R"({"type":"run","blockId":")" + block + R"(","cmdB64":")" + b64("echo hi") + "\"" +
         extra + "}";
}

using WindowsSessions = WindowsProgram;

TEST_F(WindowsSessions, ShellsStartAndEndAndEveryRefusalOfRunAndInput) {
  run_options opts = env();
  opts.env["BRIDGE_SHELL"] = windows_path(QB_STAND_IN_SHELL);
  opts.env["BRIDGE_MAX_SESSIONS"] = "2";
  auto bridge = enrol_and_run(opts);
  int since = last_seq();

  // A step past its deadline: reported without an exit code, and the
  // one-shot session is closed with its shell.
  size_t mark = bridge->err().size();
  send(run("short", R"(,"timeoutMs":1000)"));
  test_support::frame started = wait("run_started", "\"blockId\":\"short\"", since);
  ASSERT_TRUE(started.found()) << bridge->err();
  std::string id = member(started.text, "sessionId");
  std::string pid = test_support::number(started.text, "shellPid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(started.text, R"({"type":"run_started","sessionId":")" + id +
                              R"(","blockId":"short","shellPid":)" + pid + R"(,"created":true})");
  test_support::frame done = wait("step_done", id, since);
  EXPECT_EQ(done.text, R"({"type":"step_done","sessionId":")" + id +
                           R"(","blockId":"short","shellPid":)" + pid +
                           R"(,"exitCode":null,"timedOut":true,"truncated":false})");
  EXPECT_TRUE(bridge->wait_for_err(crlf("PTY auto-close " + id + " (one-shot done)\n"), 5000, mark))
      << bridge->err();
  EXPECT_FALSE(wait("exit", id, since, 300).found());
  for (int i = 0; i < 250 && stand_in_shells() != 0; ++i) usleep(20000);
  EXPECT_EQ(stand_in_shells(), 0);

  // A running step for the refusals that need one; its input is taken.
  send(run("busy", R"(,"timeoutMs":60000)"));
  started = wait("run_started", "\"blockId\":\"busy\"", since);
  ASSERT_TRUE(started.found());
  const std::string live = member(started.text, "sessionId");
  send(R"({"type":"input","sessionId":")" + live + R"(","data":")" + b64("one\r\n") +
       R"(","requestId":"req-1"})");
  test_support::frame ack = wait("ack", "", since);
  EXPECT_EQ(ack.text, R"({"type":"ack","requestId":"req-1"})");

  std::string upper = live;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::string bad_uuid = "0b9f6c1e2-d3a-4c5b-8e7f-112233445566";
  const std::string file = test_support::json_escaped(test_support::windows_credentials_path());
  struct refusal_case {
    std::string message;
    std::string reply;  // everything after {"type":"error",
  };
  const refusal_case cases[] = {
      {R"({"type":"ping","blockId":"a b"})",
       R"("code":"INVALID_BLOCK_ID","message":"blockId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {run(""),
       R"("code":"INVALID_BLOCK_ID","message":"blockId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {R"({"type":"run","cmdB64":"dHJ1ZQ=="})",
       R"("code":"MISSING_BLOCK_ID","message":"run requires blockId"})"},
      {R"({"type":"run","blockId":"r1"})",
       R"("blockId":"r1","code":"MISSING_CMD","message":"run requires cmdB64"})"},
      {R"({"type":"run","blockId":"r2","cmdB64":"!!!"})",
       R"("blockId":"r2","code":"INVALID_BASE64","message":"cmdB64 is not valid base64"})"},
      {run("r3", R"(,"sessionId":")" + bad_uuid + "\""),
       R"("blockId":"r3","code":"INVALID_SESSION_ID","message":"sessionId must be a UUID"})"},
      {run("r4", R"(,"sessionId":")" + upper + "\""),
       R"("sessionId":")" + upper +
           R"(","blockId":"r4","code":"SESSION_NOT_FOUND","message":"no session for sessionId"})"},
      {run("r5", R"(,"sessionId":")" + live + "\""),
       R"("sessionId":")" + live +
           R"(","blockId":"r5","code":"SESSION_BUSY","message":"session already running a step"})"},
      {run("r6", R"(,"cwd":"")"),
       R"("blockId":"r6","code":"INVALID_CWD","message":"cwd does not exist or is not a directory"})"},
      {run("r7", R"(,"cwd":")" + file + "\""),
       R"("blockId":"r7","code":"INVALID_CWD","message":"cwd does not exist or is not a directory"})"},
      {run("r7b", R"(,"cwd":"C:\\no\\such\\folder")"),
       R"("blockId":"r7b","code":"INVALID_CWD","message":"cwd does not exist or is not a directory"})"},
      {run("r8", R"(,"todoId":"a b")"),
       R"("blockId":"r8","code":"INVALID_TODO_ID","message":"todoId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {run("r9", R"(,"agentSettingsId":"x/y")"),
       R"("blockId":"r9","code":"INVALID_AGENT_ID","message":"agentSettingsId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {R"({"type":"input","data":"eA==","requestId":"bad id"})",
       R"("code":"MISSING_SESSION_ID","message":"input requires sessionId"})"},
      {R"({"type":"input","data":"eA==","requestId":"q1"})",
       R"("requestId":"q1","code":"MISSING_SESSION_ID","message":"input requires sessionId"})"},
      {R"({"type":"input","sessionId":")" + bad_uuid + R"(","data":"eA=="})",
       R"("code":"INVALID_SESSION_ID","message":"sessionId must be a UUID"})"},
      {R"({"type":"input","sessionId":")" + upper + R"(","data":"eA==","requestId":"q2"})",
       R"("sessionId":")" + upper +
           R"(","requestId":"q2","code":"SESSION_NOT_FOUND","message":"no session for sessionId"})"},
      {R"({"type":"input","sessionId":")" + live + R"("})",
       R"("sessionId":")" + live + R"(","code":"MISSING_DATA","message":"input requires data"})"},
      {R"({"type":"input","sessionId":")" + live + R"(","data":")" + std::string(5464, 'A') +
           R"(","requestId":"q3"})",
       R"("sessionId":")" + live +
           R"(","requestId":"q3","code":"INPUT_TOO_LARGE","message":"input exceeds 4096 bytes"})"},
      {R"({"type":"input","sessionId":")" + live + R"(","data":"@@@@"})",
       R"("sessionId":")" + live +
           R"(","code":"INVALID_BASE64","message":"data is not valid base64"})"},
      {R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":"x"})",
       R"("code":"MISSING_PAYLOAD","message":"FUNCTION_CALL_REQUEST_AGENT requires payload object"})"},
      {R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{}})",
       R"("code":"MISSING_REQUEST_ID","message":"FUNCTION_CALL_REQUEST_AGENT requires requestId"})"},
  };
  int at = since;
  for (const refusal_case& c : cases) {
    send(c.message);
    test_support::frame e = wait("error", "", at);
    ASSERT_TRUE(e.found()) << c.message;
    EXPECT_EQ(e.text, "{\"type\":\"error\"," + c.reply) << c.message;
    at = e.seq;
  }
  // Ignored without a reply.
  send(R"({"type":"ping"})");
  send(R"({"type":5,"blockId":"a b"})");
  send(R"("not an object")");
  EXPECT_FALSE(wait("error", "", at, 300).found());

  // Both slots running steps: a third run finds no room. The runs refused
  // after their shell had started left none behind (closed, they have their
  // grace time to end, then their job is ended).
  send(run("busy2", R"(,"timeoutMs":60000)"));
  ASSERT_TRUE(wait("run_started", "\"blockId\":\"busy2\"", since).found());
  for (int i = 0; i < 250 && stand_in_shells() != 2; ++i) usleep(20000);
  EXPECT_EQ(stand_in_shells(), 2);
  send(run("three"));
  test_support::frame full = wait("error", "\"blockId\":\"three\"", since);
  EXPECT_EQ(
      full.text,
      R"({"type":"error","blockId":"three","code":"MAX_SESSIONS","message":"all 2 sessions busy"})");

  // The bridge ended from outside: its shells end with it (their job goes).
  bridge->stop();
  for (int i = 0; i < 250 && stand_in_shells() != 0; ++i) usleep(20000);
  EXPECT_EQ(stand_in_shells(), 0);
}

// cmd.exe as the sessions' shell, through the launcher that gives it the
// console's handles: it cannot run the wrapper (POSIX shell syntax), so the
// step ends only with the shell, but what is typed reaches it, line feed and
// all, and what it prints arrives as the step's output.
TEST_F(WindowsSessions, TypedInputReachesACmdShellAndItsOutputAndEndArrive) {
  run_options opts = env();
  opts.env["BRIDGE_SHELL"] = windows_path(QB_CONSOLE_SHELL);
  auto bridge = enrol_and_run(opts);
  int since = last_seq();

  send(run("cmd", R"(,"timeoutMs":60000)"));
  test_support::frame started = wait("run_started", "\"blockId\":\"cmd\"", since);
  ASSERT_TRUE(started.found()) << bridge->err();
  const std::string id = member(started.text, "sessionId");
  const std::string pid = test_support::number(started.text, "shellPid");
  auto shown = [&] {
    return test_support::console_text(
        test_support::session_output(backend_.control_port(), id, since));
  };
  auto shows_within = [&](const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (shown().find(text) != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  };
  send(R"({"type":"input","sessionId":")" + id + R"(","data":")" +
       b64("echo typed& echo through\n") + R"(","requestId":"in-1"})");
  EXPECT_TRUE(shows_within("\r\ntyped\r\nthrough\r\n")) << shown();
  EXPECT_EQ(shown().find("^J"), std::string::npos) << shown();

  send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + b64("exit 4\n") +
       R"(","requestId":"in-2"})");
  test_support::frame done = wait("step_done", id, since);
  EXPECT_EQ(done.text, R"({"type":"step_done","sessionId":")" + id +
                           R"(","blockId":"cmd","shellPid":)" + pid +
                           R"(,"exitCode":4,"timedOut":false,"truncated":false})")
      << bridge->err();
}

}  // namespace
}  // namespace windows_e2e
