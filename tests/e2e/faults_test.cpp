// A broken or hostile backend, end to end: the dev backend's fault switches
// cut frames, send garbage, replay frames, overflow the receive buffer, stall
// or refuse the upgrade, go away and come back. For every fault the bridge
// prints the reason, reconnects on its schedule, keeps its terminal sessions
// and gives back its descriptors and memory.
//
// Each bridge is enrolled once with `login --token` and then run on its own
// with the RPC port pointing at a closed port, so that the end of every test,
// a close with 4401, fails the re-enrolment at once and the program exits
// normally: in the sanitizer build the leak checker then looks at the whole
// run, and an exit status other than 1 is a leak or a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "account/login.h"
#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"

namespace {

using test_support::authenticated_line;
using test_support::b64;
using test_support::captured_process;
using test_support::control;
using test_support::dev_backend;
using test_support::input_message;
using test_support::member;
using test_support::run_message;
using test_support::run_options;

constexpr int event_timeout_ms = test_support::bridge_event_timeout_ms;
// The upgrade waits up to 10 s for the response, then the next attempt follows.
constexpr int upgrade_timeout_ms = 16000;
const std::string decrypt_failed = "noise decrypt failed (corrupt frame, replay, or out-of-order)";
const std::string tcp_eof = "TCP EOF (peer closed without WS CLOSE)";
// Garbage where message 2 goes is no sign of a changed backend key.
const std::string handshake_corrupt = "noise handshake failed (message 2 malformed or corrupt)";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;  // freed memory is held in quarantine: RSS only grows
#else
constexpr bool sanitized = false;
#endif

// Open descriptors and resident memory (KiB) of a process.
int fd_count(int pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long rss_kib(int pid) {
  std::istringstream status(test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

bool alive(int pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

class Faults : public ::testing::Test {
 protected:
  Faults()
      : backend_(std::make_unique<dev_backend>(std::vector<std::string>{"--auto-approve"},
                                               state_.path())),
        device_(*backend_) {}

  // Stops the backend and starts it again on its ports with its state (and
  // so its static key and its devices).
  void restart_backend() {
    std::vector<std::string> extra = {
        "--auto-approve",        "--rpc-port",     backend_->rpc_port(),    "--bridge-port",
        backend_->bridge_port(), "--control-port", backend_->control_port()};
    backend_.reset();
    backend_ = std::make_unique<dev_backend>(extra, state_.path());
  }

  // Enrols the device with a token, then runs the bridge on its own. With
  // `rpc` false the RPC port it would re-enrol through is closed.
  void start_bridge(bool rpc = false, const std::map<std::string, std::string>& env = {}) {
    ASSERT_TRUE(device_.enrol());
    run_options opts = device_.env();
    if (!rpc) opts.env["NOISE_BACKEND_PORT"] = "1";
    // A re-enrolment through the RPC port needs a person to approve it.
    opts.terminal_input = rpc;
    for (const auto& [name, value] : env) opts.env[name] = value;
    ASSERT_TRUE(device_.start(bridge_, opts));
  }

  // Ends the run the way that lets the program exit on its own: a 4401 close,
  // whose re-enrolment nobody is at a terminal to approve. Every shell is gone
  // after.
  void finish(const std::vector<int>& shells = {}) {
    size_t mark = bridge_->err().size();
    post_ok("/close", R"({"code":4401,"reason":"test over"})");
    EXPECT_EQ(bridge_->wait_exit(event_timeout_ms), login_needs_person_status) << bridge_->err();
    std::string err = bridge_->err().substr(mark);
    EXPECT_EQ(err.rfind("Disconnected by server (code=4401): test over.\n", 0), 0u) << err;
    EXPECT_NE(err.find("Run `quillmote-bridge logout` then `quillmote-bridge login` (device "
                       "removed or secret rotated).\n"),
              std::string::npos)
        << err;
    for (int pid : shells) {
      for (int i = 0; i < 250 && alive(pid); ++i) usleep(20000);
      EXPECT_FALSE(alive(pid)) << "shell " << pid << " outlived the bridge";
    }
  }

  void post_ok(const std::string& path, const std::string& body) {
    std::string reply = control(backend_->control_port(), "POST", path, body);
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << path << " " << body << ": " << reply;
  }

  int last_seq() const { return test_support::last_seq(backend_->control_port()); }

  // The text of the first message of `type` after `since` holding `has`, or "".
  std::string wait(const std::string& type, const std::string& has, int since,
                   int timeout_ms = event_timeout_ms) const {
    return test_support::wait_message(backend_->control_port(), type, has, since, timeout_ms).text;
  }

  std::string output_of(const std::string& id, int since) const {
    return test_support::session_output(backend_->control_port(), id, since);
  }

  void send(const std::string& message) { post_ok("/send", "{\"message\":" + message + "}"); }

  // A session kept open: its step reads a line, which sets KEPT in its shell.
  // Returns the session id and the shell's process id.
  std::pair<std::string, int> open_kept_session() {
    int since = last_seq();
    send(run_message("keep", "echo pid=$$; read KEPT"));
    std::string started = wait("run_started", "\"blockId\":\"keep\"", since);
    std::string id = member(started, "sessionId");
    EXPECT_FALSE(wait("step_awaiting_input", id, since).empty()) << bridge_->err();
    send(input_message(id, "kept-value\n"));
    EXPECT_FALSE(wait("step_done", id, since).empty()) << bridge_->err();
    std::string out = output_of(id, since);
    size_t at = out.find("pid=");
    int pid = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 4);
    EXPECT_GT(pid, 0) << out;
    return {id, pid};
  }

  // The session still exists with its shell's state.
  void expect_kept(const std::string& id) {
    int since = last_seq();
    send(run_message("check", "echo \"[$KEPT]\"", R"(,"sessionId":")" + id + "\""));
    std::string started = wait("run_started", "\"blockId\":\"check\"", since);
    EXPECT_NE(started.find("\"created\":false"), std::string::npos) << started;
    EXPECT_FALSE(wait("step_done", id, since).empty()) << bridge_->err();
    EXPECT_NE(output_of(id, since).find("[kept-value]"), std::string::npos) << output_of(id, since);
  }

  // Waits for `text` after `mark` and then for the next authentication.
  void expect_reconnect(const std::string& text, size_t mark, int timeout_ms = event_timeout_ms) {
    ASSERT_TRUE(bridge_->wait_for_err(text, timeout_ms, mark)) << bridge_->err().substr(mark);
    size_t at = bridge_->err().find(text, mark);
    ASSERT_TRUE(bridge_->wait_for_err(authenticated_line, timeout_ms, at))
        << bridge_->err().substr(mark);
  }

  test_support::temp_dir state_;
  std::unique_ptr<dev_backend> backend_;
  test_support::enrolled_bridge device_;
  std::unique_ptr<captured_process> bridge_;
};

// Faults on an authenticated connection: each ends it with its own reason,
// the next attempt follows after 1 s, and after a dozen of them the sessions,
// descriptors and memory are what they were.
TEST_F(Faults, BrokenFramesEndTheConnectionAndLeaveNothingBehind) {
  start_bridge();
  auto [id, shell] = open_kept_session();
  struct fault_case {
    const char* name;
    const char* path;
    const char* body;
    std::string reason;  // after "Connection failed: ", or the whole line
    std::string told = "";  // the close code the backend was sent before the drop, if one
  };
  const std::vector<fault_case> cases = {
      {"cut mid-frame", "/fault", R"({"mode":"close-mid-frame"})",
       "Connection failed: " + tcp_eof + ".\n"},
      {"random bytes", "/fault", R"({"mode":"bad-transport"})",
       "Connection failed: " + decrypt_failed + ".\n"},
      {"a tag's worth", "/fault", R"({"mode":"bad-transport","bytes":16})",
       "Connection failed: " + decrypt_failed + ".\n"},
      {"replayed frame", "/fault", R"({"mode":"replay"})",
       "Connection failed: " + decrypt_failed + ".\n"},
      {"oversize frame", "/fault", R"({"mode":"oversize-frame"})",
       "Connection failed: WS frame exceeds rx capacity (65568 bytes).\n", "1009"},
      // A transport fault, never taken for a changed backend key.
      {"deflated frame", "/fault", R"({"mode":"deflated-frame"})",
       "Connection failed: WS protocol error (reserved bits set, no extension agreed).\n", "1002"},
      {"close", "/close", R"({"code":1001,"reason":"going away"})",
       "Disconnected by server (code=1001): going away.\n"},
  };
  int fds = 0;
  long rss = 0;
  std::string last_reason;  // the same reason twice in a row is printed once
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {  // the first round settles the allocator and the caches
      fds = fd_count(bridge_->pid());
      rss = rss_kib(bridge_->pid());
    }
    for (const fault_case& c : cases) {
      SCOPED_TRACE(c.name);
      // Something to replay, handled by the bridge before the fault.
      size_t mark = bridge_->err().size();
      post_ok("/subagent-token", R"({"token":"tok"})");
      ASSERT_TRUE(bridge_->wait_for_err("device session token received (3 bytes)\n", 5000, mark));
      mark = bridge_->err().size();
      post_ok(c.path, c.body);
      std::string line = c.reason;
      if (line.rfind("Disconnected", 0) == 0)
        last_reason.clear();
      else if (line == last_reason)
        line.clear();
      else
        last_reason = line;
      expect_reconnect(line + "Reconnecting in 1s (attempt 1/60)...\n", mark);
      if (!c.told.empty()) {
        // The connection that ended is the newest closed one.
        std::string code;
        for (const auto& f : test_support::frames_of(backend_->control_port()))
          if (f.kind == "closed") code = f.text;
        EXPECT_EQ(code, c.told);
      }
    }
  }
  EXPECT_EQ(fd_count(bridge_->pid()), fds);
  long grown = rss_kib(bridge_->pid()) - rss;
  std::cerr << "descriptors " << fds << ", RSS " << rss << " KiB, grown by " << grown
            << " KiB after " << cases.size() << " reconnects\n";
  // Each attempt allocates about 130 KiB of buffers: a lost pair would show.
  if (!sanitized) {
    EXPECT_LT(grown, 256);
  }
  expect_kept(id);
  finish({shell});
}

// Answers that are not a WebSocket or not the backend: each attempt fails
// with its reason, the waits grow 1, 2, 2 s, and a repeated reason is printed
// once.
TEST_F(Faults, BadHandshakeAnswersAreRefusedOnTheSchedule) {
  start_bridge();
  auto [id, shell] = open_kept_session();
  int fds = fd_count(bridge_->pid());
  post_ok("/fault", R"({"mode":"garbage-message2"})");
  post_ok("/fault", R"({"mode":"garbage-message2","bytes":0})");
  post_ok("/fault", R"({"mode":"http-200"})");
  size_t mark = bridge_->err().size();
  post_ok("/drop", "{}");
  expect_reconnect("Connection failed: " + tcp_eof +
                       ".\nReconnecting in 1s (attempt 1/60)...\n"
                       "Connection failed: " +
                       handshake_corrupt +
                       ".\nReconnecting in 2s (attempt 2/60)...\n"
                       "Reconnecting in 2s (attempt 3/60)...\n"
                       "Connection failed: WS upgrade rejected: HTTP/1.1 200 OK.\n"
                       "Reconnecting in 2s (attempt 4/60)...\n",
                   mark, 15000);
  EXPECT_EQ(fd_count(bridge_->pid()), fds);
  expect_kept(id);
  finish({shell});
}

// An upgrade read and never answered, and a connection accepted and never
// read: both wait out the 10 s response time and count as one reason.
TEST_F(Faults, StalledUpgradesTimeOutAndTheNextAttemptFollows) {
  start_bridge();
  int fds = fd_count(bridge_->pid());
  post_ok("/fault", R"({"mode":"hold-upgrade"})");
  post_ok("/fault", R"({"mode":"silent-tcp"})");
  size_t mark = bridge_->err().size();
  post_ok("/drop", "{}");
  ASSERT_TRUE(bridge_->wait_for_err(
      "Connection failed: " + tcp_eof +
          ".\nReconnecting in 1s (attempt 1/60)...\n"
          "Connection failed: no Upgrade response (server hung up or timed out).\n"
          "Reconnecting in 2s (attempt 2/60)...\n"
          "Reconnecting in 2s (attempt 3/60)...\n",
      2 * upgrade_timeout_ms, mark))
      << bridge_->err().substr(mark);
  ASSERT_TRUE(bridge_->wait_for_err(authenticated_line, event_timeout_ms, mark));
  EXPECT_EQ(fd_count(bridge_->pid()), fds);
  finish();
}

// The backend unreachable for a while (every connection cut at once) while a
// step writes far more than a terminal holds: the shell waits on its full
// terminal, nothing is read between attempts, and after the reconnect every
// line arrives once and in order. A longer outage only adds more attempts of
// the same kind (1, 2, 2, 2 ... s apart) while the writer stays blocked, so a
// few seconds show all there is.
TEST_F(Faults, OutputWrittenDuringAnOutageArrivesWhole) {
  start_bridge();
  constexpr int lines = 20000;  // about 600 KB
  int since = last_seq();
  send(run_message(
      "outage",
      "sleep 1; seq -f 'line %g of the output written while away' " + std::to_string(lines),
      R"(,"output":"raw","timeoutMs":120000)"));
  std::string started = wait("run_started", "\"blockId\":\"outage\"", since);
  std::string id = member(started, "sessionId");
  ASSERT_FALSE(id.empty());
  size_t mark = bridge_->err().size();
  post_ok("/refuse", R"({"mode":"tcp"})");
  post_ok("/drop", "{}");
  ASSERT_TRUE(bridge_->wait_for_err("Reconnecting in 2s (attempt 3/60)...\n", 15000, mark))
      << bridge_->err().substr(mark);
  EXPECT_EQ(bridge_->err().substr(mark),
            "Connection failed: " + tcp_eof +
                ".\nReconnecting in 1s (attempt 1/60)...\n"
                "Connection failed: no Upgrade response (server hung up or timed out).\n"
                "Reconnecting in 2s (attempt 2/60)...\n"
                "Reconnecting in 2s (attempt 3/60)...\n");
  post_ok("/refuse", R"({"mode":"none"})");
  std::string done = wait("step_done", id, since, 60000);
  ASSERT_FALSE(done.empty()) << bridge_->err().substr(mark);
  EXPECT_NE(done.find("\"exitCode\":0"), std::string::npos) << done;
  std::string out = output_of(id, since);
  std::string expected;
  for (int i = 1; i <= lines; ++i)
    expected += "line " + std::to_string(i) + " of the output written while away\r\n";
  size_t at = out.find("line 1 of");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 400);
  EXPECT_TRUE(out.compare(at, expected.size(), expected) == 0)
      << "output differs; " << out.size() << " bytes received";
  EXPECT_EQ(out.find("line ", at + expected.size()), std::string::npos) << "lines repeated";
  // Sessions are served as soon as the channel is up, so the step can end
  // before the reconnect's identity frame (and its line) has gone out.
  ASSERT_TRUE(bridge_->wait_for_err(authenticated_line, event_timeout_ms, mark))
      << bridge_->err().substr(mark);
  finish();
}

// The backend stopped and started again on the same ports with the same
// state: the bridge reconnects with the key it pinned, and its sessions are
// still there.
// Pings every BRIDGE_PING_S seconds of silence keep an idle link in use (a
// proxy cuts a silent one), and a backend that stops reading and answering
// without closing is given up after three unanswered pings, then rejoined.
// One second stands for the 25 of the default so that this takes seconds.
TEST_F(Faults, AnIdleLinkIsPingedAndADeadOneLeft) {
  start_bridge(false, {{"BRIDGE_PING_S", "1"}});
  const int since = last_seq();
  usleep(3500 * 1000);
  int pings = 0;
  test_support::frame_range after;
  after.since = since;
  for (const auto& f : test_support::frames_of(backend_->control_port(), after))
    if (f.dir == "in" && f.kind == "ping") ++pings;
  EXPECT_GE(pings, 2);
  EXPECT_LE(pings, 4);
  EXPECT_EQ(bridge_->err().find("Connection failed"), std::string::npos) << bridge_->err();

  size_t mark = bridge_->err().size();
  post_ok("/pause", R"({"ms":60000})");
  const auto paused = std::chrono::steady_clock::now();
  expect_reconnect(
      "Connection failed: no answer from the backend for 4 s.\n"
      "Reconnecting in 1s (attempt 1/60)...\n",
      mark, 10000);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
  // Four seconds after the last byte that came in (up to a second before
  // the pause): three pings a second apart after a second of silence, then
  // the fourth second ends it; the reconnect waits 1 to 2 s.
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 9.0);
  finish();
}

TEST_F(Faults, BackendRestartedWithTheSameKeyIsRejoined) {
  start_bridge();
  auto [id, shell] = open_kept_session();
  int fds = fd_count(bridge_->pid());
  std::string key = backend_->public_key();
  size_t mark = bridge_->err().size();
  restart_backend();
  ASSERT_EQ(backend_->public_key(), key);
  ASSERT_TRUE(bridge_->wait_for_err(authenticated_line, 15000, mark))
      << bridge_->err().substr(mark);
  std::string err = bridge_->err().substr(mark);
  EXPECT_EQ(
      err.rfind("Connection failed: " + tcp_eof + ".\nReconnecting in 1s (attempt 1/60)...\n", 0),
      0u)
      << err;
  EXPECT_EQ(err.find("noise handshake failed"), std::string::npos) << err;
  EXPECT_EQ(fd_count(bridge_->pid()), fds);
  expect_kept(id);
  finish({shell});
}

// Rejected twice: the first 4401 re-enrols the device and the sessions carry
// on under the new credentials; the second, before anything else ended an
// attempt, ends the run with every shell closed.
TEST_F(Faults, RejectedTwiceKeepsSessionsUntilTheRunEnds) {
  start_bridge(true);
  auto [id, shell] = open_kept_session();
  size_t mark = bridge_->err().size();
  post_ok("/close", R"({"code":4401,"reason":"first"})");
  expect_reconnect(
      "Disconnected by server (code=4401): first.\n"
      "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n",
      mark, 20000);
  expect_kept(id);
  finish({shell});
}

// The leak checks above count only when the program under test is the one of
// this build: with the sanitizers in the tests, the program has them too.
TEST(FaultsProgram, IsBuiltWithTheTestsSanitizers) {
  run_options opts;
  opts.env["ASAN_OPTIONS"] = "help=1";
  auto r = test_support::run({test_support::program_path(), "--version"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Available flags for AddressSanitizer") != std::string::npos, sanitized)
      << test_support::program_path();
}

}  // namespace
