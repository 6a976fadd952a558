// The dev backend (tools/dev-backend) started for one test on ports the system
// chooses, with its own state directory; stopped when the fixture goes away.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace test_support {

class dev_backend {
 public:
  // Starts the server with `extra` options, using `state_dir` (a fresh temporary
  // one when empty). Test assertions fail when it does not come up.
  explicit dev_backend(std::vector<std::string> extra = {}, const std::string& state_dir = "") {
    state_dir_ = state_dir.empty() ? own_state_.path() : state_dir;
    std::vector<std::string> argv = {"node",           source_path("tools/dev-backend/server.js"),
                                     "--state-dir",    state_dir_,
                                     "--rpc-port",     "0",
                                     "--http-port",    "0",
                                     "--bridge-port",  "0",
                                     "--control-port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<background_process>(argv);
    std::string line = process_->read_line(15000);
    rpc_port_ = member(line, "\"rpcPort\":", ",");
    http_port_ = member(line, "\"httpPort\":", ",");
    public_key_ = member(line, "\"publicKey\":\"", "\"");
    if (public_key_.size() != 64) public_key_.clear();
    EXPECT_FALSE(public_key_.empty()) << "dev backend did not start: " << line;
    // The second line names the bridge endpoint and its control API.
    std::string bridge_line = process_->read_line(15000);
    bridge_port_ = member(bridge_line, "\"bridgePort\":", ",");
    control_port_ = member(bridge_line, "\"controlPort\":", "}");
    EXPECT_FALSE(control_port_.empty()) << "dev backend bridge did not start: " << bridge_line;
  }
  const std::string& bridge_port() const { return bridge_port_; }
  const std::string& control_port() const { return control_port_; }
  const std::string& rpc_port() const { return rpc_port_; }
  const std::string& http_port() const { return http_port_; }
  const std::string& public_key() const { return public_key_; }
  const std::string& state_dir() const { return state_dir_; }

 private:
  // The text between `key` and the next `end` in `line`, or "".
  static std::string member(const std::string& line, const std::string& key,
                            const std::string& end) {
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t stop = line.find(end, at);
    return stop == std::string::npos ? "" : line.substr(at, stop - at);
  }

  temp_dir own_state_;
  std::string state_dir_;
  std::unique_ptr<background_process> process_;
  std::string rpc_port_, http_port_, public_key_;
  std::string bridge_port_, control_port_;
};

}  // namespace test_support
