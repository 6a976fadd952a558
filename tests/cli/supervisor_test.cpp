#include "cli/supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Sets or unsets one environment variable for the life of the object.
class scoped_env {
 public:
  scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct port_case {
  const char* host;
  const char* option;
  std::optional<std::string> env;
  uint16_t port;
};

class BridgePort : public ::testing::TestWithParam<port_case> {};

TEST_P(BridgePort, FollowsOptionThenEnvironmentThenHost) {
  const port_case& c = GetParam();
  scoped_env env("BRIDGE_PORT", c.env);
  EXPECT_EQ(bridge_port(c.host, c.option), c.port);
}

INSTANTIATE_TEST_SUITE_P(Table, BridgePort,
                         ::testing::Values(port_case{"localhost", nullptr, std::nullopt, 4000},
                                           port_case{"127.0.0.1", nullptr, std::nullopt, 4000},
                                           port_case{"::1", nullptr, std::nullopt, 4000},
                                           port_case{"[::1]", nullptr, std::nullopt, 4000},
                                           port_case{"127.0.0.2", nullptr, std::nullopt, 80},
                                           port_case{"10.0.0.5", nullptr, std::nullopt, 80},
                                           port_case{"LOCALHOST", nullptr, std::nullopt, 80},
                                           port_case{"localhost", nullptr, "8080", 8080},
                                           port_case{"localhost", nullptr, "0", 80},
                                           port_case{"localhost", nullptr, "65536", 80},
                                           port_case{"localhost", nullptr, "abc", 80},
                                           port_case{"localhost", nullptr, "", 80},
                                           port_case{"localhost", nullptr, "99999999999999999999",
                                                     80},
                                           port_case{"localhost", nullptr, " 81x", 81},
                                           port_case{"example.com", "4001", "8080", 4001},
                                           port_case{"localhost", "", std::nullopt, 80},
                                           port_case{"localhost", "65535", std::nullopt, 65535}));

struct sessions_case {
  std::optional<std::string> env;
  uint32_t sessions;
};

class MaxSessions : public ::testing::TestWithParam<sessions_case> {};

TEST_P(MaxSessions, ReadsAndClampsTheEnvironment) {
  scoped_env env("BRIDGE_MAX_SESSIONS", GetParam().env);
  EXPECT_EQ(bridge_max_sessions(), GetParam().sessions);
}

INSTANTIATE_TEST_SUITE_P(Table, MaxSessions,
                         ::testing::Values(sessions_case{std::nullopt, 256}, sessions_case{"", 256},
                                           sessions_case{"0", 1}, sessions_case{"-5", 1},
                                           sessions_case{"1", 1}, sessions_case{"100", 100},
                                           sessions_case{"4096", 4096},
                                           sessions_case{"10000", 4096},
                                           sessions_case{"99999999999999999999", 4096},
                                           sessions_case{"junk", 1}));

TEST(ReconnectSchedule, DelaysAndLimitBeforeFirstAuthentication) {
  // Attempts 1 to 19 of 20 wait these many seconds; the 20th failure gives up.
  const std::vector<int> expected = {1,  2,   2,   2,   2,   2,   4,   8,   16, 32,
                                     64, 128, 256, 300, 300, 300, 300, 300, 300};
  std::vector<int> delays;
  for (int failures = 0; failures + 1 < reconnect_attempt_limit(false); ++failures)
    delays.push_back(reconnect_delay_seconds(failures));
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(reconnect_attempt_limit(false), 20);
  EXPECT_EQ(reconnect_attempt_limit(true), 60);
  EXPECT_EQ(reconnect_delay_seconds(59), 300);
  EXPECT_EQ(reconnect_delay_seconds(1000), 300);
}

TEST(BackendKey, DecodesExactlySixtyFourHexDigits) {
  uint8_t key[32];
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, i % 2 ? "%02X" : "%02x", i * 7);
    hex += b;
  }
  ASSERT_EQ(decode_backend_key(key, hex.c_str()), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], static_cast<uint8_t>(i * 7));

  uint8_t untouched[32];
  std::memset(untouched, 0xAB, sizeof untouched);
  for (const std::string& bad :
       {hex.substr(0, 62), hex + "00", "g" + hex.substr(1), std::string()}) {
    uint8_t out[32];
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(decode_backend_key(out, bad.c_str()), -1) << bad;
    EXPECT_EQ(std::memcmp(out, untouched, sizeof out), 0);
  }
  EXPECT_EQ(decode_backend_key(key, nullptr), -1);
}

class DeviceLock : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home_.file("cfg/quillmote")); }
  test_support::temp_dir home_;
  scoped_env home_env_{"HOME", home_.path()};
  scoped_env xdg_env_{"XDG_CONFIG_HOME", home_.file("cfg")};
};

TEST_F(DeviceLock, SecondHolderOfTheSameDeviceIsRefused) {
  // Each call opens the file anew, so within one process a second call stands
  // for a second bridge: the advisory lock belongs to the open file.
  EXPECT_EQ(acquire_device_lock("dev-A_1"), 0);
  EXPECT_EQ(acquire_device_lock("dev-A_1"), -1);
  EXPECT_EQ(acquire_device_lock("dev-B"), 0);
  struct stat st {};
  ASSERT_EQ(stat(home_.file("cfg/quillmote/bridge-dev-A_1.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeviceLock, IdsThatAreNotPlainNamesRunUnlocked) {
  for (const char* id : {"a/b", "a.b", "../x"}) {
    EXPECT_EQ(acquire_device_lock(id), 0) << id;
    EXPECT_EQ(acquire_device_lock(id), 0) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.file("cfg/quillmote/bridge-a.b.lock")));
}

TEST(FileLimit, RaisesSoftLimitUpToTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 400) GTEST_SKIP() << "hard limit too low";
  struct rlimit low = saved;
  low.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  raise_file_limit(320);
  struct rlimit now {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 320u);
  raise_file_limit(200);  // never lowers
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 320u);
  if (saved.rlim_max != RLIM_INFINITY) {
    raise_file_limit(static_cast<int>(saved.rlim_max) + 1000);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
