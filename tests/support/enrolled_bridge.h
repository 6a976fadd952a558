// The program as a bridge enrolled against the dev backend in a scratch HOME
// of its own: its environment there, its enrolment with a token from the
// backend's control API (`login --token`, which goes on into the bridge), runs
// of the enrolled device, what it stored, and messages sent to it; and a test
// fixture sharing one backend and one such bridge across a suite, with what
// it sent read back (backend_log.h). POSIX only, like the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/test_support.h"

namespace test_support {

// What the bridge prints once the backend has taken its credentials.
inline const std::string authenticated_line = "\xE2\x9C\x93 Authenticated as dev@localhost\n";
// How long a bridge may take to authenticate, and an event to reach the backend.
constexpr int bridge_start_timeout_ms = 15000;
constexpr int bridge_event_timeout_ms = 10000;

class enrolled_bridge {
 public:
  // A command run to its end in a new session.
  struct step {
    std::string session_id;
    std::string output;  // every output event of the step, decoded
    std::string done;    // its step_done
  };

  // Against the ports of `backend`, which a backend started again on the same
  // ports goes on serving.
  explicit enrolled_bridge(const dev_backend& backend)
      : bridge_port_(backend.bridge_port()),
        rpc_port_(backend.rpc_port()),
        control_port_(backend.control_port()) {
    mkdir(tmp().c_str(), 0700);
  }

  const temp_dir& home() const { return home_; }
  // The program's temporary directory, inside the HOME.
  std::string tmp() const { return home_.file("tmp"); }
  std::string credentials_path() const { return home_.file(".config/quillmote/credentials.json"); }
  // A string member of the stored profile, or "".
  std::string stored(const std::string& key) const {
    std::string text = read_file(credentials_path());
    std::smatch m;
    return std::regex_search(text, m, std::regex("\"" + key + "\": *\"([^\"]*)\"")) ? m[1].str()
                                                                                    : "";
  }

  // The program's environment: the scratch HOME with its configuration and
  // temporary directories, the backend's ports, none of the caller's bridge
  // settings.
  run_options env() const {
    run_options opts;
    opts.env["HOME"] = home_.path();
    opts.env["XDG_CONFIG_HOME"] = home_.file(".config");
    opts.env["TMPDIR"] = tmp();
    opts.env["BRIDGE_PORT"] = bridge_port_;
    opts.env["NOISE_BACKEND_PORT"] = rpc_port_;
    opts.unset = {"NOISE_BACKEND_HOST", "BRIDGE_DEBUG_WIRE", "BRIDGE_MAX_SESSIONS",
                  "BRIDGE_CONFINE", "BRIDGE_AUDIT_LOG", "XDG_RUNTIME_DIR", "BRIDGE_PING_S",
                  // A proxy of the machine's would stand between the program
                  // and the loopback backend.
                  "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
    opts.timeout_ms = bridge_start_timeout_ms;
    return opts;
  }

  // Enrols the device with a fresh token, run with `opts`; the login goes on
  // into the bridge, which is kept in `bridge` (also when it does not
  // authenticate, so that what it printed can be looked at). Succeeds once it
  // has authenticated.
  ::testing::AssertionResult enrol(std::unique_ptr<captured_process>& bridge,
                                   const run_options& opts) const {
    std::string reply = control(control_port_, "POST", "/enrolment-token", "{}");
    std::string token = member(reply, "token");
    if (token.empty()) return ::testing::AssertionFailure() << "no enrolment token: " << reply;
    bridge = std::make_unique<captured_process>(
        std::vector<std::string>{program_path(), "login", "--token", token, "--host", "127.0.0.1",
                                 "--port", rpc_port_},
        opts);
    return authenticated(*bridge);
  }
  ::testing::AssertionResult enrol(std::unique_ptr<captured_process>& bridge) const {
    return enrol(bridge, env());
  }
  // Enrols the device, then ends the bridge the login went on into.
  ::testing::AssertionResult enrol() const {
    std::unique_ptr<captured_process> login;
    return enrol(login);
  }

  // The enrolled device's bridge on its own (no login), run with `opts` and
  // kept in `bridge` as above; succeeds once it has authenticated.
  ::testing::AssertionResult start(std::unique_ptr<captured_process>& bridge,
                                   const run_options& opts) const {
    bridge = std::make_unique<captured_process>(
        std::vector<std::string>{program_path(), "--host", "127.0.0.1"}, opts);
    return authenticated(*bridge);
  }

  // The backend's newest open connection of this device, or 0.
  int conn() const { return newest_connection(control_port_, stored("deviceId")); }

  // Sends `message` (a JSON text) to the bridge on that connection.
  ::testing::AssertionResult send(const std::string& message) const {
    return post("/send", "\"message\":" + message);
  }
  // Sends every message of `messages` back to back, as one burst.
  ::testing::AssertionResult send_burst(const std::vector<std::string>& messages) const {
    std::string list;
    for (const std::string& m : messages) list += (list.empty() ? "" : ",") + m;
    return post("/send", "\"messages\":[" + list + "]");
  }
  // The backend stops reading what the bridge sends for `ms` milliseconds.
  ::testing::AssertionResult pause_reading(int ms) const {
    return post("/pause", "\"ms\":" + std::to_string(ms));
  }
  // Hands the bridge a session token as the backend does.
  ::testing::AssertionResult give_session_token(const std::string& token) const {
    return post("/subagent-token", "\"token\":\"" + token + "\"");
  }

 private:
  ::testing::AssertionResult authenticated(const captured_process& bridge) const {
    if (bridge.wait_for_err(authenticated_line, bridge_start_timeout_ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the bridge did not authenticate:\n" << bridge.err();
  }

  // A control request about this device's connection with `members` in its body.
  ::testing::AssertionResult post(const std::string& path, const std::string& members) const {
    std::string reply = control(control_port_, "POST", path,
                                "{\"conn\":" + std::to_string(conn()) + "," + members + "}");
    if (reply.find("\"ok\":true") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << ": " << reply;
  }

  temp_dir home_;
  std::string bridge_port_, rpc_port_, control_port_;
};

// A test fixture for the suite `Suite` deriving from it: one dev backend and
// one bridge enrolled to it, started before the suite's first test and
// stopped after its last. Each test reads what the bridge sent from the frame
// the backend had reached when the test began (`since_`) on.
template <class Suite>
class enrolled_bridge_suite : public ::testing::Test {
 public:
  // What the suite makes in the bridge's HOME and adds to its environment
  // before it is enrolled: nothing here; a suite hides this with its own.
  static void prepare(const enrolled_bridge&, run_options&) {}

 protected:
  static void SetUpTestSuite() {
    backend_ = new dev_backend({"--auto-approve"});
    device_ = new enrolled_bridge(*backend_);
    run_options opts = device_->env();
    Suite::prepare(*device_, opts);
    ::testing::AssertionResult enrolled = device_->enrol(bridge_, opts);
    enrolled_ = enrolled;
    ASSERT_TRUE(enrolled);
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    delete device_;
    device_ = nullptr;
    delete backend_;
    backend_ = nullptr;
    enrolled_ = false;
  }
  void SetUp() override {
    ASSERT_TRUE(enrolled_) << "the suite's bridge did not authenticate";
    since_ = last_seq();
  }

  static const std::string& control_port() { return backend_->control_port(); }
  static int last_seq() { return test_support::last_seq(control_port()); }
  // The first message of `type` after `since` whose text holds `has`.
  static frame wait(const std::string& type, const std::string& has, int since,
                    int timeout_ms = bridge_event_timeout_ms) {
    return wait_message(control_port(), type, has, since, timeout_ms);
  }
  // Every message the bridge sent after `since` up to and including `until`
  // (only those whose text holds `has`, when it is not empty).
  static std::vector<frame> log(int since, int until = INT_MAX, const std::string& has = "") {
    return sent_messages(control_port(), {since, until, has});
  }
  // The decoded output of session `id` after `since` up to `until`.
  static std::string output(const std::string& id, int since, int until = INT_MAX) {
    return session_output(control_port(), id, since, until);
  }
  static void send(const std::string& message) { ASSERT_TRUE(device_->send(message)); }

  // Runs `command` in a new session with raw output and waits for its end.
  static enrolled_bridge::step run_raw(const std::string& block, const std::string& command) {
    const int since = last_seq();
    send(run_message(block, command, R"(,"output":"raw")"));
    enrolled_bridge::step s;
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", since);
    EXPECT_TRUE(started.found()) << block;
    if (!started.found()) return s;
    s.session_id = member(started.text, "sessionId");
    frame done = wait("step_done", "\"sessionId\":\"" + s.session_id + "\"", since);
    EXPECT_TRUE(done.found()) << block;
    s.done = done.text;
    s.output = output(s.session_id, since, done.found() ? done.seq : INT_MAX);
    return s;
  }

  inline static dev_backend* backend_ = nullptr;
  inline static enrolled_bridge* device_ = nullptr;
  inline static std::unique_ptr<captured_process> bridge_;
  inline static bool enrolled_ = false;
  int since_ = 0;
};

}  // namespace test_support
