// The Windows program under Wine against the dev backend, as the Linux
// end-to-end tests drive the Linux program: one backend per test, the
// program's credentials in the prefix's profile folder (emptied before and
// after each test; the tests holding it take turns), a fake browser opener
// on the Linux PATH (Wine's browser launcher hands addresses to xdg-open).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/test_support.h"
#include "support/wine_program.h"

namespace windows_e2e {

using test_support::captured_process;
using test_support::control;
using test_support::crlf;
using test_support::dev_backend;
using test_support::run_options;
using test_support::run_result;

constexpr int start_timeout_ms = 20000;
constexpr int event_timeout_ms = 10000;
// A device-code login polls every 3 seconds before it completes.
constexpr int reenrol_timeout_ms = 20000;

inline const std::string authenticated = crlf("\xE2\x9C\x93 Authenticated as dev@localhost\n");

// What the backend issued to the device named `name`, from its devices.json;
// empty members when there is no such device.
struct issued_device {
  std::string id, secret, api_token;
};

class WindowsProgram : public ::testing::Test {
 protected:
  explicit WindowsProgram(std::vector<std::string> backend_options = {"--auto-approve"})
      : backend_(std::move(backend_options)) {}

  void SetUp() override {
    // The tests empty the prefix's credentials folder: never a prefix of the
    // user's own.
    const std::string prefix = test_support::wine_prefix();
    ASSERT_FALSE(prefix.empty())
        << "WINEPREFIX must name the throwaway Wine prefix to run in (scripts/test.sh makes one)";
    const char* real_home = std::getenv("HOME");
    ASSERT_FALSE(real_home && *real_home && prefix.rfind(std::string(real_home) + "/", 0) == 0)
        << "WINEPREFIX " << prefix << " lies in the home folder; use a throwaway one";
    ASSERT_TRUE(std::filesystem::is_directory(test_support::wine_prefix() + "/drive_c/users/" +
                                              test_support::wine_user()))
        << "no profile folder for " << test_support::wine_user() << " in the prefix";
    std::filesystem::remove_all(test_support::profile_folder());
    std::filesystem::create_directories(home_.file("bin"));
    test_support::write_file(home_.file("bin/xdg-open"),
                             "#!/bin/sh\necho \"$*\" >> '" + opened_file() + "'\n");
    chmod(home_.file("bin/xdg-open").c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(test_support::profile_folder()); }

  // The program's environment: the backend's ports, a scratch HOME, the fake
  // opener first on PATH, and nothing of the caller's bridge settings.
  run_options env() const {
    run_options opts;
    opts.env["HOME"] = home_.path();
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = home_.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
    opts.env["WINEDEBUG"] = "-all";
    // Output goes to files, which get colours only when forced; the texts
    // are compared with their colours.
    opts.env["FORCE_COLOR"] = "1";
    opts.env["BRIDGE_PORT"] = backend_.bridge_port();
    opts.env["NOISE_BACKEND_PORT"] = backend_.rpc_port();
    opts.unset = {"NOISE_BACKEND_HOST", "BRIDGE_DEBUG_WIRE", "BRIDGE_MAX_SESSIONS", "BRIDGE_SHELL",
                  "SHELL"};
    opts.timeout_ms = start_timeout_ms;
    return opts;
  }

  run_result qb(std::vector<std::string> args, run_options opts) const {
    args.insert(args.begin(), test_support::program_path());
    return test_support::run(args, opts);
  }
  run_result qb(std::vector<std::string> args) const { return qb(std::move(args), env()); }

  std::unique_ptr<captured_process> start(std::vector<std::string> args,
                                          const run_options& opts) const {
    args.insert(args.begin(), test_support::program_path());
    return std::make_unique<captured_process>(args, opts);
  }

  // A fresh enrolment token from the backend.
  std::string mint_token() const {
    std::string reply = control(backend_.control_port(), "POST", "/enrolment-token", "{}");
    std::string token = test_support::member(reply, "token");
    EXPECT_FALSE(token.empty()) << reply;
    return token;
  }

  // Enrols with a fresh token (and `extra` options); the login goes on into
  // the bridge, which is returned once it has authenticated.
  std::unique_ptr<captured_process> enrol_and_run(const run_options& opts,
                                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"login",     "--token", mint_token(),       "--host",
                                     "127.0.0.1", "--port",  backend_.rpc_port()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = start(args, opts);
    EXPECT_TRUE(p->wait_for_err(authenticated, start_timeout_ms)) << p->err();
    return p;
  }

  // The credentials file's bytes, as the program wrote them.
  std::string saved() const {
    return test_support::read_file(test_support::profile_folder() + "/credentials.json");
  }
  bool saved_exists() const {
    return std::filesystem::exists(test_support::profile_folder() + "/credentials.json");
  }
  void write_saved(const std::string& bytes) const {
    std::filesystem::create_directories(test_support::profile_folder());
    test_support::write_file(test_support::profile_folder() + "/credentials.json", bytes);
  }
  // A member of the first profile in the file that has it.
  std::string stored(const std::string& key) const {
    std::smatch m;
    std::string text = saved();
    return std::regex_search(text, m, std::regex("\"" + key + "\": *\"([^\"]*)\"")) ? m[1].str()
                                                                                    : "";
  }

  issued_device device_named(const std::string& name) const {
    std::string devices = test_support::read_file(backend_.state_dir() + "/devices.json");
    issued_device d;
    size_t at = devices.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) return d;
    size_t begin = devices.rfind('{', at);
    size_t end = devices.find('}', at);
    auto quoted = [&](const std::string& key) {
      size_t k = devices.find(key, begin);
      if (k == std::string::npos || k >= end) return std::string();
      k += key.size();
      return devices.substr(k, devices.find('"', k) - k);
    };
    d.id = quoted("\"id\": \"");
    d.secret = quoted("\"secret\": \"");
    d.api_token = quoted("\"apiToken\": \"");
    return d;
  }

  void post(const std::string& path, const std::string& body) const {
    std::string reply = control(backend_.control_port(), "POST", path, body);
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << path << ": " << reply;
  }
  void send(const std::string& message) const { post("/send", "{\"message\":" + message + "}"); }
  int last_seq() const { return test_support::last_seq(backend_.control_port()); }
  test_support::frame wait(const std::string& type, const std::string& has, int since,
                           int timeout_ms = event_timeout_ms) const {
    return test_support::wait_message(backend_.control_port(), type, has, since, timeout_ms);
  }

  std::string opened_file() const { return home_.file("opened"); }

  test_support::temp_dir home_;
  dev_backend backend_;
};

}  // namespace windows_e2e
