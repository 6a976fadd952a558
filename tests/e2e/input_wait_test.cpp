// Steps that stop for input, end to end: the real program, enrolled with a
// token against the dev backend in a temporary HOME, driven through the
// backend's control API; what it sends is read back from the backend's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/test_support.h"

namespace {

using test_support::b64;
using test_support::captured_process;
using test_support::control;
using test_support::dev_backend;
using test_support::kernel_numbers_as_built;
using test_support::member;
using test_support::number;
using test_support::run_options;
using test_support::unb64;
using test_support::url_escape;

constexpr int start_timeout_ms = 15000;
constexpr int event_timeout_ms = 10000;
const std::string authenticated = "\xE2\x9C\x93 Authenticated";

// One message the bridge sent, as the backend logged it.
struct logged {
  int seq = 0;
  double ms = 0;  // when the backend received it
  std::string text;
};

class AwaitingInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new dev_backend({"--auto-approve"});
    home_ = new test_support::temp_dir;
    std::string reply = control(backend_->control_port(), "POST", "/enrolment-token", "{}");
    std::string token = member(reply, "token");
    ASSERT_FALSE(token.empty()) << reply;
    ASSERT_EQ(mkdir(home_->file("tmp").c_str(), 0700), 0);
    run_options opts;
    opts.env["HOME"] = home_->path();
    opts.env["XDG_CONFIG_HOME"] = home_->file(".config");
    opts.env["TMPDIR"] = home_->file("tmp");
    opts.env["BRIDGE_PORT"] = backend_->bridge_port();
    opts.env["NOISE_BACKEND_PORT"] = backend_->rpc_port();
    opts.unset = {"NOISE_BACKEND_HOST", "BRIDGE_DEBUG_WIRE", "BRIDGE_MAX_SESSIONS"};
    bridge_ = new captured_process(
        std::vector<std::string>{test_support::program_path(), "login", "--token", token, "--host",
                                 "127.0.0.1", "--port", backend_->rpc_port()},
        opts);
    ASSERT_TRUE(bridge_->wait_for_err(authenticated, start_timeout_ms)) << bridge_->err();
  }
  static void TearDownTestSuite() {
    delete bridge_;
    delete home_;
    delete backend_;
  }
  void SetUp() override {
    ASSERT_NE(bridge_, nullptr);
    since_ = last_seq();
    err_from_ = bridge_->err().size();
  }

  // Every message the bridge sent, in order (seq is the backend's number).
  static std::vector<logged> log(int since = 0) {
    std::istringstream lines(
        control(backend_->control_port(), "GET", "/log?since=" + std::to_string(since)));
    std::vector<logged> out;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      logged m;
      int conn = 0;
      std::string dir, kind;
      f >> m.seq >> conn >> dir >> kind >> m.ms;
      f.get();
      std::getline(f, m.text);
      if (dir == "in" && kind == "message") out.push_back(m);
    }
    return out;
  }

  // The backend's number of the last frame it logged, either way.
  static int last_seq() {
    std::string text = control(backend_->control_port(), "GET", "/log");
    size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return std::atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
  }

  // The only connection the backend has open (one bridge per suite).
  static int conn() {
    std::string list = control(backend_->control_port(), "GET", "/connections");
    int found = 0;
    for (size_t at = list.find("{\"id\":"); at != std::string::npos;
         at = list.find("{\"id\":", at + 1)) {
      size_t next = list.find("{\"id\":", at + 1);
      std::string entry =
          list.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (entry.find("\"authenticated\":true") != std::string::npos &&
          entry.find("\"ended\":false") != std::string::npos)
        found = std::stoi(entry.substr(6));
    }
    return found;
  }

  static void send(const std::string& message) {
    std::string reply =
        control(backend_->control_port(), "POST", "/send",
                "{\"conn\":" + std::to_string(conn()) + ",\"message\":" + message + "}");
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }

  static std::string run(const std::string& block, const std::string& command,
                         const std::string& extra = "") {
    return R"({"type":"run","blockId":")" + block + R"(","cmdB64":")" + b64(command) + "\"" +
           extra + "}";
  }
  static std::string input(const std::string& id, const std::string& data,
                           const std::string& extra = "") {
    return R"({"type":"input","sessionId":")" + id + R"(","data":")" + b64(data) + "\"" + extra +
           "}";
  }

  // The first message of `type` after `since` holding `has`; its text, or "".
  static logged wait(const std::string& type, const std::string& has, int since,
                     int timeout_ms = event_timeout_ms) {
    std::string reply = control(backend_->control_port(), "GET",
                                "/wait?since=" + std::to_string(since) + "&type=" + type + "&has=" +
                                    url_escape(has) + "&timeoutMs=" + std::to_string(timeout_ms));
    logged m;
    size_t at = reply.find("\"seq\":");
    if (at == std::string::npos) return m;
    m.seq = std::atoi(reply.c_str() + at + 6);
    m.text = member(reply, "text");
    for (const logged& l : log(m.seq - 1))
      if (l.seq == m.seq) m.ms = l.ms;
    return m;
  }

  // The decoded output of session `id` in messages (since, until).
  static std::string output(const std::string& id, int since, int until) {
    std::string all;
    for (const logged& m : log(since))
      if (m.seq < until && m.text.rfind("{\"type\":\"output\"", 0) == 0 &&
          member(m.text, "sessionId") == id)
        all += unb64(member(m.text, "data"));
    return all;
  }

  // How many messages of session `id` of `type` came after `since`.
  static int count(const std::string& type, const std::string& id, int since) {
    int n = 0;
    for (const logged& m : log(since))
      n += m.text.rfind("{\"type\":\"" + type + "\"", 0) == 0 && member(m.text, "sessionId") == id;
    return n;
  }

  static dev_backend* backend_;
  static test_support::temp_dir* home_;
  static captured_process* bridge_;
  int since_ = 0;
  size_t err_from_ = 0;
};

dev_backend* AwaitingInput::backend_ = nullptr;
test_support::temp_dir* AwaitingInput::home_ = nullptr;
captured_process* AwaitingInput::bridge_ = nullptr;

TEST_F(AwaitingInput, AShellReadIsReportedOnceAnsweredAndTheSessionResumable) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  send(run("ask", "printf 'first? '; read a; printf 'second? '; read b; echo \"got $a $b\"",
           R"(,"timeoutMs":1500)"));
  logged started = wait("run_started", "\"blockId\":\"ask\"", since_);
  ASSERT_GT(started.seq, 0);
  const std::string id = member(started.text, "sessionId");
  const std::string pid = number(started.text, "shellPid");
  ASSERT_FALSE(pid.empty()) << started.text;
  const std::string expected = R"({"type":"step_awaiting_input","sessionId":")" + id +
                               R"(","blockId":"ask","shellPid":)" + pid +
                               R"(,"passwordPrompt":false,"truncated":false})";

  logged first = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_GT(first.seq, 0) << bridge_->err();
  EXPECT_EQ(first.text, expected);
  // Not before the second check: 500 ms of quiet after the wrapper, then two
  // checks 250 ms apart (a little slack for the two deliveries' latency).
  EXPECT_GE(first.ms - started.ms, 700.0);
  // The prompt, held back while the marker was looked for, came first.
  EXPECT_EQ(output(id, since_, first.seq), "first? ");
  EXPECT_TRUE(
      bridge_->wait_for_err("RUN awaiting input: ask fg=" + pid + " pwd=0\n", 5000, err_from_))
      << bridge_->err();

  // Past the 1500 ms deadline: the step did not time out, and the wait was
  // reported once however many checks saw it.
  EXPECT_EQ(wait("step_done", "\"sessionId\":\"" + id + "\"", since_, 2000).seq, 0);
  EXPECT_EQ(count("step_awaiting_input", id, since_), 1);

  const int answered = last_seq();
  send(input(id, "one\n", R"(,"requestId":"ans-1")"));
  logged ack = wait("ack", "ans-1", answered);
  ASSERT_GT(ack.seq, 0);
  EXPECT_EQ(ack.text, R"({"type":"ack","requestId":"ans-1"})");

  // The second prompt is a new wait, reported again.
  logged second = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", ack.seq);
  ASSERT_GT(second.seq, 0) << bridge_->err();
  EXPECT_EQ(second.text, expected);
  EXPECT_GE(second.ms - ack.ms, 500.0);
  EXPECT_EQ(output(id, first.seq, second.seq), "second? ");

  send(input(id, "two\n"));
  logged done = wait("step_done", "\"sessionId\":\"" + id + "\"", second.seq);
  ASSERT_GT(done.seq, 0);
  EXPECT_EQ(done.text, R"({"type":"step_done","sessionId":")" + id +
                           R"(","blockId":"ask","shellPid":)" + pid +
                           R"(,"exitCode":0,"timedOut":false,"truncated":false})");
  EXPECT_EQ(output(id, second.seq, done.seq), "got one two\r\n");
  EXPECT_EQ(count("step_awaiting_input", id, since_), 2);

  // No longer one-shot: the session stayed and a new run resumes it.
  send(run("again", "echo resumed", R"(,"sessionId":")" + id + "\""));
  logged resumed = wait("run_started", "\"blockId\":\"again\"", done.seq);
  ASSERT_GT(resumed.seq, 0);
  EXPECT_EQ(resumed.text, R"({"type":"run_started","sessionId":")" + id +
                              R"(","blockId":"again","shellPid":)" + pid + R"(,"created":false})");
  logged done2 = wait("step_done", "\"blockId\":\"again\"", resumed.seq);
  ASSERT_GT(done2.seq, 0);
  EXPECT_NE(done2.text.find("\"exitCode\":0,"), std::string::npos) << done2.text;
  EXPECT_EQ(output(id, resumed.seq, done2.seq), "resumed\r\n");
  EXPECT_EQ(bridge_->err().find("PTY auto-close " + id, err_from_), std::string::npos);
}

TEST_F(AwaitingInput, AReaderBehindItsGroupLeaderIsFound) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  // The pipeline's first process leads its group and only sleeps; the second
  // reads the controlling terminal.
  send(run("tty", "sleep 2 | head -n 1 /dev/tty"));
  logged started = wait("run_started", "\"blockId\":\"tty\"", since_);
  ASSERT_GT(started.seq, 0);
  const std::string id = member(started.text, "sessionId");
  const std::string pid = number(started.text, "shellPid");
  logged waiting = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_GT(waiting.seq, 0) << bridge_->err();
  const std::string line = "RUN awaiting input: tty fg=";
  ASSERT_TRUE(bridge_->wait_for_err(line, 5000, err_from_));
  size_t at = bridge_->err().find(line, err_from_) + line.size();
  std::string fg = bridge_->err().substr(at, bridge_->err().find(' ', at) - at);
  EXPECT_NE(fg, pid);
  EXPECT_GT(std::atol(fg.c_str()), 0) << fg;
  send(input(id, "typed\n"));
  logged done = wait("step_done", "\"sessionId\":\"" + id + "\"", waiting.seq);
  ASSERT_GT(done.seq, 0);
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, waiting.seq, done.seq), "typed\r\n");
}

TEST_F(AwaitingInput, SleepIsNeverReported) {
  send(run("nap", "sleep 2; echo awake"));
  logged started = wait("run_started", "\"blockId\":\"nap\"", since_);
  ASSERT_GT(started.seq, 0);
  const std::string id = member(started.text, "sessionId");
  logged done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_GT(done.seq, 0);
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, since_, done.seq), "awake\r\n");
  EXPECT_EQ(count("step_awaiting_input", id, since_), 0);
  // Still one-shot: closed when its step ended.
  EXPECT_TRUE(
      bridge_->wait_for_err("PTY auto-close " + id + " (one-shot done)\n", 5000, err_from_));
}

}  // namespace
