// The real program enrolled with a token against its own dev backend, in a
// scratch HOME (with its own TMPDIR inside) and with the environment a test
// adds, running until the object goes away; and what a test needs to drive it
// as the backend does: send messages, wait for what the bridge sent, run a
// command in a new session and read its output. POSIX only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/test_support.h"

namespace test_support {

class enrolled_bridge {
 public:
  static constexpr int start_timeout_ms = 15000;
  static constexpr int event_timeout_ms = 10000;

  // One message the bridge sent, as the backend logged it.
  struct message {
    int seq = 0;
    std::string text;
    bool found() const { return seq > 0; }
  };
  // A command run to its end in a new session.
  struct step {
    std::string session_id;
    std::string output;  // every output event of the step, decoded
    std::string done;    // its step_done
  };

  // Enrols and starts the bridge with `env` added to the scratch HOME's
  // (HOME, XDG_CONFIG_HOME, TMPDIR), each "{home}" in a value standing for the
  // home's path; `prepare` runs first, with that path, to make what the
  // environment names. Test assertions fail when it does not authenticate.
  explicit enrolled_bridge(std::map<std::string, std::string> env = {},
                           void (*prepare)(const std::string& home) = nullptr)
      : backend_(std::vector<std::string>{"--auto-approve"}) {
    EXPECT_EQ(mkdir(tmp().c_str(), 0700), 0);
    if (prepare != nullptr) prepare(home_.path());
    std::string reply = control(backend_.control_port(), "POST", "/enrolment-token", "{}");
    std::string token = member(reply, "token");
    EXPECT_FALSE(token.empty()) << reply;
    run_options opts;
    for (auto& [name, value] : env) {
      for (size_t at = value.find("{home}"); at != std::string::npos; at = value.find("{home}"))
        value.replace(at, 6, home_.path());
      opts.env[name] = value;
    }
    opts.env["HOME"] = home_.path();
    opts.env["XDG_CONFIG_HOME"] = home_.file(".config");
    opts.env["TMPDIR"] = tmp();
    opts.env["BRIDGE_PORT"] = backend_.bridge_port();
    opts.env["NOISE_BACKEND_PORT"] = backend_.rpc_port();
    opts.unset = {"NOISE_BACKEND_HOST", "BRIDGE_DEBUG_WIRE", "BRIDGE_MAX_SESSIONS"};
    for (const char* name : {"BRIDGE_CONFINE", "BRIDGE_AUDIT_LOG"})
      if (opts.env.count(name) == 0) opts.unset.push_back(name);
    process_ = std::make_unique<captured_process>(
        std::vector<std::string>{program_path(), "login", "--token", token, "--host", "127.0.0.1",
                                 "--port", backend_.rpc_port()},
        opts);
    authenticated_ = process_->wait_for_err("\xE2\x9C\x93 Authenticated", start_timeout_ms);
    EXPECT_TRUE(authenticated_) << process_->err();
  }

  bool authenticated() const { return authenticated_; }
  const temp_dir& home() const { return home_; }
  std::string tmp() const { return home_.file("tmp"); }
  captured_process& process() { return *process_; }
  const dev_backend& backend() const { return backend_; }

  // The sequence number of the last frame the backend logged.
  int last_seq() const {
    std::string text = control(backend_.control_port(), "GET", "/log");
    size_t line = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return std::atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
  }

  // Sends `text` (one JSON object) to the bridge.
  void send(const std::string& text) const {
    std::string reply =
        control(backend_.control_port(), "POST", "/send", "{\"message\":" + text + "}");
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }

  // Hands the bridge a session token as the backend does.
  void give_session_token(const std::string& token) const {
    std::string reply = control(backend_.control_port(), "POST", "/subagent-token",
                                "{\"token\":\"" + token + "\"}");
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }

  // The first message of `type` after `since` whose text holds `has`.
  message wait(const std::string& type, const std::string& has, int since,
               int timeout_ms = event_timeout_ms) const {
    std::string reply = control(backend_.control_port(), "GET",
                                "/wait?since=" + std::to_string(since) + "&type=" + type + "&has=" +
                                    url_escape(has) + "&timeoutMs=" + std::to_string(timeout_ms));
    message m;
    size_t at = reply.find("\"seq\":");
    if (at == std::string::npos) return m;
    m.seq = std::atoi(reply.c_str() + at + 6);
    for (const message& l : log(m.seq - 1))
      if (l.seq == m.seq) m = l;
    return m;
  }

  // The decoded output events of session `id` in messages (since, until).
  std::string output(const std::string& id, int since, int until = 1 << 30) const {
    std::string all;
    for (const message& m : log(since))
      if (m.seq < until && m.text.rfind("{\"type\":\"output\"", 0) == 0 &&
          member(m.text, "sessionId") == id)
        all += unb64(member(m.text, "data"));
    return all;
  }

  // The run message of `command` as block `block`, `extra` members added.
  static std::string run_message(const std::string& block, const std::string& command,
                                 const std::string& extra = "") {
    return R"({"type":"run","blockId":")" + block + R"(","cmdB64":")" + b64(command) + "\"" +
           extra + "}";
  }

  // Runs `command` in a new session (raw output) and waits for its end.
  step run(const std::string& block, const std::string& command) const {
    const int since = last_seq();
    send(run_message(block, command, R"(,"output":"raw")"));
    step s;
    message started = wait("run_started", "\"blockId\":\"" + block + "\"", since);
    EXPECT_TRUE(started.found()) << block;
    if (!started.found()) return s;
    s.session_id = member(started.text, "sessionId");
    message done = wait("step_done", "\"sessionId\":\"" + s.session_id + "\"", since);
    EXPECT_TRUE(done.found()) << block;
    s.done = done.text;
    s.output = output(s.session_id, since, done.found() ? done.seq : 1 << 30);
    return s;
  }

 private:
  // Every message the bridge sent after `since`, in order.
  std::vector<message> log(int since) const {
    std::istringstream lines(
        control(backend_.control_port(), "GET", "/log?since=" + std::to_string(since)));
    std::vector<message> out;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      message m;
      int conn = 0;
      double ms = 0;
      std::string dir, kind;
      f >> m.seq >> conn >> dir >> kind >> ms;
      f.get();
      std::getline(f, m.text);
      if (dir == "in" && kind == "message") out.push_back(m);
    }
    return out;
  }

  temp_dir home_;
  dev_backend backend_;
  std::unique_ptr<captured_process> process_;
  bool authenticated_ = false;
};

}  // namespace test_support
