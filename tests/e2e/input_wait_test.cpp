// Steps that stop for input, end to end: the real program, enrolled with a
// token against the dev backend in a temporary HOME, driven through the
// backend's control API; what it sends is read back from the backend's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"

namespace {

using test_support::frame;
using test_support::input_message;
using test_support::kernel_numbers_as_built;
using test_support::member;
using test_support::number;
using test_support::run_message;

class AwaitingInput : public test_support::enrolled_bridge_suite<AwaitingInput> {
 protected:
  void SetUp() override {
    enrolled_bridge_suite::SetUp();
    err_from_ = bridge_->err().size();
  }

  // How many messages of session `id` of `type` came after `since`.
  static int count(const std::string& type, const std::string& id, int since) {
    int n = 0;
    for (const frame& m : log(since)) n += m.is(type) && member(m.text, "sessionId") == id;
    return n;
  }

  size_t err_from_ = 0;
};

TEST_F(AwaitingInput, AShellReadIsReportedOnceAnsweredAndTheSessionResumable) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  send(run_message("ask", "printf 'first? '; read a; printf 'second? '; read b; echo \"got $a $b\"",
                   R"(,"timeoutMs":1500)"));
  frame started = wait("run_started", "\"blockId\":\"ask\"", since_);
  ASSERT_GT(started.seq, 0);
  const std::string id = member(started.text, "sessionId");
  const std::string pid = number(started.text, "shellPid");
  ASSERT_FALSE(pid.empty()) << started.text;
  const std::string expected = R"({"type":"step_awaiting_input","sessionId":")" + id +
                               R"(","blockId":"ask","shellPid":)" + pid +
                               R"(,"passwordPrompt":false,"truncated":false})";

  frame first = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_);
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
  send(input_message(id, "one\n", R"(,"requestId":"ans-1")"));
  frame ack = wait("ack", "ans-1", answered);
  ASSERT_GT(ack.seq, 0);
  EXPECT_EQ(ack.text, R"({"type":"ack","requestId":"ans-1"})");

  // The second prompt is a new wait, reported again.
  frame second = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", ack.seq);
  ASSERT_GT(second.seq, 0) << bridge_->err();
  EXPECT_EQ(second.text, expected);
  EXPECT_GE(second.ms - ack.ms, 500.0);
  EXPECT_EQ(output(id, first.seq, second.seq), "second? ");

  send(input_message(id, "two\n"));
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", second.seq);
  ASSERT_GT(done.seq, 0);
  EXPECT_EQ(done.text, R"({"type":"step_done","sessionId":")" + id +
                           R"(","blockId":"ask","shellPid":)" + pid +
                           R"(,"exitCode":0,"timedOut":false,"truncated":false})");
  EXPECT_EQ(output(id, second.seq, done.seq), "got one two\r\n");
  EXPECT_EQ(count("step_awaiting_input", id, since_), 2);

  // No longer one-shot: the session stayed and a new run resumes it.
  send(run_message("again", "echo resumed", R"(,"sessionId":")" + id + "\""));
  frame resumed = wait("run_started", "\"blockId\":\"again\"", done.seq);
  ASSERT_GT(resumed.seq, 0);
  EXPECT_EQ(resumed.text, R"({"type":"run_started","sessionId":")" + id +
                              R"(","blockId":"again","shellPid":)" + pid + R"(,"created":false})");
  frame done2 = wait("step_done", "\"blockId\":\"again\"", resumed.seq);
  ASSERT_GT(done2.seq, 0);
  EXPECT_NE(done2.text.find("\"exitCode\":0,"), std::string::npos) << done2.text;
  EXPECT_EQ(output(id, resumed.seq, done2.seq), "resumed\r\n");
  EXPECT_EQ(bridge_->err().find("PTY auto-close " + id, err_from_), std::string::npos);
}

TEST_F(AwaitingInput, AReaderBehindItsGroupLeaderIsFound) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  // The pipeline's first process leads its group and only sleeps; the second
  // reads the controlling terminal.
  send(run_message("tty", "sleep 2 | head -n 1 /dev/tty"));
  frame started = wait("run_started", "\"blockId\":\"tty\"", since_);
  ASSERT_GT(started.seq, 0);
  const std::string id = member(started.text, "sessionId");
  const std::string pid = number(started.text, "shellPid");
  frame waiting = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_GT(waiting.seq, 0) << bridge_->err();
  const std::string line = "RUN awaiting input: tty fg=";
  ASSERT_TRUE(bridge_->wait_for_err(line, 5000, err_from_));
  size_t at = bridge_->err().find(line, err_from_) + line.size();
  std::string fg = bridge_->err().substr(at, bridge_->err().find(' ', at) - at);
  EXPECT_NE(fg, pid);
  EXPECT_GT(std::atol(fg.c_str()), 0) << fg;
  send(input_message(id, "typed\n"));
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", waiting.seq);
  ASSERT_GT(done.seq, 0);
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, waiting.seq, done.seq), "typed\r\n");
}

// Whether `program` can be run from a shell on this machine.
bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Programs that wait for their terminal in poll, select or epoll rather than
// in a read are reported too, each once; the answer typed then ends them.
// Rows whose program this machine lacks are left out.
TEST_F(AwaitingInput, ProgramsWaitingInPollSelectOrEpollAreReported) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  struct waiting_case {
    const char* block;
    const char* needs;    // the program the row runs
    std::string command;  // run in a step with a long deadline
    const char* answer;   // typed once it is reported: ends the program
  };
  const std::string repo = device_->home().file("commit-repo");
  const std::vector<waiting_case> cases = {
      {"py", "python3", "python3 -q", "exit()\n"},
      {"node", "node", "node -i", ".exit\n"},
      {"vi", "vi", "vi -u NONE", "\x1b:q!\r"},
      {"top", "top", "top -d 1", "q"},
      {"gitcommit", "git",
       "git init -q '" + repo + "' && cd '" + repo +
           "' && GIT_EDITOR='vi -u NONE' git -c user.name=t -c user.email=t@localhost commit "
           "--allow-empty",
       "\x1b:q!\r"},
      {"bash", "bash", "exec bash --norc --noprofile", "exit 7\n"},
  };
  std::vector<std::pair<const waiting_case*, std::string>> started;
  for (const waiting_case& c : cases) {
    if (!have(c.needs)) continue;
    send(run_message(c.block, c.command, R"(,"timeoutMs":60000)"));
    frame run = wait("run_started", "\"blockId\":\"" + std::string(c.block) + "\"", since_);
    ASSERT_GT(run.seq, 0) << c.block;
    started.emplace_back(&c, member(run.text, "sessionId"));
  }
  for (const auto& [c, id] : started) {
    SCOPED_TRACE(c->block);
    frame waiting = wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_, 5000);
    EXPECT_GT(waiting.seq, 0) << bridge_->err();
    if (!waiting.found()) continue;
    EXPECT_NE(waiting.text.find("\"blockId\":\"" + std::string(c->block) + "\""),
              std::string::npos);
    send(input_message(id, c->answer));
    // The program ends: the step ends (exec bash was the shell, whose end
    // ends the step and the session).
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", waiting.seq, 10000);
    ASSERT_GT(done.seq, 0) << bridge_->err();
    EXPECT_EQ(count("step_awaiting_input", id, since_), 1);
  }
}

// Programs that wait on something other than their terminal (a timer, a
// socket, their children, a file, a server's connections) are never
// reported; each ends by itself after about two seconds. They run side by
// side.
TEST_F(AwaitingInput, ProgramsWaitingOnAnythingButTheirTerminalAreNotReported) {
  // A listener that never answers: connections to it wait for data.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));
  const std::string file = device_->home().file("tailed.txt");
  struct quiet_case {
    const char* block;
    const char* needs;
    std::string command;
  };
  const std::vector<quiet_case> cases = {
      {"sleep", "sleep", "sleep 2"},
      {"curl", "curl", "curl -s -m 2 http://127.0.0.1:" + port + "/"},
      {"nc", "nc", "nc -w 2 127.0.0.1 " + port + " </dev/null"},
      {"make", "make",
       "cd '" + device_->home().path() +
           "' && printf 'all: a b\\na:\\n\\tsleep 2\\nb:\\n\\tsleep 2\\n' > "
           "Makefile.wait && make -s -j2 -f Makefile.wait"},
      {"tail", "tail", "echo line > '" + file + "'; sleep 2 & tail -f --pid=$! '" + file + "'"},
      {"nodeserver", "node",
       "node -e \"require('http').createServer().listen(0, '127.0.0.1'); "
       "setTimeout(() => process.exit(0), 2000)\""},
  };
  std::vector<std::pair<const quiet_case*, std::string>> started;
  for (const quiet_case& c : cases) {
    if (!have(c.needs)) continue;
    send(run_message(c.block, c.command));
    frame run = wait("run_started", "\"blockId\":\"" + std::string(c.block) + "\"", since_);
    ASSERT_GT(run.seq, 0) << c.block;
    started.emplace_back(&c, member(run.text, "sessionId"));
  }
  for (const auto& [c, id] : started) {
    SCOPED_TRACE(c->block);
    frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_, 15000);
    ASSERT_GT(done.seq, 0) << bridge_->err();
    EXPECT_EQ(count("step_awaiting_input", id, since_), 0) << output(id, since_, done.seq);
  }
  close(listener);
}

TEST_F(AwaitingInput, SleepIsNeverReported) {
  send(run_message("nap", "sleep 2; echo awake"));
  frame started = wait("run_started", "\"blockId\":\"nap\"", since_);
  ASSERT_GT(started.seq, 0);
  const std::string id = member(started.text, "sessionId");
  frame done = wait("step_done", "\"sessionId\":\"" + id + "\"", since_);
  ASSERT_GT(done.seq, 0);
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, since_, done.seq), "awake\r\n");
  EXPECT_EQ(count("step_awaiting_input", id, since_), 0);
  // Still one-shot: closed when its step ended.
  EXPECT_TRUE(
      bridge_->wait_for_err("PTY auto-close " + id + " (one-shot done)\n", 5000, err_from_));
}

}  // namespace
