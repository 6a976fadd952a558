// Terminal sessions end to end: the real program, enrolled with a token
// against the dev backend in a temporary HOME, driven by "run" and "input"
// messages through the backend's control API, its events read back from the
// backend. One backend and two bridges (the default table and a table of one
// slot) serve the whole suite.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"
#include "support/utf8_check.h"

namespace {

using test_support::b64;
using test_support::captured_process;
using test_support::control;
using test_support::enrolled_bridge;
using test_support::frame;
using test_support::input_message;
using test_support::member;
using test_support::run_message;
using test_support::run_options;
using test_support::unb64;

constexpr int event_timeout_ms = test_support::bridge_event_timeout_ms;

// The default table is the suite's own bridge; `single_` has a table of one slot.
class Terminal : public test_support::enrolled_bridge_suite<Terminal> {
 protected:
  static void SetUpTestSuite() {
    enrolled_bridge_suite::SetUpTestSuite();
    single_ = new enrolled_bridge(*backend_);
    run_options opts = single_->env();
    opts.env["BRIDGE_MAX_SESSIONS"] = "1";
    ASSERT_TRUE(single_->enrol(single_bridge_, opts));
  }
  static void TearDownTestSuite() {
    single_bridge_.reset();
    delete single_;
    single_ = nullptr;
    enrolled_bridge_suite::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(single_bridge_, nullptr);
    enrolled_bridge_suite::SetUp();
  }

  // Sends `message` (a JSON object's text) to the bridge.
  static void send(const std::string& message, const enrolled_bridge* to = nullptr) {
    ASSERT_TRUE((to ? to : device_)->send(message));
  }

  // Sends every message of `list` back to back, as one burst.
  static void send_burst(const std::vector<std::string>& list,
                         const enrolled_bridge* to = nullptr) {
    ASSERT_TRUE((to ? to : device_)->send_burst(list));
  }

  // When the backend sent its first message after `since` whose text holds
  // `has` (its clock, as in the log), or 0.
  static double sent_ms(const std::string& has, int since) {
    for (const frame& f : test_support::frames_of(control_port(), {since, INT_MAX, has}))
      if (f.dir == "out" && f.kind == "message") return f.ms;
    return 0;
  }

  // The backend stops reading what the bridge sends for `ms` milliseconds.
  static void pause_reading(int ms, const enrolled_bridge* to = nullptr) {
    ASSERT_TRUE((to ? to : device_)->pause_reading(ms));
  }

  static std::vector<std::string> messages(int since, int until = INT_MAX,
                                           const std::string& has = "") {
    return test_support::texts(log(since, until, has));
  }

  // The decoded output events of session `id` after `since` up to `until`.
  static std::vector<std::string> outputs(const std::string& id, int since, int until) {
    std::vector<std::string> out;
    for (const frame& f : test_support::session_outputs(control_port(), id, since, until))
      out.push_back(unb64(member(f.text, "data")));
    return out;
  }

  // A "scan_tools" call whose catalogue has one tool per (name, version
  // command) pair.
  static std::string scan_call(const std::string& request_id,
                               const std::vector<std::pair<std::string, std::string>>& tools) {
    std::string entries;
    for (const auto& [name, command] : tools) entries += name + "\\t" + b64(command) + "\\t\\n";
    return R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":")" + request_id +
           R"(","functionName":"scan_tools","args":{"entries":")" + entries + "\"}}}";
  }

  // Runs `command` in a new session and waits for its step_done: the session
  // id and the step_done event.
  std::pair<std::string, frame> run_step(const std::string& block, const std::string& command,
                                         const std::string& extra = "",
                                         int timeout_ms = event_timeout_ms) {
    send(run_message(block, command, extra));
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", since_);
    EXPECT_TRUE(started.found()) << block;
    std::string id = member(started.text, "sessionId");
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_, timeout_ms);
    EXPECT_TRUE(done.found()) << block << "\n" << bridge_->err();
    return {id, done};
  }

  inline static enrolled_bridge* single_ = nullptr;
  inline static std::unique_ptr<captured_process> single_bridge_;
};

TEST_F(Terminal, EchoGivesItsOutputThenStepDoneAndClosesTheOneShotSession) {
  size_t err_from = bridge_->err().size();
  auto [id, done] = run_step("echo1", "echo hello");
  EXPECT_EQ(
      done.text.rfind(
          R"({"type":"step_done","sessionId":")" + id + R"(","blockId":"echo1","shellPid":)", 0),
      0u)
      << done.text;
  EXPECT_NE(done.text.find(R"(,"exitCode":0,"timedOut":false,"truncated":false})"),
            std::string::npos)
      << done.text;
  EXPECT_EQ(output(id, since_, done.seq), "hello\r\n");
  ASSERT_TRUE(bridge_->wait_for_err("PTY auto-close " + id + " (one-shot done)\n", 5000, err_from));
  for (const std::string& m : messages(since_)) {
    EXPECT_EQ(m.find("__BRIDGE_STEP_"), std::string::npos) << m;
    if (member(m, "sessionId") == id) {
      EXPECT_EQ(unb64(member(m, "data")).find("__BRIDGE_STEP_"), std::string::npos);
      EXPECT_EQ(m.find("\"type\":\"exit\""), std::string::npos) << m;
    }
  }
}

TEST_F(Terminal, ShellEndsAndSignalsGiveTheirCodesAfterTheLastOutput) {
  struct end_case {
    const char* block;
    const char* command;
    const char* output;
    int code;
    bool shell_ends;
  };
  const end_case cases[] = {
      {"exit3", "echo 'error: last words'; exit 3", "error: last words\r\n", 3, true},
      {"false1", "false", "", 1, false},
      {"kill9", "echo going; kill -9 $$", "going\r\n", -9, true},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.block);
    auto [id, done] = run_step(c.block, c.command);
    EXPECT_NE(done.text.find("\"exitCode\":" + std::to_string(c.code) + ",\"timedOut\":false"),
              std::string::npos)
        << done.text;
    EXPECT_EQ(output(id, since_, done.seq), c.output);
    if (!c.shell_ends) continue;
    frame ex = wait("exit", "\"sessionId\":\"" + id + "\"", since_);
    ASSERT_TRUE(ex.found());
    EXPECT_GT(ex.seq, done.seq);
    EXPECT_EQ(ex.text, R"({"type":"exit","sessionId":")" + id + R"(","code":)" +
                           std::to_string(c.code) + "}");
  }
}

TEST_F(Terminal, OutputAroundTheReadSizeAndAMarkerEchoedByTheShell) {
  // Outputs ending near the 4096-byte read, so the marker line falls across
  // reads in some of them; the sessions run side by side.
  const int sizes[] = {4030, 4045, 4050, 4094, 4096, 4100, 8190};
  for (int n : sizes)
    send(run_message("size" + std::to_string(n),
                     "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x",
                     R"(,"output":"raw")"));
  for (int n : sizes) {
    frame started = wait("run_started", "\"blockId\":\"size" + std::to_string(n) + "\"", since_);
    ASSERT_TRUE(started.found());
    std::string id = member(started.text, "sessionId");
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_);
    ASSERT_TRUE(done.found());
    EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos);
    EXPECT_EQ(output(id, since_, done.seq), std::string(static_cast<size_t>(n), 'x')) << n;
  }
  // With tracing on, the shell prints the marker inside its trace of the
  // printf before the real marker line: that text is output, and the step
  // still ends at once.
  auto [id, done] = run_step("xtrace", "set -x; true", R"(,"output":"raw")", 3000);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos);
  std::string out = output(id, since_, done.seq);
  EXPECT_NE(out.find("+ true"), std::string::npos) << out;
  EXPECT_NE(out.find("__BRIDGE_STEP_"), std::string::npos) << out;
}

TEST_F(Terminal, DeadlineEndsTheStepWithoutExitCode) {
  size_t err_from = bridge_->err().size();
  auto [id, done] = run_step("slow", "sleep 5", R"(,"timeoutMs":500)");
  EXPECT_NE(done.text.find(R"("exitCode":null,"timedOut":true,"truncated":false})"),
            std::string::npos)
      << done.text;
  EXPECT_TRUE(bridge_->wait_for_err("PTY auto-close " + id + " (one-shot done)\n", 5000, err_from));
  EXPECT_FALSE(wait("exit", "\"sessionId\":\"" + id + "\"", since_, 300).found());
}

TEST_F(Terminal, BudgetsOfTheOutputModes) {
  // 1000 lines of 50 bytes with the terminal's carriage returns.
  const std::string lines = "i=0; while [ $i -lt 1000 ]; do printf '%048d\\n' $i; i=$((i+1)); done";
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%048d\r\n", i);
    expected += line;
  }
  auto [id, done] = run_step("trunc", lines);
  EXPECT_NE(done.text.find("\"truncated\":true}"), std::string::npos) << done.text;
  std::vector<std::string> chunks = outputs(id, since_, done.seq);
  ASSERT_GE(chunks.size(), 3u);
  std::string head;
  for (size_t i = 0; i + 2 < chunks.size(); ++i) head += chunks[i];
  EXPECT_EQ(head, expected.substr(0, 10000));
  EXPECT_EQ(chunks[chunks.size() - 2], "\n\n... [truncated 30000 chars] ...\n\n");
  EXPECT_EQ(chunks.back(), expected.substr(40000));

  auto [id2, done2] = run_step("longline", "printf '%01000d\\n' 0");
  EXPECT_EQ(output(id2, since_, done2.seq), std::string(300, '0') + " ...[+701 chars]\n");

  auto [id3, done3] = run_step("raw", lines, R"(,"output":"raw")");
  EXPECT_EQ(output(id3, since_, done3.seq), expected);
  EXPECT_NE(done3.text.find("\"truncated\":false}"), std::string::npos);

  // "full": no head cut at this size, every line cut at 300 bytes.
  auto [id4, done4] =
      run_step("full", "i=0; while [ $i -lt 100 ]; do printf '%0400d\\n' $i; i=$((i+1)); done",
               R"(,"output":"full")");
  std::string full;
  for (int i = 0; i < 100; ++i) full += std::string(300, '0') + " ...[+101 chars]\n";
  EXPECT_EQ(output(id4, since_, done4.seq), full);
}

// What a step's output shows once its budgets cut it: the text with every cut
// notice taken out, and the sum of the counts the notices give.
struct cut_output {
  std::string shown;
  size_t cut = 0;
};
cut_output without_notices(const std::string& out) {
  static const std::regex notice(
      R"(\n\n\.\.\. \[truncated ([0-9]+) chars\] \.\.\.\n\n| \.\.\.\[\+([0-9]+) chars\])");
  cut_output r;
  size_t from = 0;
  for (std::sregex_iterator m(out.begin(), out.end(), notice), end; m != end; ++m) {
    r.shown += out.substr(from, static_cast<size_t>(m->position()) - from);
    r.cut += std::stoul((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    from = static_cast<size_t>(m->position() + m->length());
  }
  r.shown += out.substr(from);
  return r;
}

// Cut output in the default mode: the bytes shown and the bytes the notices
// count add up to all the output; no cut splits a UTF-8 character; a line
// redrawn with carriage returns keeps its last state.
TEST_F(Terminal, CutOutputAddsUpKeepsCharactersAndRedrawnLines) {
  // One line of 100000 bytes: the head's part of it and the tail's are each
  // cut by the line limit too.
  auto [id, done] = run_step("zeros", "head -c 100000 /dev/zero | tr '\\0' x");
  cut_output zeros = without_notices(output(id, since_, done.seq));
  EXPECT_EQ(zeros.shown.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(zeros.shown.size() + zeros.cut, 100000u);
  EXPECT_EQ(zeros.shown.size(), 600u);

  // "ab", 100 lines of 90 three-byte characters, "c": 27205 bytes with the
  // terminal's line ends, where the head's end and the tail's start both
  // fall inside a character.
  const std::string euro = "\xE2\x82\xAC";
  std::string line;
  for (int i = 0; i < 90; ++i) line += euro;
  auto [id2, done2] = run_step("utf8", "printf ab; i=0; while [ $i -lt 100 ]; do echo '" + line +
                                           "'; i=$((i+1)); done; echo c");
  cut_output chars = without_notices(output(id2, since_, done2.seq));
  EXPECT_TRUE(test_support::utf8_valid(chars.shown)) << chars.shown.substr(9900, 200);
  EXPECT_EQ(chars.shown.size() + chars.cut, 27205u);
  EXPECT_EQ(chars.shown.rfind("ab" + line + "\r\n", 0), 0u);
  EXPECT_EQ(chars.shown.substr(chars.shown.size() - line.size() - 5), line + "\r\nc\r\n");

  // A progress line redrawn 100 times, then finished.
  auto [id3, done3] = run_step(
      "progress", "for i in $(seq 100); do printf '\\r%d%%' $i; sleep 0.01; done; echo \" done\"");
  const std::string progress = output(id3, since_, done3.seq);
  EXPECT_EQ(progress.substr(progress.size() - 12), "\r100% done\r\n") << progress;
  EXPECT_EQ(without_notices(progress).cut, 0u) << progress;
}

TEST_F(Terminal, InputReachesARunningStepWithAndWithoutRequestId) {
  send(run_message("ask", "read a; read b; echo \"got $a $b\""));
  frame started = wait("run_started", "\"blockId\":\"ask\"", since_);
  ASSERT_TRUE(started.found());
  std::string id = member(started.text, "sessionId");
  send(input_message(id, "one\n", R"(,"requestId":"req-1")"));
  frame ack = wait("ack", "", since_);
  ASSERT_TRUE(ack.found());
  EXPECT_EQ(ack.text, R"({"type":"ack","requestId":"req-1"})");
  send(input_message(id, "two\n"));
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_TRUE(done.found());
  EXPECT_EQ(output(id, since_, done.seq), "got one two\r\n");
  int acks = 0;
  for (const std::string& m : messages(since_)) acks += m.rfind("{\"type\":\"ack\"", 0) == 0;
  EXPECT_EQ(acks, 1);
}

// Children of `parent` that have ended and not been collected.
int zombies_of(int parent) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = test_support::read_file(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    count += ppid == parent && state == "Z";
  }
  closedir(proc);
  return count;
}

TEST_F(Terminal, OneShotsSentTogetherKeepTheirCodesAndOutputAndLeaveNoZombie) {
  constexpr int count = 16;
  for (int i = 0; i < count; ++i)
    send(run_message("shot" + std::to_string(i),
                     "echo shot-" + std::to_string(i) + "; (exit " + std::to_string(i % 4) + ")"));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    frame started = wait("run_started", "\"blockId\":\"shot" + std::to_string(i) + "\"", since_);
    ASSERT_TRUE(started.found());
    std::string id = member(started.text, "sessionId");
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_);
    ASSERT_TRUE(done.found());
    EXPECT_NE(done.text.find("\"exitCode\":" + std::to_string(i % 4) + ",\"timedOut\":false"),
              std::string::npos)
        << done.text;
    EXPECT_EQ(output(id, since_, done.seq), "shot-" + std::to_string(i) + "\r\n");
  }
  // Every closed shell is collected by the bridge's passes: none is left a
  // zombie (the loop's quick check for ended children would see it forever).
  int left = zombies_of(bridge_->pid());
  for (int waited = 0; waited < event_timeout_ms && left != 0; waited += 50) {
    usleep(50 * 1000);
    left = zombies_of(bridge_->pid());
  }
  EXPECT_EQ(left, 0);
}

TEST_F(Terminal, TheShellHoldsOnlyItsTerminal) {
  auto [id, done] = run_step("fds", "for f in /proc/$$/fd/*; do readlink \"$f\"; done");
  std::istringstream lines(output(id, since_, done.seq));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The file the step's command is staged in, which the shell is reading.
    if (line.find("/quillmote-step-") != std::string::npos &&
        line.size() > std::strlen("/command") &&
        line.compare(line.size() - std::strlen("/command"), std::string::npos, "/command") == 0)
      continue;
    ++count;
    // The terminal, under its own name or as the controlling terminal.
    EXPECT_TRUE(line.rfind("/dev/pts/", 0) == 0 || line == "/dev/tty") << line;
  }
  EXPECT_GE(count, 3);
}

TEST_F(Terminal, EveryRefusalText) {
  // A running session for the refusals that need one.
  send(run_message("busy", "sleep 3"));
  frame started = wait("run_started", "\"blockId\":\"busy\"", since_);
  ASSERT_TRUE(started.found());
  const std::string live = member(started.text, "sessionId");
  std::string upper = live;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::string bad_uuid = "0b9f6c1e2-d3a-4c5b-8e7f-112233445566";
  const std::string file = device_->home().file(".config/quillmote/credentials.json");
  struct refusal_case {
    std::string message;
    std::string reply;  // everything after {"type":"error",
  };
  const refusal_case cases[] = {
      {R"({"type":"ping","blockId":"a b"})",
       R"("code":"INVALID_BLOCK_ID","message":"blockId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {run_message("", "true"),
       R"("code":"INVALID_BLOCK_ID","message":"blockId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {R"({"type":"run","cmdB64":"dHJ1ZQ=="})",
       R"("code":"MISSING_BLOCK_ID","message":"run requires blockId"})"},
      {R"({"type":"run","blockId":"r1"})",
       R"("blockId":"r1","code":"MISSING_CMD","message":"run requires cmdB64"})"},
      {R"({"type":"run","blockId":"r2","cmdB64":"!!!"})",
       R"("blockId":"r2","code":"INVALID_BASE64","message":"cmdB64 is not valid base64"})"},
      {run_message("r3", "true", R"(,"sessionId":")" + bad_uuid + "\""),
       R"("blockId":"r3","code":"INVALID_SESSION_ID","message":"sessionId must be a UUID"})"},
      {run_message("r4", "true", R"(,"sessionId":")" + upper + "\""),
       R"("sessionId":")" + upper +
           R"(","blockId":"r4","code":"SESSION_NOT_FOUND","message":"no session for sessionId"})"},
      {run_message("r5", "true", R"(,"sessionId":")" + live + "\""),
       R"("sessionId":")" + live +
           R"(","blockId":"r5","code":"SESSION_BUSY","message":"session already running a step"})"},
      {run_message("r6", "true", R"(,"cwd":"")"),
       R"("blockId":"r6","code":"INVALID_CWD","message":"cwd does not exist or is not a directory"})"},
      {run_message("r7", "true", R"(,"cwd":")" + file + "\""),
       R"("blockId":"r7","code":"INVALID_CWD","message":"cwd does not exist or is not a directory"})"},
      {run_message("r8", "true", R"(,"todoId":"a b")"),
       R"("blockId":"r8","code":"INVALID_TODO_ID","message":"todoId must be 1-64 chars of [A-Za-z0-9_.-]"})"},
      {run_message("r9", "true", R"(,"agentSettingsId":"x/y")"),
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
  int mark = since_;
  for (const refusal_case& c : cases) {
    send(c.message);
    frame e = wait("error", "", mark);
    ASSERT_TRUE(e.found()) << c.message;
    EXPECT_EQ(e.text, "{\"type\":\"error\"," + c.reply) << c.message;
    mark = e.seq;
  }
  // Ignored without a reply.
  send(R"({"type":"ping"})");
  send(R"({"type":5,"blockId":"a b"})");
  send(R"("not an object")");
  EXPECT_FALSE(wait("error", "", mark, 300).found());

  // The table of one slot, its only session running a step.
  send(run_message("one", "sleep 2"), single_);
  ASSERT_TRUE(wait("run_started", "\"blockId\":\"one\"", since_).found());
  send(run_message("two", "true"), single_);
  frame full = wait("error", "\"blockId\":\"two\"", since_);
  EXPECT_EQ(
      full.text,
      R"({"type":"error","blockId":"two","code":"MAX_SESSIONS","message":"all 1 sessions busy"})");
}

TEST_F(Terminal, FunctionCallsReachTheRouter) {
  send(
      R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":"fc-1","functionName":"no_such_function","args":{}}})");
  frame e = wait("FUNCTION_CALL_RESULT_AGENT", "fc-1", since_);
  ASSERT_TRUE(e.found());
}

TEST_F(Terminal, ARunningStepSurvivesAReconnect) {
  send(run_message("across", "sleep 1; echo after"));
  frame started = wait("run_started", "\"blockId\":\"across\"", since_);
  ASSERT_TRUE(started.found());
  std::string id = member(started.text, "sessionId");
  int before = device_->conn();
  ASSERT_NE(control(backend_->control_port(), "POST", "/drop",
                    "{\"conn\":" + std::to_string(before) + "}")
                .find("\"ok\":true"),
            std::string::npos);
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_, 15000);
  ASSERT_TRUE(done.found()) << bridge_->err();
  EXPECT_NE(done.conn, before);
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos);
  EXPECT_EQ(output(id, since_, done.seq), "after\r\n");
}

// A session that fills the link: raw output of this many bytes, more than the
// system's socket buffers hold, so that while the backend does not read the
// bridge's own outbound queue fills and work has to wait for room.
constexpr size_t flood_bytes = 16u << 20;
std::string flood_command() {
  return "head -c " + std::to_string(flood_bytes) + " /dev/zero | tr '\\0' y";
}

// 300 lines of 100 bytes as the terminal shows them (30300 bytes), and what
// the default output mode makes of `text`: the first 10000 bytes, the notice
// and the last 10000.
const std::string lines_command =
    "i=0; while [ $i -lt 300 ]; do printf '%099d\\n' $i; i=$((i+1)); done";
std::string lines_text() {
  std::string out;
  for (int i = 0; i < 300; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%099d\r\n", i);
    out += line;
  }
  return out;
}
std::string head_and_tail(const std::string& text) {
  return text.substr(0, 10000) + "\n\n... [truncated " + std::to_string(text.size() - 20000) +
         " chars] ...\n\n" + text.substr(text.size() - 10000);
}

// Many steps ending at once while another session fills the link and the
// backend reads nothing for a few seconds: by their deadlines, at a prompt
// and by their shells' end. Every step's head, truncation notice, tail and
// end arrive, and so does every byte of the session that filled the link.
TEST_F(Terminal, EndsOfManyStepsWhileTheBackendReadsSlowlyLoseNothing) {
  struct end_case {
    const char* name;
    std::string command;  // after the 300 lines
    std::string extra;
    std::string end_type;
    std::string end;      // the end event's text from "exitCode" or "passwordPrompt" on
    std::string printed;  // after the 300 lines
    bool prompts;
  };
  const end_case cases[] = {
      {"deadline", "sleep 30", R"(,"timeoutMs":2500)", "step_done",
       R"("exitCode":null,"timedOut":true,"truncated":true})", "", false},
      {"shell end", "sleep 2; exit 3", "", "step_done",
       R"("exitCode":3,"timedOut":false,"truncated":true})", "", false},
      {"prompt", "printf 'go? '; read x", R"(,"timeoutMs":60000)", "step_awaiting_input",
       R"("passwordPrompt":false,"truncated":true})", "go? ", true},
  };
  constexpr int steps = 16;
  int mark = since_;
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prompts && !test_support::kernel_numbers_as_built()) continue;
    const std::string tag = std::string(c.name).substr(0, 4);
    std::vector<std::string> burst{
        run_message(tag + "-flood", flood_command(), R"(,"output":"raw")")};
    for (int i = 0; i < steps; ++i)
      burst.push_back(
          run_message(tag + std::to_string(i), lines_command + "; " + c.command, c.extra));
    pause_reading(4000);
    send_burst(burst);

    const std::string expected = head_and_tail(lines_text() + c.printed);
    for (int i = 0; i < steps; ++i) {
      const std::string block = tag + std::to_string(i);
      SCOPED_TRACE(block);
      frame started = wait("run_started", "\"blockId\":\"" + block + "\"", mark, 30000);
      ASSERT_TRUE(started.found());
      const std::string id = member(started.text, "sessionId");
      frame end = wait(c.end_type, "\"sessionId\":\"" + id + "\"", mark, 60000);
      ASSERT_TRUE(end.found()) << bridge_->err();
      EXPECT_NE(end.text.find("\"blockId\":\"" + block + "\""), std::string::npos) << end.text;
      EXPECT_EQ(end.text.substr(end.text.size() - c.end.size()), c.end);
      EXPECT_EQ(output(id, mark, end.seq), expected);
      if (c.name == std::string("shell end")) {
        frame ex = wait("exit", "\"sessionId\":\"" + id + "\"", end.seq - 1);
        ASSERT_TRUE(ex.found());
        EXPECT_EQ(ex.text, R"({"type":"exit","sessionId":")" + id + R"(","code":3})");
      }
    }
    frame flood = wait("run_started", "\"blockId\":\"" + tag + "-flood\"", mark);
    ASSERT_TRUE(flood.found());
    const std::string flood_id = member(flood.text, "sessionId");
    frame flood_done = wait("step_done", "\"sessionId\":\"" + flood_id + "\"", mark, 60000);
    ASSERT_TRUE(flood_done.found());
    EXPECT_NE(flood_done.text.find("\"exitCode\":0,"), std::string::npos);
    std::string all = output(flood_id, mark, flood_done.seq);
    EXPECT_EQ(all.size(), flood_bytes);
    EXPECT_EQ(all.find_first_not_of('y'), std::string::npos);
    // The next case's events all come later (their block ids differ).
    mark = flood_done.seq;
  }
}

// A burst of inputs refused at once while the backend is not reading and
// another session has filled the link: every one gets its error reply, in
// order.
TEST_F(Terminal, EveryInputOfABurstOfRefusalsIsAnswered) {
  constexpr int inputs = 2000;
  const std::string unknown = "0b9f6c1e-2d3a-4c5b-8e7f-112233445566";
  std::vector<std::string> burst;
  for (int i = 0; i < inputs; ++i)
    burst.push_back(R"({"type":"input","sessionId":")" + unknown +
                    R"(","data":"eA==","requestId":"q)" + std::to_string(i) + "\"}");
  pause_reading(3000);
  send(run_message("fill", flood_command(), R"(,"output":"raw")"));
  usleep(500 * 1000);  // the link is full by now
  send_burst(burst);
  frame last =
      wait("error", "\"requestId\":\"q" + std::to_string(inputs - 1) + "\"", since_, 60000);
  ASSERT_TRUE(last.found()) << bridge_->err();
  std::vector<std::string> replies = messages(since_, last.seq, "SESSION_NOT_FOUND");
  ASSERT_EQ(replies.size(), static_cast<size_t>(inputs));
  for (int i = 0; i < inputs; ++i)
    EXPECT_EQ(replies[static_cast<size_t>(i)],
              R"({"type":"error","sessionId":")" + unknown + R"(","requestId":"q)" +
                  std::to_string(i) +
                  R"(","code":"SESSION_NOT_FOUND","message":"no session for sessionId"})");
}

// A program that never reads its input, flooded with it: the input it
// cannot take is refused (PTY_WRITE_FAILED, and a "RUN" line naming the
// session), every input is answered, and another session's round trip stays
// fast meanwhile.
TEST_F(Terminal, AProgramThatNeverReadsItsInputStallsNoOtherSession) {
  size_t err_from = bridge_->err().size();
  send(run_message("deaf", "sleep 30"));
  frame started = wait("run_started", "\"blockId\":\"deaf\"", since_);
  ASSERT_TRUE(started.found());
  const std::string deaf = member(started.text, "sessionId");
  constexpr int inputs = 48;  // lines of 4095 bytes: more than terminal and queue hold
  const std::string line = b64(std::string(4094, 'a') + "\n");
  std::vector<std::string> burst;
  for (int i = 0; i < inputs; ++i)
    burst.push_back(R"({"type":"input","sessionId":")" + deaf + R"(","data":")" + line +
                    R"(","requestId":"in)" + std::to_string(i) + "\"}");
  burst.push_back(run_message("quick", "echo fast"));
  const int mark = last_seq();
  send_burst(burst);
  frame quick = wait("run_started", "\"blockId\":\"quick\"", mark, 30000);
  ASSERT_TRUE(quick.found());
  const std::string id = member(quick.text, "sessionId");
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", mark, 30000);
  ASSERT_TRUE(done.found());
  // Backend times: the run sent, its step_done received.
  const double run_ms = sent_ms(R"("blockId":"quick","cmdB64")", mark);
  double done_ms = 0;
  for (const frame& m : log(done.seq - 1, done.seq)) done_ms = m.ms;
  ASSERT_GT(run_ms, 0);
  EXPECT_LT(done_ms - run_ms, 2000) << "the other session's round trip";
  EXPECT_EQ(output(id, mark, done.seq), "fast\r\n");

  // Each input answered once, before the run behind it was handled: accepted
  // while terminal and queue had room, refused when they had none (the
  // terminal may free some room later, as the system moves what it holds
  // along).
  int acks = 0, refused = 0;
  for (const std::string& m : messages(mark, quick.seq, "\"requestId\":\"in")) {
    if (m.rfind(R"({"type":"ack","requestId":"in)", 0) == 0) {
      ++acks;
    } else {
      EXPECT_NE(
          m.find(
              R"(","code":"PTY_WRITE_FAILED","message":"PTY write failed; session may have died"})"),
          std::string::npos)
          << m;
      ++refused;
    }
  }
  EXPECT_EQ(acks + refused, inputs);
  EXPECT_GT(acks, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(bridge_->wait_for_err("RUN input refused: " + deaf + " is not reading its input\n",
                                    5000, err_from));
}

// The process named `name` that holds `path` open, or 0.
int holder_of(const std::string& path, const std::string& name) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0 || found) continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string command;
    if (!std::getline(comm, command) || command != name) continue;
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* fd = readdir(dir)) {
      char target[PATH_MAX];
      const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = pid;
    }
    closedir(dir);
  }
  closedir(proc);
  return found;
}

// A program that reads its input, given 30 inputs of 4000 bytes back to back
// (more than the terminal and the input queue hold at once): every input is
// acknowledged and every byte reaches the program, for a reader that ends by
// itself and for one that is ended once the file holds it all, also when the
// program starts reading only a moment after the inputs came.
TEST_F(Terminal, InputBackToBackReachesAReadingProgramWhole) {
  struct reader_case {
    const char* block;
    const char* command;  // reads into the file named by $F
    bool ends_itself;
  };
  const reader_case cases[] = {
      {"headc", "head -c 120000 > \"$F\"", true},
      {"catf", "cat > \"$F\"", false},
      // Busy for a moment before it reads: the input waits for it meanwhile.
      {"latecat", "sleep 0.3; cat > \"$F\"", false},
      {"latehead", "sleep 0.3; head -c 120000 > \"$F\"", true},
  };
  constexpr int inputs = 30;
  // 40 lines of 100 bytes: lines stay below the terminal's line limit.
  std::string chunk;
  for (int i = 0; i < 40; ++i) chunk += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  ASSERT_EQ(chunk.size(), 4000u);
  const off_t total = static_cast<off_t>(inputs * chunk.size());
  for (const reader_case& c : cases) {
    SCOPED_TRACE(c.block);
    const std::string block = c.block;
    const std::string file = device_->home().file("input-" + block + ".txt");
    const int mark = last_seq();
    send(run_message(block, "F='" + file + "'; " + c.command));
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", mark);
    ASSERT_TRUE(started.found());
    const std::string id = member(started.text, "sessionId");
    std::vector<std::string> burst;
    for (int i = 0; i < inputs; ++i)
      burst.push_back(
          input_message(id, chunk, R"(,"requestId":")" + block + "-" + std::to_string(i) + "\""));
    send_burst(burst);
    frame last = wait("ack", "\"requestId\":\"" + block + "-" + std::to_string(inputs - 1) + "\"",
                      mark, 20000);
    ASSERT_TRUE(last.found()) << bridge_->err();
    struct stat st {};
    for (int tries = 0; tries < 200; ++tries) {
      if (stat(file.c_str(), &st) == 0 && st.st_size >= total) break;
      usleep(50 * 1000);
    }
    EXPECT_EQ(st.st_size, total);
    if (!c.ends_itself) {
      const int reader = holder_of(file, "cat");
      ASSERT_GT(reader, 0);
      kill(reader, SIGTERM);
    }
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", mark, 20000);
    ASSERT_TRUE(done.found()) << bridge_->err();
    int acks = 0;
    for (const std::string& m : messages(mark, done.seq, "\"requestId\":\"" + block + "-")) {
      EXPECT_EQ(m.rfind(R"({"type":"ack","requestId":")", 0), 0u) << m;
      acks += m.rfind(R"({"type":"ack","requestId":")", 0) == 0;
    }
    EXPECT_EQ(acks, inputs);
  }
}

// A command that has finished while its output waits unread behind a full
// link: its shell reads the terminal for the next command, but that is no
// wait for input. The step ends by its marker, and its one-shot session is
// closed.
TEST_F(Terminal, AFinishedCommandWaitingToBeReadIsNotAWaitForInput) {
  size_t err_from = bridge_->err().size();
  pause_reading(6000);
  send_burst({run_message("fill", flood_command(), R"(,"output":"raw")"),
              run_message("late", "sleep 3; echo hi", R"(,"timeoutMs":20000)")});
  frame started = wait("run_started", "\"blockId\":\"late\"", since_);
  ASSERT_TRUE(started.found());
  const std::string id = member(started.text, "sessionId");
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_, 60000);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find(R"("exitCode":0,"timedOut":false,"truncated":false})"),
            std::string::npos)
      << done.text;
  EXPECT_EQ(output(id, since_, done.seq), "hi\r\n");
  EXPECT_FALSE(wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_, 100).found());
  EXPECT_TRUE(
      bridge_->wait_for_err("PTY auto-close " + id + " (one-shot done)\n", 10000, err_from));
}

// In a table of one slot, an idle resumable session survives every "run" that
// is refused for its own fields; only a run that starts a shell evicts it.
TEST_F(Terminal, ARefusedRunEvictsNoSession) {
  if (!test_support::kernel_numbers_as_built()) GTEST_SKIP() << "no waits seen under emulation";
  // Resumable: reported waiting for input, answered, finished.
  send(run_message("keep", "read x"), single_);
  frame waiting = wait("step_awaiting_input", "\"blockId\":\"keep\"", since_);
  ASSERT_TRUE(waiting.found());
  const std::string kept = member(waiting.text, "sessionId");
  send(input_message(kept, "\n"), single_);
  ASSERT_TRUE(wait("step_done", "\"sessionId\":\"" + kept + "\"", since_).found());

  const std::string file = single_->home().file(".config/quillmote/credentials.json");
  struct refused_case {
    std::string extra;
    std::string code;
  };
  const refused_case cases[] = {
      {R"(,"cwd":"/no/such/dir")", "INVALID_CWD"},
      {R"(,"cwd":")" + file + "\"", "INVALID_CWD"},
      {R"(,"todoId":"a b")", "INVALID_TODO_ID"},
      {R"(,"agentSettingsId":"x/y")", "INVALID_AGENT_ID"},
  };
  int mark = since_;
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.extra);
    send(run_message("no", "true", c.extra), single_);
    frame e = wait("error", "\"blockId\":\"no\"", mark);
    ASSERT_TRUE(e.found());
    EXPECT_NE(e.text.find("\"code\":\"" + c.code + "\""), std::string::npos) << e.text;
    mark = e.seq;
  }
  EXPECT_FALSE(wait("exit", "\"sessionId\":\"" + kept + "\"", since_, 200).found());
  // Still there: it can be resumed.
  send(run_message("again", "echo still", R"(,"sessionId":")" + kept + "\""), single_);
  frame again = wait("step_done", "\"blockId\":\"again\"", mark);
  ASSERT_TRUE(again.found());
  EXPECT_EQ(output(kept, mark, again.seq), "still\r\n");
  // A run that starts a shell takes the slot.
  send(run_message("new", "true"), single_);
  frame ex = wait("exit", "\"sessionId\":\"" + kept + "\"", again.seq);
  ASSERT_TRUE(ex.found());
  EXPECT_EQ(ex.text, R"({"type":"exit","sessionId":")" + kept + R"(","code":-9})");
  frame fresh = wait("run_started", "\"blockId\":\"new\"", again.seq);
  ASSERT_TRUE(fresh.found());
  EXPECT_GT(fresh.seq, ex.seq);
  EXPECT_NE(fresh.text.find("\"created\":true"), std::string::npos);
}

// A step waiting for input is the program the agent drives: on a full table
// it is never reclaimed (a new run gets MAX_SESSIONS), and the input that
// answers it still reaches it.
TEST_F(Terminal, AStepWaitingForInputIsNeverEvictedFromAFullTable) {
  if (!test_support::kernel_numbers_as_built()) GTEST_SKIP() << "no waits seen under emulation";
  send(run_message("asks", "read x; echo \"got $x\""), single_);
  frame waiting = wait("step_awaiting_input", "\"blockId\":\"asks\"", since_);
  ASSERT_TRUE(waiting.found()) << single_bridge_->err();
  const std::string id = member(waiting.text, "sessionId");
  send(run_message("next", "echo next"), single_);
  frame full = wait("error", "\"blockId\":\"next\"", waiting.seq);
  ASSERT_TRUE(full.found());
  EXPECT_EQ(
      full.text,
      R"({"type":"error","blockId":"next","code":"MAX_SESSIONS","message":"all 1 sessions busy"})");
  EXPECT_FALSE(wait("exit", "\"sessionId\":\"" + id + "\"", waiting.seq, 300).found());
  send(input_message(id, "yes\n"), single_);
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", waiting.seq);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, waiting.seq, done.seq), "got yes\r\n");
}

// A shell that closes its terminal and later opens it again: what it prints
// then arrives while it runs, not only when it ends.
TEST_F(Terminal, ATerminalThatHungUpIsReadAgainWhenReopened) {
  // A line longer than what a step holds back while it looks for its marker.
  send(run_message(
      "reopen",
      "exec sh -c 'exec 0<&- 1>&- 2>&-; sleep 1; exec >/dev/tty; printf \"back%096d\\n\" 0; "
      "sleep 3'"));
  frame started = wait("run_started", "\"blockId\":\"reopen\"", since_);
  ASSERT_TRUE(started.found());
  const std::string id = member(started.text, "sessionId");
  frame back = wait("output", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_TRUE(back.found());
  frame ex = wait("exit", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_TRUE(ex.found());
  EXPECT_EQ(output(id, since_, ex.seq), "back" + std::string(96, '0') + "\r\n");
  double back_ms = 0, exit_ms = 0;
  for (const frame& m : log(since_, ex.seq, "\"sessionId\":\"" + id + "\"")) {
    if (m.seq == back.seq) back_ms = m.ms;
    if (m.seq == ex.seq) exit_ms = m.ms;
  }
  // Printed about 3 s before the shell ended.
  EXPECT_GT(exit_ms - back_ms, 1500) << bridge_->err();
}

TEST_F(Terminal, SlowToolProbeLeavesOutputStreamingAndDeadlinesFiring) {
  send(run_message("ticks",
                   "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo tick$i; sleep 0.25; done"));
  frame ticking = wait("run_started", "\"blockId\":\"ticks\"", since_);
  ASSERT_TRUE(ticking.found());
  const std::string ticks = member(ticking.text, "sessionId");
  send(run_message("late", "sleep 30", R"(,"timeoutMs":500)"));
  frame late_started = wait("run_started", "\"blockId\":\"late\"", since_);
  ASSERT_TRUE(late_started.found());
  const int called = last_seq();
  send(scan_call("scan-e1", {{"slow", "sleep 3; echo 3.0"}, {"fast", "echo 1.0"}}));
  frame result = wait("FUNCTION_CALL_RESULT_AGENT", "scan-e1", since_, 20000);
  ASSERT_TRUE(result.found()) << bridge_->err();
  EXPECT_EQ(
      result.text,
      R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"scan-e1","success":true,)"
      R"("result":{"slow":{"installed":true,"version":"3.0"},)"
      R"("fast":{"installed":true,"version":"1.0"}}}})");
  frame late = wait("step_done", "\"blockId\":\"late\"", since_);
  ASSERT_TRUE(late.found());
  EXPECT_NE(late.text.find("\"timedOut\":true"), std::string::npos) << late.text;
  EXPECT_LT(late.seq, result.seq);
  // On time at the backend: well before the three seconds the probe takes.
  EXPECT_LT(late.ms - late_started.ms, 2000);
  EXPECT_GE(outputs(ticks, called, result.seq).size(), 4u)
      << "the ticking session's output waited for the probe";
  frame done = wait("step_done", "\"sessionId\":\"" + ticks + "\"", since_);
  ASSERT_TRUE(done.found());
  std::string expected;
  for (int i = 1; i <= 12; ++i) expected += "tick" + std::to_string(i) + "\r\n";
  EXPECT_EQ(output(ticks, since_, done.seq), expected);
}

// Tool probes asked for back to back: each is answered, in the order asked.
TEST_F(Terminal, ToolProbesAskedWhileOneRunsAreAnsweredInTurn) {
  send_burst({scan_call("scan-q1", {{"one", "sleep 0.5; echo 1.0"}}),
              scan_call("scan-q2", {{"two", "echo 2.0"}}),
              scan_call("scan-q3", {{"three", "echo 3.0"}})});
  frame last = wait("FUNCTION_CALL_RESULT_AGENT", "scan-q3", since_, 15000);
  ASSERT_TRUE(last.found()) << bridge_->err();
  std::vector<std::string> answers = messages(since_, last.seq, "\"requestId\":\"scan-q");
  const char* names[] = {"one", "two", "three"};
  ASSERT_EQ(answers.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(answers[i], R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"scan-q)" +
                              std::to_string(i + 1) + R"(","success":true,"result":{")" + names[i] +
                              R"(":{"installed":true,"version":")" + std::to_string(i + 1) +
                              ".0\"}}}}");
}

TEST_F(Terminal, ToolProbeAnswerArrivesOnTheNextConnectionAfterADrop) {
  // The command leaves a mark once it runs, so the drop comes while it does.
  const std::string mark = device_->home().file("tmp/scan-e2-started");
  send(scan_call("scan-e2", {{"slow", "touch " + mark + "; sleep 2; echo 2.0"}}));
  struct stat st {};
  for (int i = 0; i < 500 && stat(mark.c_str(), &st) != 0; ++i) usleep(10000);
  ASSERT_EQ(stat(mark.c_str(), &st), 0) << "the probe did not start";
  int before = device_->conn();
  ASSERT_NE(control(backend_->control_port(), "POST", "/drop",
                    "{\"conn\":" + std::to_string(before) + "}")
                .find("\"ok\":true"),
            std::string::npos);
  frame result = wait("FUNCTION_CALL_RESULT_AGENT", "scan-e2", since_, 15000);
  ASSERT_TRUE(result.found()) << bridge_->err();
  EXPECT_NE(result.conn, before);
  EXPECT_EQ(
      result.text,
      R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"scan-e2","success":true,)"
      R"("result":{"slow":{"installed":true,"version":"2.0"}}}})");
  // One answer in all.
  int answers = 0;
  for (const std::string& m : messages(since_)) answers += m.find("scan-e2") != std::string::npos;
  EXPECT_EQ(answers, 1);
}

}  // namespace

namespace {

using test_support::enrolled_bridge;
using test_support::frame;
using test_support::input_message;
using test_support::member;
using test_support::run_message;

// Control characters typed as input act as they do on a terminal: ^C
// interrupts the running program (the step ends with its status, 130),
// ^D ends the input of a program that reads it.
class ControlKeys : public test_support::enrolled_bridge_suite<ControlKeys> {
 protected:
  // Starts `command`, waits `ms`, types `keys`: the step's session and end.
  std::pair<std::string, frame> type_into(const std::string& block, const std::string& command,
                                          const std::vector<std::string>& keys, int ms = 700) {
    send(run_message(block, command));
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", since_);
    EXPECT_TRUE(started.found());
    const std::string id = member(started.text, "sessionId");
    usleep(ms * 1000);
    for (const std::string& k : keys) send(input_message(id, k));
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_, 10000);
    return {id, done};
  }
};

TEST_F(ControlKeys, ControlCInterruptsAndControlDEndsInput) {
  struct key_case {
    const char* block;
    std::string command;
    std::vector<std::string> keys;
    int code;
    std::string output;  // the step's output, or, when empty, not checked
  };
  const std::string file = device_->home().file("tmp/typed.txt");
  const key_case cases[] = {
      {"sleep", "sleep 60", {"\x03"}, 130, "\r\n"},
      {"loop", "while :; do :; done", {"\x03"}, 130, "\r\n"},
      {"cat", "cat > " + file, {"first line\nsecond", "\x04", "\x04"}, 0, ""},
      {"python", "python3 -i -q", {"print(6 * 7)\n", "\x04"}, 0, ""},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.block);
    since_ = last_seq();
    auto [id, done] = type_into(c.block, c.command, c.keys);
    ASSERT_TRUE(done.found()) << bridge_->err();
    EXPECT_NE(done.text.find("\"exitCode\":" + std::to_string(c.code) + ",\"timedOut\":false"),
              std::string::npos)
        << done.text;
    if (!c.output.empty()) {
      EXPECT_EQ(output(id, since_, done.seq), c.output);
    }
  }
  EXPECT_EQ(test_support::read_file(file), "first line\nsecond");
}

// Commands holding the control characters are never typed: they arrive in
// the command as they are.
TEST_F(ControlKeys, CommandsHoldingControlCharactersRunAsTheyAre) {
  send(run_message("bytes", "printf '%s' '\x03\x04\x1c\x7f\x15' | od -An -tx1"));
  frame started = wait("run_started", "\"blockId\":\"bytes\"", since_);
  ASSERT_TRUE(started.found());
  const std::string id = member(started.text, "sessionId");
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, since_, done.seq), " 03 04 1c 7f 15\r\n");
}

// Every terminal has a window: 80 columns by 24 rows, or BRIDGE_TERM_SIZE.
class WindowSize : public test_support::enrolled_bridge_suite<WindowSize> {
 public:
  static void prepare(const enrolled_bridge&, test_support::run_options& opts) {
    opts.unset.push_back("BRIDGE_TERM_SIZE");
  }
};

TEST_F(WindowSize, TheDefaultAndTheOneAskedFor) {
  auto size_of = [&](const enrolled_bridge& device, const std::string& block) {
    const int from = last_seq();
    EXPECT_TRUE(device.send(run_message(block, "stty size; tput cols")));
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", from);
    const std::string id = member(started.text, "sessionId");
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", from);
    EXPECT_TRUE(done.found());
    return output(id, from, done.seq);
  };
  EXPECT_EQ(size_of(*device_, "default"), "24 80\r\n80\r\n");
  enrolled_bridge other(*backend_);
  test_support::run_options opts = other.env();
  opts.env["BRIDGE_TERM_SIZE"] = "132x50";
  std::unique_ptr<test_support::captured_process> bridge;
  ASSERT_TRUE(other.enrol(bridge, opts));
  EXPECT_EQ(size_of(other, "asked"), "50 132\r\n132\r\n");
}

TEST(WindowSizeRefusal, AMalformedSizeStopsTheBridgeAtStart) {
  for (const char* bad : {"", "80", "80x", "x24", "80X24", "0x24", "80x0", "80x24x1", "-80x24",
                          "32768x24", "80 x 24", "99999999999x1"}) {
    SCOPED_TRACE(bad);
    test_support::temp_dir home;
    test_support::run_options opts;
    opts.env["HOME"] = home.path();
    opts.env["XDG_CONFIG_HOME"] = home.file(".config");
    opts.env["TMPDIR"] = home.path();
    opts.env["BRIDGE_TERM_SIZE"] = bad;
    opts.unset = {"BRIDGE_CONFINE", "BRIDGE_AUDIT_LOG", "NOISE_BACKEND_HOST"};
    opts.timeout_ms = 20000;
    test_support::run_result r = test_support::run({test_support::program_path()}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: BRIDGE_TERM_SIZE=\"" + std::string(bad) +
                         "\" is not COLSxROWS (two numbers from 1 to 32767, such as 120x40); set "
                         "it so, or unset it for 80x24\n");
  }
}

}  // namespace

namespace {

// A burst of one-shot runs as many as the table holds, sent at once: every
// run gets its run_started, in the order of the runs, and its step_done with
// the command's own output and exit code.
TEST_F(Terminal, ABurstOfRunsStartsEachInOrderAndEndsEach) {
  constexpr int runs = 256;  // the default table
  std::vector<std::string> burst;
  for (int i = 0; i < runs; ++i)
    burst.push_back(run_message("burst" + std::to_string(i), "echo n" + std::to_string(i)));
  send_burst(burst);
  frame last =
      wait("run_started", "\"blockId\":\"burst" + std::to_string(runs - 1) + "\"", since_, 60000);
  ASSERT_TRUE(last.found()) << bridge_->err();
  std::vector<std::string> order;
  for (const frame& f : log(since_, last.seq, "\"type\":\"run_started\""))
    if (member(f.text, "blockId").rfind("burst", 0) == 0)
      order.push_back(member(f.text, "blockId"));
  ASSERT_EQ(order.size(), static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) EXPECT_EQ(order[i], "burst" + std::to_string(i));
  for (int i = 0; i < runs; ++i) {
    const std::string block = "burst" + std::to_string(i);
    SCOPED_TRACE(block);
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", since_);
    ASSERT_TRUE(started.found());
    const std::string id = member(started.text, "sessionId");
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_, 60000);
    ASSERT_TRUE(done.found()) << bridge_->err();
    EXPECT_NE(done.text.find(R"(,"exitCode":0,"timedOut":false,)"), std::string::npos) << done.text;
    EXPECT_EQ(output(id, since_, done.seq), "n" + std::to_string(i) + "\r\n");
  }
}

}  // namespace
