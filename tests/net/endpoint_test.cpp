// Which host and port the account commands reach.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct host_case {
  const char* host;
  bool is_private;
};

class HostKind : public ::testing::TestWithParam<host_case> {};

TEST_P(HostKind, LocalAndPrivateHostsAreRecognisedAsWritten) {
  EXPECT_EQ(endpoint_host_is_private(GetParam().host), GetParam().is_private) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostKind,
    ::testing::Values(host_case{"localhost", true}, host_case{"::1", true},
                      host_case{"[::1]", true}, host_case{"127.0.0.1", true},
                      host_case{"127.abc", true}, host_case{"10.1.2.3", true},
                      host_case{"192.168.0.9", true}, host_case{"172.16.0.5", true},
                      host_case{"172.31.255.1", true}, host_case{"172. 20.0.1", true},
                      host_case{"172.+16.0.1", true}, host_case{"172.15.0.1", false},
                      host_case{"172.32.0.1", false}, host_case{"172.abc", false},
                      host_case{"172.-16.0.1", false}, host_case{"LOCALHOST", false},
                      host_case{"192.169.0.1", false}, host_case{"api.quillmote.dev", false},
                      host_case{"", false}, host_case{"11.0.0.1", false}));

struct resolve_case {
  const char* host;         // argument, or nullptr
  const char* port;         // argument, or nullptr
  const char* stored_host;  // from the credentials, or nullptr
  const char* env_host;     // NOISE_BACKEND_HOST, or nullptr for unset
  const char* env_port;     // NOISE_BACKEND_PORT, or nullptr for unset
  std::string address;
  std::string notice;  // expected stderr
};

std::string notice(const std::string& host, const std::string& port) {
  return "[bridge] no port specified for host=" + host + ", defaulting to " + port +
         " (set NOISE_BACKEND_PORT or --port to override)\n";
}

class Resolve : public ::testing::TestWithParam<resolve_case> {
 protected:
  void TearDown() override {
    unsetenv("NOISE_BACKEND_HOST");
    unsetenv("NOISE_BACKEND_PORT");
  }
};

TEST_P(Resolve, PicksHostAndPortInOrderAndAnnouncesDefaultPorts) {
  const resolve_case& c = GetParam();
  if (c.env_host)
    setenv("NOISE_BACKEND_HOST", c.env_host, 1);
  else
    unsetenv("NOISE_BACKEND_HOST");
  if (c.env_port)
    setenv("NOISE_BACKEND_PORT", c.env_port, 1);
  else
    unsetenv("NOISE_BACKEND_PORT");
  char out[endpoint_address_size];
  ::testing::internal::CaptureStderr();
  resolve_rpc_address(out, c.host, c.port, c.stored_host);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.notice);
  EXPECT_EQ(std::string(out), c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(resolve_case{nullptr, nullptr, nullptr, nullptr, nullptr,
                                   "api.quillmote.dev:4100", notice("api.quillmote.dev", "4100")},
                      resolve_case{nullptr, nullptr, "localhost", nullptr, nullptr,
                                   "localhost:14100", notice("localhost", "14100")},
                      // The stored host beats the environment; an option beats both.
                      resolve_case{nullptr, "1", "stored.example", "env.example", nullptr,
                                   "stored.example:1", ""},
                      resolve_case{"opt.example", "1", "stored.example", "env.example", nullptr,
                                   "opt.example:1", ""},
                      resolve_case{nullptr, "1", "", "env.example", nullptr, "env.example:1", ""},
                      // An empty option or environment value still counts as given.
                      resolve_case{"", "1", "stored.example", nullptr, nullptr, ":1", ""},
                      resolve_case{nullptr, "1", nullptr, "", nullptr, ":1", ""},
                      // NOISE_BACKEND_PORT applies even to a local host, without the notice.
                      resolve_case{"localhost", nullptr, nullptr, nullptr, "777", "localhost:777",
                                   ""},
                      resolve_case{"::1", nullptr, nullptr, nullptr, nullptr, "::1:14100",
                                   notice("::1", "14100")},
                      resolve_case{"LOCALHOST", nullptr, nullptr, nullptr, nullptr,
                                   "LOCALHOST:4100", notice("LOCALHOST", "4100")}));

TEST(ResolveRpcAddress, CutsALongResultTo279Bytes) {
  std::string host(400, 'h');
  char out[endpoint_address_size];
  resolve_rpc_address(out, host.c_str(), "1", nullptr);
  EXPECT_EQ(std::string(out), std::string(279, 'h'));
}

}  // namespace
