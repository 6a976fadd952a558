// Run steps end to end, as an agent drives them: commands of any length and
// shape, output that trickles out, a background job still printing when the
// step ends, function calls that must not hold the loop. The real program,
// enrolled with a token against the dev backend in a temporary HOME whose
// TMPDIR is its own; what it sends is read back from the backend's log, with
// the times the backend received it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/test_support.h"
#include "support/utf8_check.h"

namespace {

using test_support::b64;
using test_support::captured_process;
using test_support::control;
using test_support::dev_backend;
using test_support::member;
using test_support::run_options;
using test_support::unb64;
using test_support::url_escape;

// A last line that makes any command longer than the terminal takes at once,
// so that it is staged in a file rather than typed.
const std::string long_tail = "\n# " + std::string(5000, 'p');

constexpr int start_timeout_ms = 15000;
constexpr int event_timeout_ms = 10000;
const std::string authenticated = "\xE2\x9C\x93 Authenticated";

// Whether the kernel numbers system calls as this build does, so that the
// program can see a shell waiting in read (not under a user-mode emulator).
bool kernel_numbers_as_built() {
#if defined(__x86_64__)
  const long read_call = 0;
#elif defined(__aarch64__)
  const long read_call = 63;
#else
  const long read_call = -1;
#endif
  char line[256] = {};
  FILE* f = std::fopen("/proc/self/syscall", "r");
  if (!f) return false;
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return got && std::strtol(line, nullptr, 10) == read_call;
}

// One message the bridge sent, as the backend logged it.
struct logged {
  int seq = 0;
  double ms = 0;  // when the backend received it
  std::string text;
  bool found() const { return seq > 0; }
  bool is(const std::string& type) const {
    return text.rfind("{\"type\":\"" + type + "\"", 0) == 0;
  }
};

class Steps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new dev_backend({"--auto-approve"});
    home_ = new test_support::temp_dir;
    std::string reply = control(backend_->control_port(), "POST", "/enrolment-token", "{}");
    std::string token = member(reply, "token");
    ASSERT_FALSE(token.empty()) << reply;
    ASSERT_EQ(mkdir(tmp().c_str(), 0700), 0);
    run_options opts;
    opts.env["HOME"] = home_->path();
    opts.env["XDG_CONFIG_HOME"] = home_->file(".config");
    opts.env["TMPDIR"] = tmp();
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
  }

  static std::string tmp() { return home_->file("tmp"); }

  // What the bridge's temporary directory holds (the sessions' default
  // directory, and whatever staging left behind).
  static std::set<std::string> tmp_entries() {
    std::set<std::string> names;
    DIR* d = opendir(tmp().c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.insert(e->d_name);
    closedir(d);
    return names;
  }

  // Every message the bridge sent after `since`, in order.
  static std::vector<logged> log(int since) {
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

  static int last_seq() {
    std::string text = control(backend_->control_port(), "GET", "/log");
    size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return std::atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
  }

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

  // The first message of `type` after `since` holding `has`.
  static logged wait(const std::string& type, const std::string& has, int since,
                     int timeout_ms = event_timeout_ms) {
    std::string reply = control(backend_->control_port(), "GET",
                                "/wait?since=" + std::to_string(since) + "&type=" + type + "&has=" +
                                    url_escape(has) + "&timeoutMs=" + std::to_string(timeout_ms));
    logged m;
    size_t at = reply.find("\"seq\":");
    if (at == std::string::npos) return m;
    m.seq = std::atoi(reply.c_str() + at + 6);
    for (const logged& l : log(m.seq - 1))
      if (l.seq == m.seq) m = l;
    return m;
  }

  // The output events of session `id` in messages (since, until).
  static std::vector<logged> outputs(const std::string& id, int since, int until = 1 << 30) {
    std::vector<logged> out;
    for (const logged& m : log(since))
      if (m.seq < until && m.is("output") && member(m.text, "sessionId") == id) out.push_back(m);
    return out;
  }
  static std::string output(const std::string& id, int since, int until = 1 << 30) {
    std::string all;
    for (const logged& m : outputs(id, since, until)) all += unb64(member(m.text, "data"));
    return all;
  }

  // Starts `command` in a new session: its run_started.
  logged start(const std::string& block, const std::string& command,
               const std::string& extra = "") {
    send(run(block, command, extra));
    logged started = wait("run_started", "\"blockId\":\"" + block + "\"", since_);
    EXPECT_TRUE(started.found()) << block;
    return started;
  }
  static logged done_of(const std::string& id, int since, int timeout_ms = event_timeout_ms) {
    return wait("step_done", "\"sessionId\":\"" + id + "\"", since, timeout_ms);
  }

  // A session that outlives its steps: one that stopped for input once.
  std::string resumable_session() {
    logged started = start("keep", "read answer; echo \"got $answer\"");
    std::string id = member(started.text, "sessionId");
    EXPECT_TRUE(wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_).found())
        << bridge_->err();
    send(R"({"type":"input","sessionId":")" + id + R"(","data":")" + b64("yes\n") + "\"}");
    logged done = done_of(id, since_);
    EXPECT_TRUE(done.found());
    EXPECT_EQ(output(id, started.seq, done.seq), "got yes\r\n");
    return id;
  }

  static dev_backend* backend_;
  static test_support::temp_dir* home_;
  static captured_process* bridge_;
  int since_ = 0;
};

dev_backend* Steps::backend_ = nullptr;
test_support::temp_dir* Steps::home_ = nullptr;
captured_process* Steps::bridge_ = nullptr;

// Each runs in its own session at the same time as the others, in "raw"
// mode so that nothing of the output is cut.
TEST_F(Steps, CommandsOfAnyLengthRunByteForByte) {
  struct command_case {
    const char* block;
    std::string command;
    std::string output;
    int code;
  };
  const std::string long_z(5000, 'z');
  const command_case cases[] = {
      // The line editor kept 4095 bytes of this line: the pipe never ran.
      {"line6000", "echo " + std::string(6000, 'x') + " | wc -c", "6001\r\n", 0},
      // ... and nothing at all of this one.
      {"line20000", "v=" + std::string(20000, 'y') + "; echo ${#v}; (exit 4)", "20000\r\n", 4},
      {"heredoc",
       "cat <<'EOF'\nfirst\n" + long_z + "\nlast 'quoted' $HOME `x`\nEOF\necho after; (exit 3)",
       "first\r\n" + long_z + "\r\nlast 'quoted' $HOME `x`\r\nafter\r\n", 3},
      // A carriage return stays one: the line editor read it as a line feed.
      {"cr", "printf '%s' 'a\rb' | od -An -tx1", " 61 0d 62\r\n", 0},
      // Unbalanced text in a staged command is its own error, not a stuck shell.
      {"unbalanced", "echo 'never closed" + long_tail, "", 2},
  };
  for (const command_case& c : cases) send(run(c.block, c.command, R"(,"output":"raw")"));
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.block);
    logged started = wait("run_started", std::string("\"blockId\":\"") + c.block + "\"", since_);
    ASSERT_TRUE(started.found());
    std::string id = member(started.text, "sessionId");
    logged done = done_of(id, since_);
    ASSERT_TRUE(done.found()) << bridge_->err();
    EXPECT_NE(done.text.find("\"exitCode\":" + std::to_string(c.code) + ",\"timedOut\":false"),
              std::string::npos)
        << done.text;
    std::string out = output(id, since_, done.seq);
    if (c.code == 2) {
      EXPECT_NE(out.find("nterminated"), std::string::npos) << out;  // the shell's message
    } else {
      EXPECT_EQ(out, c.output);
    }
  }
  // Every staged command is gone again.
  EXPECT_EQ(tmp_entries(), std::set<std::string>{"quillmote"});
}

// A long command is read by the shell from a file only this user can read,
// in a directory only this user can enter, and the file is gone once the step
// has ended, however it ended.
TEST_F(Steps, TheStagedCommandIsPrivateAndGoneAtEveryEnd) {
  const std::string inspect =
      "for f in /proc/$$/fd/*; do p=$(readlink \"$f\"); case \"$p\" in "
      "\"$TMPDIR\"/quillmote-step-*/command) d=${p%/command}; stat -c %a \"$p\" \"$d\"; "
      "[ -O \"$p\" ] && [ -O \"$d\" ] && echo owned;; esac; done" +
      long_tail;
  logged started = start("inspect", inspect);
  std::string id = member(started.text, "sessionId");
  logged done = done_of(id, since_);
  ASSERT_TRUE(done.found());
  EXPECT_EQ(output(id, since_, done.seq), "600\r\n700\r\nowned\r\n");
  EXPECT_EQ(tmp_entries(), std::set<std::string>{"quillmote"});

  struct end_case {
    const char* block;
    std::string command;
    const char* extra;
  };
  const end_case ends[] = {
      {"deadline", "sleep 5" + long_tail, R"(,"timeoutMs":300)"},
      {"shell-ends", "exit 3" + long_tail, ""},
      {"killed", "kill -9 $$" + long_tail, ""},
  };
  for (const end_case& e : ends) {
    SCOPED_TRACE(e.block);
    logged s = start(e.block, e.command, e.extra);
    ASSERT_TRUE(done_of(member(s.text, "sessionId"), since_).found());
    EXPECT_EQ(tmp_entries(), std::set<std::string>{"quillmote"});
  }
}

TEST_F(Steps, AStepPastItsDeadlineLosesItsFileButItsCommandRunsOn) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  std::string id = resumable_session();
  int from = last_seq();
  // The shell holds the file open while the command runs; the deadline
  // removes it, and the command carries on.
  send(run("late", "sleep 1; echo still here\necho last line" + long_tail,
           R"(,"timeoutMs":300,"sessionId":")" + id + "\""));
  logged done = done_of(id, from);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":null,\"timedOut\":true"), std::string::npos) << done.text;
  EXPECT_EQ(tmp_entries(), std::set<std::string>{"quillmote"});
  // Then the rest of the command, and its marker line, as idle output.
  logged marker = wait("output", "\"sessionId\":\"" + id + "\"", done.seq);
  for (int i = 0; i < 100 && output(id, done.seq).find("__BRIDGE_STEP_") == std::string::npos; ++i)
    usleep(50000);
  std::string later = output(id, done.seq);
  EXPECT_EQ(later.rfind("still here\r\nlast line\r\n\r\n__BRIDGE_STEP_", 0), 0u) << later;
  EXPECT_TRUE(marker.found());
}

// Output that trickles out reaches the backend as it is printed, timed at the
// backend: each dot in an event of its own, half a second after the one before.
TEST_F(Steps, OutputStreamsAsItIsPrinted) {
  struct trickle_case {
    const char* block;
    const char* command;
    std::vector<std::string> pieces;  // what each event begins with
  };
  const trickle_case cases[] = {
      {"dots", "for i in 1 2 3 4 5; do printf .; sleep 0.5; done", {".", ".", ".", ".", "."}},
      // A line's break waits for what follows it (it could be the marker
      // line's); the text itself does not.
      {"ticks",
       "for i in 1 2 3; do echo tick $i; sleep 0.5; done",
       {"tick 1", "\r\ntick 2", "\r\ntick 3"}},
  };
  for (const trickle_case& c : cases) {
    SCOPED_TRACE(c.block);
    logged started = start(c.block, c.command);
    std::string id = member(started.text, "sessionId");
    logged done = done_of(id, since_);
    ASSERT_TRUE(done.found());
    std::vector<logged> events = outputs(id, started.seq, done.seq);
    ASSERT_GE(events.size(), c.pieces.size());
    double last = started.ms;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(unb64(member(events[i].text, "data")).rfind(c.pieces[i], 0), 0u) << i;
      // Printed 500 ms apart: arrivals no closer than 300 ms, the first at once.
      if (i == 0) {
        EXPECT_LT(events[i].ms - started.ms, 400.0);
      } else {
        EXPECT_GT(events[i].ms - last, 300.0) << i;
      }
      last = events[i].ms;
    }
    // The last piece came well before the step ended.
    EXPECT_GT(done.ms - events[c.pieces.size() - 1].ms, 300.0);
  }
}

// A background job printing right after the step's end: what follows the
// marker line in the same read is the session's idle output, not lost. The
// bridge is stopped meanwhile, so that both wait in the terminal for one read.
TEST_F(Steps, OutputAfterTheMarkerLineIsIdleOutput) {
  logged started = start("bg", "echo fg; ( (sleep 0.3; echo bg) & ); sleep 0.1");
  std::string id = member(started.text, "sessionId");
  ASSERT_EQ(kill(bridge_->pid(), SIGSTOP), 0);
  usleep(1000000);
  ASSERT_EQ(kill(bridge_->pid(), SIGCONT), 0);
  logged done = done_of(id, since_);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, started.seq, done.seq), "fg\r\n");
  logged idle = wait("output", "\"sessionId\":\"" + id + "\"", done.seq, 3000);
  ASSERT_TRUE(idle.found());
  EXPECT_EQ(unb64(member(idle.text, "data")), "bg\r\n");
  // After step_done: no blockId, the step had ended.
  EXPECT_EQ(idle.text.find("\"blockId\""), std::string::npos) << idle.text;
}

TEST_F(Steps, ACutReplyEndsOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
  send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":"utf8-1","functionName":")" +
       name + "\"}}");
  logged reply = wait("FUNCTION_CALL_RESULT_AGENT", "utf8-1", since_);
  ASSERT_TRUE(reply.found());
  // The backend reads the text as UTF-8: a cut character would show as U+FFFD.
  EXPECT_EQ(reply.text.find("\xEF\xBF\xBD"), std::string::npos) << reply.text;
  EXPECT_TRUE(test_support::utf8_valid(reply.text));
  // 127 bytes: "Unknown function: " and 54 whole characters of the name.
  EXPECT_NE(reply.text.find("\"error\":\"Unknown function: " + name.substr(0, 108) + "\"}}"),
            std::string::npos)
      << reply.text;
}

// A FIFO whose reader never reads: the write is refused at once, and another
// session is served meanwhile.
TEST_F(Steps, AFifoTargetIsRefusedWithoutHoldingTheLoop) {
  const std::string fifo = home_->file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The smallest pipe, so that the payload more than fills it.
  (void)fcntl(reader, F_SETPIPE_SZ, 4096);
  logged other = start("other", "sleep 1; echo alive");
  std::string id = member(other.text, "sessionId");
  send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":"fifo-1",)"
       R"("functionName":"write_file_b64","args":{"path":")" +
       fifo + R"(","dataB64":")" + b64(std::string(40000, 'f')) + "\"}}}");
  logged reply = wait("FUNCTION_CALL_RESULT_AGENT", "fifo-1", since_);
  ASSERT_TRUE(reply.found()) << bridge_->err();
  EXPECT_EQ(reply.text,
            R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"fifo-1",)"
            R"("success":false,"error":"write_file_b64: open failed: not a regular file"}})");
  logged done = done_of(id, since_);
  ASSERT_TRUE(done.found());
  EXPECT_EQ(output(id, since_, done.seq), "alive\r\n");
  char byte;
  EXPECT_LT(read(reader, &byte, 1), 1);
  close(reader);
}

}  // namespace
