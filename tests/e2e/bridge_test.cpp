// The bridge as a user runs it, against the dev backend's bridge endpoint:
// handshake with the pinned key, the auth and identity frames, the wire trace,
// the device lock, server closes and reconnects, and re-enrolment on 4401.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account/login.h"
#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"
#include "support/upgrade_reply.h"

namespace {

using test_support::authenticated_line;
using test_support::captured_process;
using test_support::control;
using test_support::dev_backend;
using test_support::enrolled_bridge;
using test_support::find_frame;
using test_support::frame;
using test_support::run_options;
using test_support::run_result;

constexpr int start_timeout_ms = test_support::bridge_start_timeout_ms;
// A device-code re-enrolment polls every 3 seconds before it completes.
constexpr int reenrol_timeout_ms = 20000;

// A bridge endpoint on 127.0.0.1 that answers every upgrade with 101 and the
// bridge's first handshake message with a WebSocket CLOSE of `code` and
// `reason`, and never speaks Noise: what anyone on the path of the plain TCP
// connection can send.
class forged_close_endpoint {
 public:
  forged_close_endpoint(uint16_t code, const std::string& reason) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = std::to_string(ntohs(addr.sin_port));
    close_ += static_cast<char>(0x88);  // FIN, CLOSE
    close_ += static_cast<char>(2 + reason.size());
    close_ += static_cast<char>(code >> 8);
    close_ += static_cast<char>(code & 0xff);
    close_ += reason;
    server_ = std::thread([this] { serve(); });
  }
  ~forged_close_endpoint() {
    stop_ = true;
    server_.join();
    close(listener_);
  }
  const std::string& port() const { return port_; }
  int connections() const { return connections_; }

 private:
  // Waits up to `ms` for `fd` to be readable; false on a time-out or stop.
  bool readable(int fd, int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (!stop_) {
      if (!readable(listener_, 1000000)) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos && readable(fd, 5000)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string upgraded = test_support::upgrade_reply(request);
      (void)!send(fd, upgraded.data(), upgraded.size(), MSG_NOSIGNAL);
      // The bridge's first handshake message is answered by the CLOSE; what
      // it sends then (the echo of the CLOSE) is dropped until it hangs up.
      if (readable(fd, 5000) && recv(fd, buf, sizeof buf, 0) > 0) {
        (void)!send(fd, close_.data(), close_.size(), MSG_NOSIGNAL);
        while (readable(fd, 5000) && recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      close(fd);
    }
  }

  int listener_ = -1;
  std::string port_;
  std::string close_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread server_;
};

class Bridge : public ::testing::Test {
 protected:
  Bridge() : backend_({"--auto-approve"}), device_(backend_) {}

  void post(const std::string& path, const std::string& body) {
    std::string reply = control(backend_.control_port(), "POST", path, body);
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << path << ": " << reply;
  }

  // What the backend recorded, and the messages the bridge sent on `conn`.
  std::vector<frame> recorded() const { return test_support::frames_of(backend_.control_port()); }
  std::vector<frame> sent_messages(int conn) const {
    return test_support::sent_messages(backend_.control_port(), {}, conn);
  }

  dev_backend backend_;
  enrolled_bridge device_;
};

TEST_F(Bridge, AuthenticatesTracesMaskedAndHoldsTheDeviceLock) {
  run_options opts = device_.env();
  opts.env["BRIDGE_DEBUG_WIRE"] = "";
  std::unique_ptr<captured_process> bridge;
  ASSERT_TRUE(device_.enrol(bridge, opts));
  std::string id = device_.stored("deviceId");
  std::string secret = device_.stored("deviceSecret");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(secret.empty());

  // The first transport message is the auth frame, the identity follows it
  // at least 100 ms later (the backend stamps each frame on arrival).
  std::vector<frame> sent = sent_messages(1);
  ASSERT_GE(sent.size(), 2u);
  const std::string auth =
      R"({"type":"auth","deviceId":")" + id + R"(","secret":")" + secret + R"("})";
  EXPECT_EQ(sent[0].text, auth);
  EXPECT_EQ(sent[1].text.rfind(R"({"type":"identity","data":{"edge_version":"v1.4.6",)", 0), 0u)
      << sent[1].text;
  // The stamps are taken on arrival, so a late delivery of the auth frame
  // shortens the gap seen here; an identity sent without the wait would show
  // a gap of about nothing.
  EXPECT_GE(sent[1].ms - sent[0].ms, 75.0);

  // The trace shows both, the secret masked, before the authenticated line.
  std::string err = bridge->err();
  std::string traced_auth = "\xE2\x86\x92 send (" + std::to_string(auth.size()) +
                            R"() {"type":"auth","deviceId":")" + id + R"(","secret":"***"})" + "\n";
  size_t at = err.find(traced_auth);
  EXPECT_NE(at, std::string::npos) << err;
  size_t identity_at = err.find("\xE2\x86\x92 send (" + std::to_string(sent[1].text.size()) + ") " +
                                sent[1].text + "\n");
  EXPECT_GT(identity_at, at);
  EXPECT_GT(err.find(authenticated_line), identity_at);
  EXPECT_EQ(err.find(secret), std::string::npos);

  // A session token: received (traced masked) and saved as the profile's apiToken.
  size_t mark = err.size();
  post("/subagent-token", R"({"token":"tok-12345"})");
  ASSERT_TRUE(bridge->wait_for_err("device session token received (9 bytes)\n", 5000, mark))
      << bridge->err();
  EXPECT_NE(bridge->err().find(
                "\xE2\x86\x90 recv (45) {\"type\":\"subagent_token\",\"token\":\"***\"}\n", mark),
            std::string::npos)
      << bridge->err();
  // The line comes just before the save.
  for (int i = 0; i < 250 && device_.stored("apiToken") != "tok-12345"; ++i) usleep(20000);
  EXPECT_EQ(device_.stored("apiToken"), "tok-12345");

  // An empty message from the backend brings a second auth frame, and no
  // second identity.
  post("/send", R"({"message":""})");
  for (int i = 0; i < 250 && sent_messages(1).size() < 3; ++i) usleep(20000);
  usleep(300000);  // room for a wrong second identity to show up
  sent = sent_messages(1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].text, auth);

  // A session token that comes while another process holds the credentials
  // lock (any process of the user can: a read-only open is enough to lock
  // it) does not stop the loop: the next message is answered at once, and the
  // token is saved once the lock is free.
  {
    int held = open((device_.credentials_path() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    mark = bridge->err().size();
    post("/subagent-token", R"({"token":"tok-67890"})");
    ASSERT_TRUE(bridge->wait_for_err("device session token received (9 bytes)\n", 5000, mark))
        << bridge->err();
    post("/send", R"({"message":""})");
    for (int i = 0; i < 50 && sent_messages(1).size() < 4; ++i) usleep(20000);
    EXPECT_EQ(sent_messages(1).size(), 4u) << "the loop waited on the lock";
    EXPECT_EQ(device_.stored("apiToken"), "tok-12345");
    close(held);
    for (int i = 0; i < 250 && device_.stored("apiToken") != "tok-67890"; ++i) usleep(20000);
    EXPECT_EQ(device_.stored("apiToken"), "tok-67890");
    EXPECT_EQ(bridge->err().find("error: ", mark), std::string::npos) << bridge->err();
    sent = sent_messages(1);
  }

  // Every descriptor of the bridge beyond the standard three is close-on-exec.
  std::string fds = "/proc/" + std::to_string(bridge->pid()) + "/fdinfo";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::string info = test_support::read_file(entry.path().string());
    // A descriptor the bridge closed since the listing (a lock it tried once)
    // has nothing left to check.
    if (info.empty()) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("flags:\\s*([0-7]+)"))) << info;
    EXPECT_NE(std::stol(m[1].str(), nullptr, 8) & O_CLOEXEC, 0) << "descriptor " << fd;
    ++checked;
  }
  EXPECT_GE(checked, 2);  // the socket and the lock file at least

  // A second bridge for the same device stops at the lock, naming the
  // process that holds it; the first goes on.
  std::string comm = test_support::read_file("/proc/" + std::to_string(bridge->pid()) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  run_result second = test_support::run(
      {test_support::program_path(), "--host", "127.0.0.1", "--port", backend_.bridge_port()},
      device_.env());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: another quillmote-bridge is already running for device " +
                            id.substr(0, 8) +
                            "\xE2\x80\xA6 on this machine.\n       Stop it first (`pgrep -af "
                            "quillmote-bridge`) or remove the duplicate from pm2/systemd.\n"
                            "       The device's lock is held by process " +
                            std::to_string(bridge->pid()) + " (" + comm + ").\n");
  EXPECT_EQ(bridge->wait_exit(0), -1);
}

// The step directories (quillmote-step-<pid>-<name>) in `dir`.
std::vector<std::string> step_dirs(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("quillmote-step-", 0) == 0)
      found.push_back(e.path().filename().string());
  return found;
}

// Whether a step directory of process `pid` appears in `dir` within a few seconds.
bool step_dir_appears(const std::string& dir, int pid) {
  const std::string prefix = "quillmote-step-" + std::to_string(pid) + "-";
  for (int i = 0; i < 250; ++i) {
    for (const std::string& name : step_dirs(dir))
      if (name.rfind(prefix, 0) == 0) return true;
    usleep(20000);
  }
  return false;
}

const std::string long_tail = "\n# " + std::string(5000, 'p');

// A staged command (a long one) lies in a directory the bridge removes when
// it is stopped by TERM (systemctl stop), INT (Ctrl-C) or HUP; what a killed
// bridge left is cleared by the next start.
TEST_F(Bridge, StagedCommandsGoWhenTheBridgeIsStoppedOrAtTheNextStart) {
  ASSERT_TRUE(device_.enrol());
  const std::string tmp = device_.tmp();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<captured_process> bridge;
    ASSERT_TRUE(device_.start(bridge, device_.env()));
    ASSERT_TRUE(device_.send(test_support::run_message("long", "sleep 30" + long_tail)));
    ASSERT_TRUE(step_dir_appears(tmp, bridge->pid()));
    ASSERT_EQ(kill(bridge->pid(), sig), 0);
    EXPECT_EQ(bridge->wait_exit(10000), 128 + sig);
    if (sig == SIGKILL) {
      ASSERT_EQ(step_dirs(tmp).size(), 1u);
      // The next start clears it.
      ASSERT_TRUE(device_.start(bridge, device_.env()));
      bridge.reset();
    }
    EXPECT_EQ(step_dirs(tmp), std::vector<std::string>{});
  }
}

// A TMPDIR that another user owns (sticky, writable by all) lets that user
// rename this user's step directories and put their own command in place:
// staged commands go elsewhere, where nobody else can touch them.
TEST_F(Bridge, StagedCommandsNeverLieWhereAnotherUserCanSwapThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_TRUE(device_.enrol());
  const std::string theirs = device_.home().file("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
  ASSERT_EQ(chown(theirs.c_str(), 54321, 54321), 0);
  run_options opts = device_.env();
  opts.env["TMPDIR"] = theirs;
  std::unique_ptr<captured_process> bridge;
  ASSERT_TRUE(device_.start(bridge, opts));
  ASSERT_TRUE(device_.send(test_support::run_message("long", "sleep 30" + long_tail)));
  EXPECT_TRUE(step_dir_appears("/tmp", bridge->pid()));
  EXPECT_EQ(step_dirs(theirs), std::vector<std::string>{});
  bridge->stop();
  ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0);
}

TEST_F(Bridge, ServerCloseDropAndRefusalAreReportedAndFollowedByReconnects) {
  std::unique_ptr<captured_process> bridge;
  ASSERT_TRUE(device_.enrol(bridge));
  size_t mark = bridge->err().size();
  post("/close", R"({"code":4000,"reason":"maintenance"})");
  ASSERT_TRUE(bridge->wait_for_err(
      "Disconnected by server (code=4000): maintenance.\nReconnecting in 1s (attempt 1/60)...\n",
      5000, mark))
      << bridge->err();
  ASSERT_TRUE(bridge->wait_for_err(authenticated_line, 10000, mark)) << bridge->err();
  std::vector<frame> frames = recorded();
  const frame* closed = find_frame(frames, 1, "closed");
  const frame* next = find_frame(frames, 2, "handshake");
  ASSERT_TRUE(closed && next);
  EXPECT_GE(next->ms - closed->ms, 1000.0 - 50.0);  // the 1 s wait, less the close's own time

  // A cut connection, then an upgrade refused: each reported, the waits grow.
  mark = bridge->err().size();
  post("/refuse", R"({"mode":"http"})");
  post("/drop", "{}");
  ASSERT_TRUE(bridge->wait_for_err(
      "Connection failed: TCP EOF (peer closed without WS CLOSE).\n"
      "Reconnecting in 1s (attempt 1/60)...\n"
      "Connection failed: WS upgrade rejected: HTTP/1.1 503 Service Unavailable.\n"
      "Reconnecting in 2s (attempt 2/60)...\n",
      10000, mark))
      << bridge->err();
  post("/refuse", R"({"mode":"none"})");
  ASSERT_TRUE(bridge->wait_for_err(authenticated_line, 10000, mark)) << bridge->err();
}

TEST_F(Bridge, BackendWithAnotherKeyIsRefusedAtTheHandshake) {
  ASSERT_TRUE(device_.enrol());
  dev_backend other;
  ASSERT_NE(other.public_key(), backend_.public_key());
  captured_process bridge(
      {test_support::program_path(), "--host", "127.0.0.1", "--port", other.bridge_port()},
      device_.env());
  // The same answer would come on every attempt: the bridge stops with the
  // status the service unit does not restart on, and says what to run.
  EXPECT_EQ(bridge.wait_exit(start_timeout_ms), login_needs_person_status) << bridge.err();
  const std::string refusal =
      "Connection failed: noise handshake failed (server identity changed since login).\n";
  EXPECT_TRUE(bridge.err().ends_with(
      refusal + "Reconnecting in 1s (attempt 1/20)...\nReconnecting in 2s (attempt 2/20)...\n" +
      "error: the backend at 127.0.0.1:" + other.bridge_port() +
      " does not hold the key this device was enrolled with (3 handshakes in a row).\n"
      "  If the backend was replaced on purpose, run `quillmote-bridge logout` then "
      "`quillmote-bridge login`.\n"))
      << bridge.err();
  std::vector<frame> frames = test_support::frames_of(other.control_port());
  EXPECT_NE(find_frame(frames, 1, "handshake"), nullptr);
  EXPECT_EQ(find_frame(frames, 1, "message"), nullptr);  // no auth frame reached it
  EXPECT_EQ(bridge.err().find("Authenticated"), std::string::npos);
}

// The bridge pointed at the RPC port (the port `login --port` takes) fails
// the upgrade, and a hint line says what the port likely is.
TEST_F(Bridge, PointedAtTheRpcPortItSaysWhatThePortLikelyIs) {
  ASSERT_TRUE(device_.enrol());
  const std::string rpc = backend_.rpc_port();
  captured_process bridge({test_support::program_path(), "--host", "127.0.0.1", "--port", rpc},
                          device_.env());
  ASSERT_TRUE(bridge.wait_for_err(
      "Connection failed: no Upgrade response (server hung up or timed out).\n"
      "hint: 127.0.0.1:" +
          rpc +
          " took the connection but did not answer as a WebSocket; if it is the backend's RPC "
          "port (the one `login --port` takes), give the bridge port with BRIDGE_PORT or "
          "--port.\nReconnecting in 1s (attempt 1/20)...\n",
      start_timeout_ms))
      << bridge.err();
}

TEST_F(Bridge, RejectedCredentialsLeadToOneReenrolment) {
  std::unique_ptr<captured_process> bridge;
  run_options at_terminal = device_.env();
  at_terminal.terminal_input = true;  // a person who can approve the re-enrolment
  ASSERT_TRUE(device_.enrol(bridge, at_terminal));
  std::string first = device_.stored("deviceId");
  size_t mark = bridge->err().size();
  post("/forget-device", R"({"deviceId":")" + first + R"("})");
  post("/drop", "{}");
  ASSERT_TRUE(
      bridge->wait_for_err("Disconnected by server (code=4401): invalid device credentials.\n"
                           "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n",
                           10000, mark))
      << bridge->err();
  ASSERT_TRUE(bridge->wait_for_err(authenticated_line, reenrol_timeout_ms, mark)) << bridge->err();
  std::string second = device_.stored("deviceId");
  EXPECT_NE(second, first);
  EXPECT_FALSE(second.empty());
  std::vector<frame> frames = recorded();
  ASSERT_FALSE(frames.empty());
  std::vector<frame> sent = sent_messages(frames.back().conn);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0].text.find(R"("deviceId":")" + second + "\""), std::string::npos);

  // Rejected again before anything else ended an attempt: the run gives up.
  mark = bridge->err().size();
  post("/close", R"({"code":4401,"reason":"rotated"})");
  ASSERT_TRUE(
      bridge->wait_for_err("Disconnected by server (code=4401): rotated.\n"
                           "Run `quillmote-bridge logout` then `quillmote-bridge login` (device "
                           "removed or secret rotated).\n",
                           5000, mark))
      << bridge->err();
  EXPECT_EQ(bridge->wait_exit(5000), login_needs_person_status);
}

// As a service runs it (no terminal on standard input, output to files), a
// re-enrolment that needs someone to approve it is not started: the bridge
// says what to run and stops with the status the unit does not restart on.
TEST_F(Bridge, AReenrolmentWithoutATerminalStopsForAPerson) {
  ASSERT_TRUE(device_.enrol());
  const std::string before = test_support::read_file(device_.credentials_path());
  std::unique_ptr<captured_process> bridge;
  ASSERT_TRUE(device_.start(bridge, device_.env()));
  size_t mark = bridge->err().size();
  post("/close", R"({"code":4401,"reason":"rotated"})");
  EXPECT_EQ(bridge->wait_exit(10000), login_needs_person_status) << bridge->err();
  EXPECT_EQ(bridge->err().substr(mark),
            "Disconnected by server (code=4401): rotated.\n"
            "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
            "error: re-enrolling this device needs a person at a terminal to approve it.\n"
            "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or "
            "secret rotated).\n");
  EXPECT_EQ(test_support::read_file(device_.credentials_path()), before);
  EXPECT_EQ(test_support::http_exchange(backend_.http_port(), "GET", "/requests", "", "text/plain")
                .find("cli.login"),
            std::string::npos);
}

// A CLOSE 4401 is plain WebSocket: one that comes before the backend has
// proven its key is an ordinary failed attempt. It re-enrols nothing, even
// with another backend ready to answer the login, and its reason reaches the
// terminal without its escape sequences.
TEST_F(Bridge, AForgedCloseBeforeTheHandshakeLogsNothingOutOrIn) {
  ASSERT_TRUE(device_.enrol());
  const std::string creds = device_.credentials_path();
  const std::string before = test_support::read_file(creds);
  ASSERT_NE(before.find(backend_.public_key()), std::string::npos);

  dev_backend other({"--auto-approve"});
  ASSERT_NE(other.public_key(), backend_.public_key());
  forged_close_endpoint forged(4401, "\x1b]0;owned\x07\x1b[2Jlog in again");
  ASSERT_FALSE(forged.port().empty());
  run_options opts = device_.env();
  opts.env["BRIDGE_PORT"] = forged.port();
  opts.env["NOISE_BACKEND_PORT"] = other.rpc_port();
  captured_process bridge({test_support::program_path(), "--host", "127.0.0.1"}, opts);
  const std::string refused = "Disconnected by server (code=4401): ?]0;owned??[2Jlog in again.\n";
  ASSERT_TRUE(bridge.wait_for_err(refused + "Reconnecting in 1s (attempt 1/20)...\n" + refused +
                                      "Reconnecting in 2s (attempt 2/20)...\n",
                                  start_timeout_ms))
      << bridge.err();
  bridge.stop();
  EXPECT_GE(forged.connections(), 2);
  EXPECT_EQ(bridge.err().find("re-enrolling"), std::string::npos) << bridge.err();
  EXPECT_EQ(bridge.err().find('\x07'), std::string::npos);
  EXPECT_EQ(test_support::read_file(creds), before);
  // The other backend was never asked for a login.
  EXPECT_EQ(test_support::http_exchange(other.http_port(), "GET", "/requests", "", "text/plain")
                .find("cli.login"),
            std::string::npos);
}

// A 4401 after the handshake re-enrols, but only through a backend that
// presents the pinned key; one that does not, or none at all, leaves the
// stored credentials exactly as they were.
TEST_F(Bridge, AReenrolmentPinsTheKeyAndKeepsTheCredentialsUntilItSucceeds) {
  ASSERT_TRUE(device_.enrol());
  const std::string creds = device_.credentials_path();
  // As a file written before the RPC port was kept: the port then comes from
  // the environment.
  std::string text = test_support::read_file(creds);
  const std::regex kept_port(",\n  \"backendPort\": \"[0-9]+\"");
  ASSERT_TRUE(std::regex_search(text, kept_port)) << text;
  text = std::regex_replace(text, kept_port, "");
  test_support::write_file(creds, text);
  const std::string before = test_support::read_file(creds);
  dev_backend other({"--auto-approve"});
  struct rpc_case {
    std::string port;
    std::string why;
  };
  const rpc_case cases[] = {
      {other.rpc_port(), "error: connected to 127.0.0.1:" + other.rpc_port() +
                             " but Noise handshake failed.\n  - Server identity changed since "
                             "login \xE2\x80\x94 log in again.\n"},
      {"1", "error: cannot reach 127.0.0.1:1 (TCP connect failed).\n"},
  };
  for (const rpc_case& c : cases) {
    run_options opts = device_.env();
    opts.env["NOISE_BACKEND_PORT"] = c.port;
    opts.terminal_input = true;
    std::unique_ptr<captured_process> bridge;
    ASSERT_TRUE(device_.start(bridge, opts));
    size_t mark = bridge->err().size();
    post("/close", R"({"code":4401,"reason":"rotated"})");
    ASSERT_TRUE(bridge->wait_for_err(
        "Disconnected by server (code=4401): rotated.\n"
        "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n" +
            c.why,
        10000, mark))
        << bridge->err();
    EXPECT_EQ(bridge->wait_exit(10000), 1) << bridge->err();
    EXPECT_TRUE(bridge->err().ends_with(
        "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or secret "
        "rotated).\n"))
        << bridge->err();
    EXPECT_EQ(test_support::read_file(creds), before) << c.port;
  }
  EXPECT_EQ(test_support::http_exchange(other.http_port(), "GET", "/requests", "", "text/plain")
                .find("cli.login"),
            std::string::npos);
}

// The account shown once authenticated is the stored one, shown safely.
TEST_F(Bridge, TheAuthenticatedLineShowsTheStoredAccountWithoutControlBytes) {
  ASSERT_TRUE(device_.enrol());
  const std::string creds = device_.credentials_path();
  std::string text = test_support::read_file(creds);
  const std::string email = "\"userEmail\": \"dev@localhost\"";
  size_t at = text.find(email);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, email.size(), "\"userEmail\": \"\\u001b]0;x\\u0007dev@localhost\"");
  test_support::write_file(creds, text);
  captured_process bridge({test_support::program_path(), "--host", "127.0.0.1"}, device_.env());
  EXPECT_TRUE(
      bridge.wait_for_err("\xE2\x9C\x93 Authenticated as ?]0;x?dev@localhost\n", start_timeout_ms))
      << bridge.err();
}

}  // namespace
