// The bridge and the account commands through a real HTTP proxy (tinyproxy
// from Debian, on loopback): the tunnel to the dev backend, the console line
// that says a proxy is used, credentials from the proxy's URL, a proxy that
// refuses, one that is not there, and NO_PROXY.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dev_backend.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"

namespace {

using test_support::authenticated_line;
using test_support::captured_process;
using test_support::dev_backend;
using test_support::run_options;

constexpr const char* tinyproxy_path = "/usr/bin/tinyproxy";
constexpr int wait_ms = test_support::bridge_start_timeout_ms;

// A loopback port nothing listens on right now.
std::string free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(s);
  return std::to_string(ntohs(addr.sin_port));
}

// tinyproxy in the foreground on 127.0.0.1 with a configuration of its own,
// optionally asking for Basic credentials; it logs every CONNECT it serves.
class tinyproxy {
 public:
  explicit tinyproxy(const std::string& basic_auth = "") : port_(free_port()) {
    std::string conf = "Port " + port_ + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n";
    if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
    test_support::write_file(dir_.file("tinyproxy.conf"), conf);
    proc_ = std::make_unique<captured_process>(
        std::vector<std::string>{tinyproxy_path, "-d", "-c", dir_.file("tinyproxy.conf")},
        run_options{});
    EXPECT_TRUE(up()) << log();
  }
  const std::string& port() const { return port_; }
  std::string url(const std::string& credentials = "") const {
    return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + port_;
  }
  std::string log() const { return proc_->err() + proc_->out(); }
  // How many CONNECT requests it has served or refused.
  int connects() const {
    std::string text = log();
    int n = 0;
    for (size_t at = 0; (at = text.find("Request (file descriptor", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

 private:
  bool up() const {
    for (int i = 0; i < 250; ++i) {
      if (log().find("Accepting connections") != std::string::npos) return true;
      usleep(20000);
    }
    return false;
  }
  test_support::temp_dir dir_;
  std::string port_;
  std::unique_ptr<captured_process> proc_;
};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(tinyproxy_path, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  }
  // The enrolled device's environment with the proxy variables given, none
  // of the caller's.
  run_options env_with(const std::vector<std::pair<std::string, std::string>>& vars) const {
    run_options opts = device_.env();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy",
                             "NO_PROXY", "ALL_PROXY", "all_proxy"})
      opts.unset.push_back(name);
    for (const auto& [name, value] : vars) opts.env[name] = value;
    return opts;
  }
  std::unique_ptr<captured_process> start(const run_options& opts) const {
    return std::make_unique<captured_process>(
        std::vector<std::string>{test_support::program_path(), "--host", "127.0.0.1"}, opts);
  }

  dev_backend backend_{{"--auto-approve"}};
  test_support::enrolled_bridge device_{backend_};
};

// Enrolment (the RPC port) and the bridge both go through the proxy, which
// asks for credentials given in its URL; the console says so, the password
// masked.
TEST_F(Proxy, LoginAndBridgeGoThroughTheProxyWithItsCredentials) {
  tinyproxy proxy("alice s3cret");
  run_options opts = env_with({{"HTTPS_PROXY", proxy.url("alice:s3cret")}});
  std::unique_ptr<captured_process> bridge;
  ASSERT_TRUE(device_.enrol(bridge, opts));
  const std::string err = bridge->err();
  EXPECT_NE(err.find("Using HTTP proxy http://alice:***@127.0.0.1:" + proxy.port() +
                     " (from HTTPS_PROXY) to reach 127.0.0.1:" + backend_.rpc_port() + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  // Enrolment took at least one tunnel, the bridge another.
  EXPECT_GE(proxy.connects(), 2) << proxy.log();
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + backend_.bridge_port()), std::string::npos)
      << proxy.log();
}

// A refusal names the proxy and its answer, never the password; a proxy
// that is not there is named too. Both are failed attempts, retried.
TEST_F(Proxy, RefusalsAndAMissingProxyAreNamedAndRetried) {
  ASSERT_TRUE(device_.enrol());
  tinyproxy proxy("alice s3cret");
  const std::string nowhere = free_port();
  struct row {
    const char* name;
    std::string url;
    std::string reason;
  } rows[] = {
      {"no credentials", proxy.url(),
       "proxy 127.0.0.1:" + proxy.port() + " refused CONNECT: 407 Proxy Authentication Required"},
      // (tinyproxy answers a wrong password with 401.)
      {"a wrong password", proxy.url("alice:wrong"),
       "proxy 127.0.0.1:" + proxy.port() + " refused CONNECT: 401 Unauthorized"},
      {"nothing listening", "http://127.0.0.1:" + nowhere,
       "cannot connect to proxy 127.0.0.1:" + nowhere + ": Connection refused"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto bridge = start(env_with({{"https_proxy", r.url}}));
    EXPECT_TRUE(bridge->wait_for_err(
        "Connection failed: " + r.reason + ".\nReconnecting in 1s (attempt 1/20)...\n", wait_ms))
        << bridge->err();
    EXPECT_EQ(bridge->err().find("wrong"), std::string::npos) << bridge->err();
  }
  // The account commands name the refusing proxy the same way.
  captured_process enrol({test_support::program_path(), "enroll", "--host", "127.0.0.1"},
                         env_with({{"https_proxy", proxy.url()}}));
  EXPECT_EQ(enrol.wait_exit(wait_ms), 1) << enrol.err();
  EXPECT_NE(enrol.err().find("error: proxy 127.0.0.1:" + proxy.port() +
                             " refused CONNECT: 407 Proxy Authentication Required\n"
                             "error: cannot reach 127.0.0.1:"),
            std::string::npos)
      << enrol.err();
  // The advice is the proxy's, not a direct connection's.
  EXPECT_NE(enrol.err().find(" through the HTTP proxy named above.\n"), std::string::npos)
      << enrol.err();
  EXPECT_EQ(enrol.err().find("nc -zv"), std::string::npos) << enrol.err();
}

// NO_PROXY (or no_proxy) names hosts reached directly: with the proxy
// variable pointing nowhere, a listed backend is still reached, and one the
// list does not cover is not.
TEST_F(Proxy, NoProxyListsHostsReachedDirectly) {
  ASSERT_TRUE(device_.enrol());
  const std::string nowhere = "http://127.0.0.1:" + free_port();
  struct row {
    const char* variable;
    const char* list;
    bool direct;
  } rows[] = {
      {"NO_PROXY", "127.0.0.1", true},
      {"no_proxy", "example.test, 127.0.0.1", true},
      {"NO_PROXY", "*", true},
      {"NO_PROXY", "127.0.0.2,localhost", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.variable) + "=" + r.list);
    auto bridge = start(env_with({{"http_proxy", nowhere}, {r.variable, r.list}}));
    if (r.direct) {
      EXPECT_TRUE(bridge->wait_for_err(authenticated_line, wait_ms)) << bridge->err();
      EXPECT_EQ(bridge->err().find("Using HTTP proxy"), std::string::npos) << bridge->err();
    } else {
      EXPECT_TRUE(bridge->wait_for_err("Connection failed: cannot connect to proxy", wait_ms))
          << bridge->err();
    }
  }
}

}  // namespace
