// Which host and port the account commands reach.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/param_name.h"

namespace {

struct host_case {
  const char* name;
  const char* host;
  bool is_private;
};

class HostKind : public ::testing::TestWithParam<host_case> {};

TEST_P(HostKind, LocalAndPrivateHostsAreRecognisedAsWritten) {
  EXPECT_EQ(endpoint_host_is_private(GetParam().host), GetParam().is_private) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostKind,
    ::testing::Values(
        host_case{"Localhost", "localhost", true}, host_case{"Ipv6Loopback", "::1", true},
        host_case{"Ipv6LoopbackInBrackets", "[::1]", true},
        host_case{"Ipv4Loopback", "127.0.0.1", true},
        host_case{"LoopbackPrefixOnly", "127.abc", true}, host_case{"TenNet", "10.1.2.3", true},
        host_case{"Net192_168", "192.168.0.9", true}, host_case{"Net172_16", "172.16.0.5", true},
        host_case{"Net172_31", "172.31.255.1", true},
        host_case{"Net172_SpaceBeforeSecond", "172. 20.0.1", true},
        host_case{"Net172_PlusBeforeSecond", "172.+16.0.1", true},
        host_case{"Net172_15", "172.15.0.1", false}, host_case{"Net172_32", "172.32.0.1", false},
        host_case{"Net172_NoNumber", "172.abc", false},
        host_case{"Net172_MinusSixteen", "172.-16.0.1", false},
        host_case{"LocalhostUpperCase", "LOCALHOST", false},
        host_case{"Net192_169", "192.169.0.1", false},
        host_case{"PublicName", "api.quillmote.dev", false}, host_case{"Empty", "", false},
        host_case{"ElevenNet", "11.0.0.1", false}),
    test_support::row_name());

struct resolve_case {
  const char* name;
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
    ::testing::Values(
        resolve_case{"DefaultHost", nullptr, nullptr, nullptr, nullptr, nullptr,
                     "api.quillmote.dev:4100", notice("api.quillmote.dev", "4100")},
        resolve_case{"StoredLocalHost", nullptr, nullptr, "localhost", nullptr, nullptr,
                     "localhost:14100", notice("localhost", "14100")},
        // The stored host beats the environment; an option beats both.
        resolve_case{"StoredBeatsEnvironment", nullptr, "1", "stored.example", "env.example",
                     nullptr, "stored.example:1", ""},
        resolve_case{"OptionBeatsStored", "opt.example", "1", "stored.example", "env.example",
                     nullptr, "opt.example:1", ""},
        resolve_case{"EnvironmentWhenStoredEmpty", nullptr, "1", "", "env.example", nullptr,
                     "env.example:1", ""},
        // An empty option or environment value still counts as given.
        resolve_case{"EmptyOption", "", "1", "stored.example", nullptr, nullptr, ":1", ""},
        resolve_case{"EmptyEnvironment", nullptr, "1", nullptr, "", nullptr, ":1", ""},
        // NOISE_BACKEND_PORT applies even to a local host, without the notice.
        resolve_case{"EnvironmentPortForLocalHost", "localhost", nullptr, nullptr, nullptr, "777",
                     "localhost:777", ""},
        resolve_case{"Ipv6Loopback", "::1", nullptr, nullptr, nullptr, nullptr, "::1:14100",
                     notice("::1", "14100")},
        resolve_case{"LocalhostUpperCaseIsRemote", "LOCALHOST", nullptr, nullptr, nullptr, nullptr,
                     "LOCALHOST:4100", notice("LOCALHOST", "4100")}),
    test_support::row_name());

TEST(ResolveRpcAddress, CutsALongResultTo279Bytes) {
  std::string host(400, 'h');
  char out[endpoint_address_size];
  resolve_rpc_address(out, host.c_str(), "1", nullptr);
  EXPECT_EQ(std::string(out), std::string(279, 'h'));
}

}  // namespace
