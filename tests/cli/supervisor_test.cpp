#include "cli/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/credentials.h"
#include "account/login.h"
#include "bridge/conn.h"
#include "support/param_name.h"
#include "support/test_support.h"

namespace {

using test_support::scoped_env;

struct port_case {
  const char* name;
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

INSTANTIATE_TEST_SUITE_P(
    Table, BridgePort,
    ::testing::Values(port_case{"Localhost", "localhost", nullptr, std::nullopt, 4000},
                      port_case{"Ipv4Loopback", "127.0.0.1", nullptr, std::nullopt, 4000},
                      port_case{"Ipv6Loopback", "::1", nullptr, std::nullopt, 4000},
                      port_case{"Ipv6LoopbackInBrackets", "[::1]", nullptr, std::nullopt, 4000},
                      port_case{"OtherLoopbackAddress", "127.0.0.2", nullptr, std::nullopt, 80},
                      port_case{"PrivateAddress", "10.0.0.5", nullptr, std::nullopt, 80},
                      port_case{"LocalhostUpperCase", "LOCALHOST", nullptr, std::nullopt, 80},
                      port_case{"Environment", "localhost", nullptr, "8080", 8080},
                      port_case{"EnvironmentZero", "localhost", nullptr, "0", 80},
                      port_case{"EnvironmentTooLarge", "localhost", nullptr, "65536", 80},
                      port_case{"EnvironmentNotANumber", "localhost", nullptr, "abc", 80},
                      port_case{"EnvironmentEmpty", "localhost", nullptr, "", 80},
                      port_case{"EnvironmentOverflow", "localhost", nullptr, "99999999999999999999",
                                80},
                      port_case{"EnvironmentReadLikeAtoi", "localhost", nullptr, " 81x", 81},
                      port_case{"OptionBeatsEnvironment", "example.com", "4001", "8080", 4001},
                      port_case{"OptionEmpty", "localhost", "", std::nullopt, 80},
                      port_case{"OptionHighest", "localhost", "65535", std::nullopt, 65535}),
    test_support::row_name());

struct sessions_case {
  const char* name;
  std::optional<std::string> env;
  uint32_t sessions;
};

class MaxSessions : public ::testing::TestWithParam<sessions_case> {};

TEST_P(MaxSessions, ReadsAndClampsTheEnvironment) {
  scoped_env env("BRIDGE_MAX_SESSIONS", GetParam().env);
  EXPECT_EQ(bridge_max_sessions(), GetParam().sessions);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaxSessions,
    ::testing::Values(sessions_case{"Unset", std::nullopt, 256}, sessions_case{"Empty", "", 256},
                      sessions_case{"Zero", "0", 1}, sessions_case{"Negative", "-5", 1},
                      sessions_case{"One", "1", 1}, sessions_case{"Hundred", "100", 100},
                      sessions_case{"Largest", "4096", 4096},
                      sessions_case{"AboveLargest", "10000", 4096},
                      sessions_case{"Overflow", "99999999999999999999", 4096},
                      sessions_case{"NotANumber", "junk", 1}),
    test_support::row_name());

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

// Any process of the user can hold the lock (a read-only open is enough): the
// refusal names the process, so that an operator who finds no bridge running
// knows what to stop.
TEST_F(DeviceLock, TheRefusalNamesTheProcessThatHoldsIt) {
  const std::string lock = home_.file("cfg/quillmote/bridge-dev-held.lock");
  test_support::write_file(lock, "");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    int fd = open(lock.c_str(), O_RDONLY);
    bool held = fd >= 0 && flock(fd, LOCK_EX) == 0;
    (void)!write(ready[1], held ? "1" : "0", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  ASSERT_EQ(got, '1');
  std::string comm = test_support::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  char holder[128] = "junk";
  EXPECT_EQ(acquire_device_lock("dev-held", holder), -1);
  EXPECT_EQ(std::string(holder), "process " + std::to_string(pid) + " (" + comm + ")");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Once it has gone the lock is free again.
  EXPECT_EQ(acquire_device_lock("dev-held", holder), 0);
  EXPECT_STREQ(holder, "");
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

// ---- The reconnect loop, driven through fake attempts.

// How one fake connection attempt ends.
struct outcome {
  bool authenticated = false;
  uint16_t close_code = 0;      // 0: the server did not close
  std::string reason;           // close reason, or the fatal text when not closed
  bool after_handshake = true;  // the close came once the Noise handshake was done
  bool key_refused = false;     // the backend did not prove the pinned key
};

outcome failed(std::string why) {
  return {false, 0, std::move(why)};
}
outcome closed(uint16_t code, std::string reason = "", bool authenticated = false) {
  return {authenticated, code, std::move(reason)};
}
// A close that arrived before the backend had proven its key.
outcome closed_early(uint16_t code, std::string reason = "") {
  return {false, code, std::move(reason), false};
}

const std::string key_a(64, 'a');
const std::string key_b(64, 'b');

// What the fakes saw and what they answer; one per test.
struct fake_world {
  std::vector<outcome> script;  // attempts past its end keep failing with "down"
  std::vector<std::string> devices;
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
  std::vector<uint8_t> first_key_bytes;
  std::vector<int> sleeps;
  int logins = 0;
  int login_status = 0;
  bool login_saves = true;
  // Re-enrolments, the first byte of the key each was told to pin, and what
  // each returns.
  int reenrols = 0;
  std::vector<uint8_t> pinned_first_bytes;
  int reenrol_status = 0;
  bool person = true;  // someone at a terminal
};
fake_world* world = nullptr;

void store_device(const std::string& id, const std::string& key, const std::string& host) {
  credential_set rec{};
  std::snprintf(rec.deviceId, sizeof rec.deviceId, "%s", id.c_str());
  std::snprintf(rec.deviceSecret, sizeof rec.deviceSecret, "secret-of-%s", id.c_str());
  std::snprintf(rec.userEmail, sizeof rec.userEmail, "dev@localhost");
  std::snprintf(rec.backendHost, sizeof rec.backendHost, "%s", host.c_str());
  std::snprintf(rec.backendPubkey, sizeof rec.backendPubkey, "%s", key.c_str());
  ASSERT_EQ(write_credentials(rec), 0);
}

void fake_attempt(bridge_conn& conn, const char* device_id, const char*, const char* host,
                  uint16_t port, std::span<const uint8_t, 32> key) {
  size_t i = world->devices.size();
  world->devices.push_back(device_id);
  world->hosts.push_back(host);
  world->ports.push_back(port);
  world->first_key_bytes.push_back(key[0]);
  outcome o = i < world->script.size() ? world->script[i] : failed("down");
  conn.identity_sent = o.authenticated;
  conn.handshake_refused = o.key_refused;
  if (o.close_code) {
    conn.server_closed = 1;
    conn.server_close_code = o.close_code;
    conn.server_close_after_handshake = o.after_handshake;
    std::snprintf(conn.server_close_reason, sizeof conn.server_close_reason, "%s",
                  o.reason.c_str());
  } else {
    std::snprintf(conn.fatal_text, sizeof conn.fatal_text, "%s", o.reason.c_str());
  }
}
bool fake_person_present() {
  return world->person;
}
void fake_sleep(int seconds) {
  world->sleeps.push_back(seconds);
}
int fake_login(const char* host) {
  ++world->logins;
  if (world->login_status == 0 && world->login_saves)
    store_device("dev-new" + std::to_string(world->logins), key_b, host ? host : "");
  return world->login_status;
}
// A re-enrolment keeps the pinned key: the new device is stored with it.
int fake_reenrol(const char* host, std::span<const uint8_t, 32> key) {
  ++world->reenrols;
  world->pinned_first_bytes.push_back(key[0]);
  if (world->reenrol_status == 0)
    store_device("dev-new" + std::to_string(world->reenrols), key[0] == 0xaa ? key_a : key_b,
                 host ? host : "");
  return world->reenrol_status;
}

class RunBridge : public ::testing::Test {
 protected:
  void SetUp() override { world = &world_; }
  void TearDown() override { world = nullptr; }

  // Runs the loop with the fakes; returns the status, stderr in err_.
  int run(const char* host = nullptr, const char* port = nullptr) {
    ::testing::internal::CaptureStderr();
    int status = run_bridge_with(
        {fake_attempt, fake_sleep, fake_login, fake_reenrol, fake_person_present}, host, port);
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
  }

  test_support::temp_dir home_;
  scoped_env home_env_{"HOME", home_.path()};
  scoped_env xdg_env_{"XDG_CONFIG_HOME", home_.file("cfg")};
  scoped_env host_env_{"NOISE_BACKEND_HOST", std::nullopt};
  scoped_env port_env_{"BRIDGE_PORT", std::nullopt};
  scoped_env sessions_env_{"BRIDGE_MAX_SESSIONS", "4"};
  fake_world world_;
  std::string err_;
};

const std::string connecting =
    "Connecting to 127.0.0.1:4000 (device: dev-firs\xE2\x80\xA6, bridge v1.4.6) ...\n";

TEST_F(RunBridge, NeverAuthenticatedRunWaitsOnScheduleAndGivesUpAtTwenty) {
  store_device("dev-first", key_a, "127.0.0.1");
  EXPECT_EQ(run(), 1);
  const std::vector<int> delays = {1,  2,   2,   2,   2,   2,   4,   8,   16, 32,
                                   64, 128, 256, 300, 300, 300, 300, 300, 300};
  EXPECT_EQ(world_.sleeps, delays);
  EXPECT_EQ(world_.devices.size(), 20u);
  std::string expected = connecting + "Connection failed: down.\n";
  for (size_t i = 0; i < delays.size(); ++i)
    expected += "Reconnecting in " + std::to_string(delays[i]) + "s (attempt " +
                std::to_string(i + 1) + "/20)...\n";
  expected += "Giving up after 20 attempts.\n";
  EXPECT_EQ(err_, expected);
  EXPECT_EQ(world_.hosts[0], "127.0.0.1");
  EXPECT_EQ(world_.ports[0], 4000);
  EXPECT_EQ(world_.first_key_bytes[0], 0xaa);
}

TEST_F(RunBridge, RepeatedReasonOnceAndOneReenrolmentPer4401) {
  store_device("dev-first", key_a, "127.0.0.1");
  world_.script = {failed("A"), failed("A"),  closed(1000, "bye"),           failed("A"),
                   failed("B"), closed(4401), closed(4401, "device removed")};
  EXPECT_EQ(run(), login_needs_person_status);  // refused again after re-enrolling
  EXPECT_EQ(
      err_,
      connecting +
          "Connection failed: A.\n"
          "Reconnecting in 1s (attempt 1/20)...\n"
          "Reconnecting in 2s (attempt 2/20)...\n"
          "Disconnected by server (code=1000): bye.\n"
          "Reconnecting in 2s (attempt 3/20)...\n"
          "Connection failed: A.\n"
          "Reconnecting in 2s (attempt 4/20)...\n"
          "Connection failed: B.\n"
          "Reconnecting in 2s (attempt 5/20)...\n"
          "Disconnected by server (code=4401): (no reason).\n"
          "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
          "Disconnected by server (code=4401): device removed.\n"
          "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or secret "
          "rotated).\n");
  EXPECT_EQ(world_.logins, 0);
  EXPECT_EQ(world_.reenrols, 1);
  // The re-enrolment pins the key the profile had; the re-enrolled device is
  // used at once, with no wait.
  EXPECT_EQ(world_.pinned_first_bytes, std::vector<uint8_t>{0xaa});
  ASSERT_EQ(world_.devices.size(), 7u);
  EXPECT_EQ(world_.devices[5], "dev-first");
  EXPECT_EQ(world_.devices[6], "dev-new1");
  EXPECT_EQ(world_.first_key_bytes[6], 0xaa);
  EXPECT_EQ(world_.hosts[6], "127.0.0.1");
  EXPECT_EQ(world_.sleeps.size(), 5u);
}

// A failure that points at the wrong endpoint gets one hint line naming the
// likely cause, printed with its reason (once for a repeated one).
TEST_F(RunBridge, WrongEndpointFailuresGetAHint) {
  const std::string no_upgrade = "no Upgrade response (server hung up or timed out)";
  const std::string refused = "cannot connect to 127.0.0.1:4000 (Connection refused)";
  const std::string rpc_hint =
      "hint: 127.0.0.1:4000 took the connection but did not answer as a WebSocket; if it is the "
      "backend's RPC port (the one `login --port` takes), give the bridge port with BRIDGE_PORT "
      "or --port.\n";
  const std::string default_hint =
      "hint: 4000 is the default bridge port for 127.0.0.1, used because neither --port nor "
      "BRIDGE_PORT was given (`login --port` sets the RPC port only); give the backend's bridge "
      "port with BRIDGE_PORT or --port.\n";
  struct row {
    std::string reason;
    const char* port_option;
    const char* port_env;
    std::string hint;  // "" for none
  } rows[] = {
      {no_upgrade, nullptr, nullptr, rpc_hint},
      {no_upgrade, nullptr, "4000", rpc_hint},
      {refused, nullptr, nullptr, default_hint},
      // A port that was asked for is not the default's fault.
      {refused, nullptr, "4000", ""},
      {refused, "4000", nullptr, ""},
      {"WS upgrade rejected: HTTP/1.1 404 Not Found", nullptr, nullptr, ""},
  };
  int device = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.reason + (r.port_option ? " --port" : "") + (r.port_env ? " BRIDGE_PORT" : ""));
    world_ = fake_world{};
    // A device of its own each time: the lock of the one before is held.
    store_device("dev-hint-" + std::to_string(++device), key_a, "127.0.0.1");
    world_.script = {failed(r.reason), failed(r.reason)};
    scoped_env port_env("BRIDGE_PORT", r.port_env ? std::optional<std::string>(r.port_env)
                                                  : std::nullopt);
    EXPECT_EQ(run(nullptr, r.port_option), 1);
    const std::string failed_line = "Connection failed: " + r.reason + ".\n";
    const std::string expected = failed_line + r.hint + "Reconnecting in 1s (attempt 1/20)...\n" +
                                 "Reconnecting in 2s (attempt 2/20)...\n";
    EXPECT_NE(err_.find(expected), std::string::npos) << err_;
    if (!r.hint.empty()) {
      EXPECT_EQ(err_.find(r.hint), err_.rfind(r.hint)) << "printed twice";
    }
  }
  // Once an attempt has authenticated the endpoint is known to be right: a
  // backend that then hangs up on upgrades gets no hint.
  world_ = fake_world{};
  store_device("dev-hint-after", key_a, "127.0.0.1");
  world_.script = {outcome{true, 0, "dropped"}, failed(no_upgrade), failed(refused)};
  EXPECT_EQ(run(), 1);
  EXPECT_NE(err_.find("Connection failed: " + no_upgrade + ".\n"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("hint:"), std::string::npos) << err_;
}

TEST_F(RunBridge, AuthenticationRaisesTheLimitRestartsTheCountAndAllowsAnotherReenrolment) {
  store_device("dev-first", key_a, "127.0.0.1");
  const std::string dropped = "peer closed connection (server died or network dropped)";
  world_.script = {
      failed("X"),  failed("X"),        {true, 0, dropped}, failed("X"),
      closed(4401), {true, 0, dropped}, closed(4401),       closed(4401, "again", true)};
  EXPECT_EQ(run(), login_needs_person_status);  // refused again after re-enrolling
  EXPECT_EQ(
      err_,
      connecting +
          "Connection failed: X.\n"
          "Reconnecting in 1s (attempt 1/20)...\n"
          "Reconnecting in 2s (attempt 2/20)...\n"
          "Connection failed: " +
          dropped +
          ".\n"
          "Reconnecting in 1s (attempt 1/60)...\n"
          "Connection failed: X.\n"
          "Reconnecting in 2s (attempt 2/60)...\n"
          "Disconnected by server (code=4401): (no reason).\n"
          "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
          "Connection failed: " +
          dropped +
          ".\n"
          "Reconnecting in 1s (attempt 1/60)...\n"
          "Disconnected by server (code=4401): (no reason).\n"
          "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
          "Disconnected by server (code=4401): again.\n"
          "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or secret "
          "rotated).\n");
  EXPECT_EQ(world_.reenrols, 2);
  EXPECT_EQ(world_.devices.back(), "dev-new2");
}

TEST_F(RunBridge, FailedReenrolmentEndsWithTheRerunMessage) {
  store_device("dev-first", key_a, "127.0.0.1");
  world_.script = {closed(4401, "who are you")};
  world_.reenrol_status = 1;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(
      err_,
      connecting +
          "Disconnected by server (code=4401): who are you.\n"
          "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
          "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or secret "
          "rotated).\n");
  EXPECT_EQ(world_.devices.size(), 1u);
}

TEST_F(RunBridge, FirstRunLogsInThenConnects) {
  world_.script = {closed(4401), closed(4401)};
  EXPECT_EQ(run("127.0.0.1"), login_needs_person_status);  // refused again after re-enrolling
  EXPECT_TRUE(
      err_.starts_with("No device credentials found. Starting login...\n\n"
                       "Connecting to 127.0.0.1:4000 (device: dev-new1\xE2\x80\xA6, "
                       "bridge v1.4.6) ...\n"))
      << err_;
  ASSERT_FALSE(world_.devices.empty());
  EXPECT_EQ(world_.devices[0], "dev-new1");
}

// A CLOSE frame is plain WebSocket: before the handshake has proven the
// backend's key, anyone on the path can send one. A 4401 then is an ordinary
// failed attempt, never a re-enrolment, and its reason reaches the terminal
// without its control bytes.
TEST_F(RunBridge, A4401BeforeTheHandshakeIsAnOrdinaryFailure) {
  store_device("dev-first", key_a, "127.0.0.1");
  world_.script = {closed_early(4401, "\x1b]0;pwned\x07\x1b[2Jgo"), closed_early(4401),
                   failed("A\x1b[31m"), closed(4401, "real")};
  world_.reenrol_status = 1;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(
      err_,
      connecting +
          "Disconnected by server (code=4401): ?]0;pwned??[2Jgo.\n"
          "Reconnecting in 1s (attempt 1/20)...\n"
          "Disconnected by server (code=4401): (no reason).\n"
          "Reconnecting in 2s (attempt 2/20)...\n"
          "Connection failed: A?[31m.\n"
          "Reconnecting in 2s (attempt 3/20)...\n"
          "Disconnected by server (code=4401): real.\n"
          "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
          "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or secret "
          "rotated).\n");
  EXPECT_EQ(world_.reenrols, 1);
  EXPECT_EQ(world_.devices.size(), 4u);
}

// The same reason is printed once per run of failures; an attempt that
// authenticated ends the run, so an outage later is named again.
TEST_F(RunBridge, ARepeatedReasonIsNamedAgainAfterAnAuthenticatedAttempt) {
  store_device("dev-first", key_a, "127.0.0.1");
  const std::string down = "cannot connect to 127.0.0.1:4000: Connection refused";
  world_.script = {failed(down),   failed(down), {true, 0, down}, failed(down),
                   {true, 0, "D"}, failed(down), closed(4401),    closed(4401)};
  EXPECT_EQ(run(), login_needs_person_status);  // refused again after re-enrolling
  EXPECT_EQ(
      err_,
      connecting + "Connection failed: " + down +
          ".\n"
          // Before the first authentication the default port gets its hint line.
          "hint: 4000 is the default bridge port for 127.0.0.1, used because neither "
          "--port nor BRIDGE_PORT was given (`login --port` sets the RPC port only); "
          "give the backend's bridge port with BRIDGE_PORT or --port.\n"
          "Reconnecting in 1s (attempt 1/20)...\n"
          "Reconnecting in 2s (attempt 2/20)...\n"
          "Connection failed: " +
          down +
          ".\n"
          "Reconnecting in 1s (attempt 1/60)...\n"
          "Reconnecting in 2s (attempt 2/60)...\n"
          "Connection failed: D.\n"
          "Reconnecting in 1s (attempt 1/60)...\n"
          "Connection failed: " +
          down +
          ".\n"
          "Reconnecting in 2s (attempt 2/60)...\n"
          "Disconnected by server (code=4401): (no reason).\n"
          "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
          "Disconnected by server (code=4401): (no reason).\n"
          "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or secret "
          "rotated).\n");
}

// Names from the credentials file reach the terminal without control bytes.
TEST_F(RunBridge, StoredTextsAreShownWithoutControlBytes) {
  store_device("dev\x1b[2J", key_a, "127.0.0.1\x07");
  world_.script = {closed(4401), closed(4401)};
  EXPECT_EQ(run(), login_needs_person_status);  // refused again after re-enrolling
  EXPECT_TRUE(
      err_.starts_with("Connecting to 127.0.0.1?:80 (device: dev?[2J\xE2\x80\xA6, "
                       "bridge v1.4.6) ...\n"))
      << err_;
  // The connection itself gets the stored values as they are.
  ASSERT_FALSE(world_.hosts.empty());
  EXPECT_EQ(world_.hosts[0], "127.0.0.1\x07");
}

struct refusal_case {
  const char* name;
  std::string stored_key;  // empty: no profile stored
  int login_status;
  bool login_saves;
  int status;
  std::string err;
};

class RunBridgeRefusals : public RunBridge, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(RunBridgeRefusals, StopBeforeConnecting) {
  const refusal_case& c = GetParam();
  if (c.stored_key != "-") store_device("dev-first", c.stored_key, "127.0.0.1");
  world_.login_status = c.login_status;
  world_.login_saves = c.login_saves;
  EXPECT_EQ(run(), c.status);
  EXPECT_EQ(err_, c.err);
  EXPECT_TRUE(world_.devices.empty());
}

const std::string no_creds = "No device credentials found. Starting login...\n\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RunBridgeRefusals,
    ::testing::Values(
        refusal_case{"LoginFails", "-", 7, true, 7, no_creds},
        refusal_case{"LoginSavesNothing", "-", 0, false, 1,
                     no_creds + "error: login completed but no credentials saved.\n"},
        refusal_case{"NoKey", "", 0, true, 1,
                     "error: credentials are missing the backend pubkey.\nRun `quillmote-bridge "
                     "logout && quillmote-bridge login` to refresh.\n"},
        refusal_case{"CorruptKey", std::string(63, 'a') + "g", 0, true, 1,
                     "error: stored backend pubkey is corrupt (run `quillmote-bridge logout` "
                     "then `quillmote-bridge login`).\n"}),
    test_support::row_name());

// What only a person can mend ends the run at once with the status the
// service unit does not restart on, and nothing is started that needs them.
TEST_F(RunBridge, NoCredentialsAndNoTerminalStopsForAPerson) {
  world_.person = false;
  ASSERT_EQ(select_profile("work"), 0);
  EXPECT_EQ(run(), login_needs_person_status);
  ASSERT_EQ(select_profile("default"), 0);
  EXPECT_EQ(world_.logins, 0);
  EXPECT_TRUE(world_.devices.empty());
  EXPECT_EQ(err_,
            "error: no device credentials found (profile 'work'), and no terminal to log in "
            "from.\n  Run `quillmote-bridge login --profile work` in a terminal as this user, "
            "then start the bridge again.\n");
}

TEST_F(RunBridge, RefusedCredentialsAndNoTerminalStopForAPerson) {
  world_.person = false;
  store_device("dev-first", key_a, "127.0.0.1");
  world_.script = {closed(4401, "removed")};
  EXPECT_EQ(run(), login_needs_person_status);
  EXPECT_EQ(world_.reenrols, 0);
  EXPECT_EQ(err_, connecting +
                      "Disconnected by server (code=4401): removed.\n"
                      "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"
                      "error: re-enrolling this device needs a person at a terminal to approve "
                      "it.\n"
                      "Run `quillmote-bridge logout` then `quillmote-bridge login` (device "
                      "removed or secret rotated).\n");
}

TEST_F(RunBridge, ABackendThatKeepsFailingToProveThePinnedKeyStopsTheRun) {
  store_device("dev-first", key_a, "127.0.0.1");
  outcome refused = failed("noise handshake failed (server identity changed since login)");
  refused.key_refused = true;
  // One garbled answer is retried; only a run of three stops the bridge.
  world_.script = {refused, failed("A"), refused, refused, refused};
  EXPECT_EQ(run(), login_needs_person_status);
  EXPECT_EQ(world_.devices.size(), 5u);
  EXPECT_EQ(world_.sleeps, (std::vector<int>{1, 2, 2, 2}));
  const std::string refusal =
      "Connection failed: noise handshake failed (server identity changed since login).\n";
  EXPECT_EQ(err_, connecting + refusal + "Reconnecting in 1s (attempt 1/20)...\n" +
                      "Connection failed: A.\nReconnecting in 2s (attempt 2/20)...\n" + refusal +
                      "Reconnecting in 2s (attempt 3/20)...\n"
                      "Reconnecting in 2s (attempt 4/20)...\n"
                      "error: the backend at 127.0.0.1:4000 does not hold the key this device "
                      "was enrolled with (3 handshakes in a row).\n  If the backend was replaced "
                      "on purpose, run `quillmote-bridge logout` then `quillmote-bridge "
                      "login`.\n");
}

struct host_case {
  const char* name;
  const char* option;
  const char* stored;
  std::optional<std::string> env;
  std::string host;
  uint16_t port;
};

class RunBridgeHost : public RunBridge, public ::testing::WithParamInterface<host_case> {};

TEST_P(RunBridgeHost, OptionThenStoredThenEnvironmentThenDefault) {
  const host_case& c = GetParam();
  scoped_env env("NOISE_BACKEND_HOST", c.env);
  store_device("dev-first", key_a, c.stored);
  world_.script = {closed(4401), closed(4401)};
  // Refused again after the re-enrolment: only a person can go on.
  EXPECT_EQ(run(c.option), login_needs_person_status);
  ASSERT_FALSE(world_.hosts.empty());
  EXPECT_EQ(world_.hosts[0], c.host);
  EXPECT_EQ(world_.ports[0], c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunBridgeHost,
    ::testing::Values(host_case{"OptionFirst", "localhost", "10.0.0.5", "envhost", "localhost",
                                4000},
                      host_case{"EmptyOptionCounts", "", "10.0.0.5", "envhost", "", 80},
                      host_case{"StoredHostNext", nullptr, "10.0.0.5", "envhost", "10.0.0.5", 80},
                      host_case{"EnvironmentNext", nullptr, "", "::1", "::1", 4000},
                      host_case{"EmptyEnvironmentCounts", nullptr, "", "", "", 80},
                      host_case{"DefaultHost", nullptr, "", std::nullopt, "api.quillmote.dev", 80}),
    test_support::row_name());

TEST_F(RunBridge, SecondRunForTheSameDeviceIsRefusedByTheLock) {
  store_device("dev-first", key_a, "127.0.0.1");
  // This process holds the lock through an open file of its own.
  ASSERT_EQ(acquire_device_lock("dev-first"), 0);
  std::string comm = test_support::read_file("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err_,
            "error: another quillmote-bridge is already running for device dev-firs\xE2\x80\xA6 "
            "on this machine.\n       Stop it first (`pgrep -af quillmote-bridge`) or remove the "
            "duplicate from pm2/systemd.\n       The device's lock is held by process " +
                std::to_string(getpid()) + " (" + comm + ").\n");
}

}  // namespace

namespace {

// ---- Many devices and one backend restart.

// 10,000 devices lose the backend at the same moment (a restart taking
// `down_ms`) and each follows the reconnect schedule: after each failure it
// waits reconnect_delay_seconds for its count so far, plus the jitter drawn
// from `draw` (or none), and tries again; an attempt while the backend is
// down fails at once, the first one after succeeds. Returns the most
// attempts that fall into any 100 ms.
template <typename Draw>
int peak_attempts_per_100ms(int devices, int64_t down_ms, bool jitter, Draw draw) {
  std::vector<int> buckets;
  for (int d = 0; d < devices; ++d) {
    int64_t now = 0;
    for (int failures = 0;; ++failures) {
      now += int64_t{reconnect_delay_seconds(failures)} * 1000 +
             (jitter ? reconnect_jitter_ms(draw()) : 0);
      size_t bucket = static_cast<size_t>(now / 100);
      if (buckets.size() <= bucket) buckets.resize(bucket + 1);
      ++buckets[bucket];
      if (now >= down_ms) break;
    }
  }
  int peak = 0;
  for (int n : buckets) peak = std::max(peak, n);
  return peak;
}

TEST(ReconnectSchedule, JitterSpreadsTenThousandDevicesAfterARestart) {
  std::mt19937 gen(12345);
  auto draw = [&] { return static_cast<uint32_t>(gen()); };
  for (int64_t down_ms : {500, 4000, 20000}) {
    const int before = peak_attempts_per_100ms(10000, down_ms, false, draw);
    const int after = peak_attempts_per_100ms(10000, down_ms, true, draw);
    std::cerr << "backend down " << down_ms << " ms: peak connects per 100 ms " << before
              << " without jitter, " << after << " with it (" << before / after << "x fewer)\n";
    // In step, every device's attempt lands in the same 100 ms; spread over
    // a second (and more with each wait), about a tenth of them at most.
    EXPECT_EQ(before, 10000);
    EXPECT_LT(after, 1300);
  }
}

TEST(ReconnectSchedule, JitterIsAWholeSecondAtMost) {
  std::vector<int> seen(reconnect_jitter_max_ms + 1, 0);
  for (uint32_t v : {0u, 1u, 1000u, 1001u, 2002u, 0xFFFFFFFFu}) {
    int j = reconnect_jitter_ms(v);
    EXPECT_GE(j, 0);
    EXPECT_LE(j, reconnect_jitter_max_ms);
  }
  EXPECT_EQ(reconnect_jitter_ms(1001), 0);
  EXPECT_EQ(reconnect_jitter_ms(1000), 1000);
  // The real wait draws its extra from the system's source: three waits of
  // "0 s" are each under the bound, and not all of them nothing.
  supervisor_hooks real = supervisor_default_hooks();
  int64_t longest = 0, total = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    real.sleep_seconds(0);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    longest = std::max(longest, ms);
    total += ms;
  }
  EXPECT_LE(longest, reconnect_jitter_max_ms + 200);
  EXPECT_GT(total, 10);
}

}  // namespace
