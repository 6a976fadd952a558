// The account commands as a user runs them, against the dev backend: login by
// device code and by enrolment token, enroll, logout and whoami.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/login.h"
#include "support/bridge_control.h"
#include "support/dev_backend.h"
#include "support/param_name.h"
#include "support/test_support.h"

namespace {

using test_support::dev_backend;
using test_support::run_options;
using test_support::run_result;

// A login that succeeds goes on into the bridge, which runs until stopped:
// the tests point it at the dev backend's bridge port and end it after a while.
constexpr int bridge_killed_status = 128 + 9;

// One HTTP/1.0 exchange with 127.0.0.1:port, a body sent as a form; the
// whole reply, or "" on failure.
std::string http(const std::string& port, const std::string& method, const std::string& path,
                 const std::string& body = "") {
  return test_support::http_exchange(port, method, path, body, "application/x-www-form-urlencoded");
}

// The text after `key` up to the next double quote, within [from, to) of text.
std::string quoted_after(const std::string& text, const std::string& key, size_t from = 0,
                         size_t to = std::string::npos) {
  size_t at = text.find(key, from);
  if (at == std::string::npos || at >= to) return "";
  at += key.size();
  size_t end = text.find('"', at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

// What the backend issued to the device named `name` (as JSON text), read
// from its devices.json; empty members when there is no such device.
struct issued_device {
  std::string id, secret, api_token;
};
issued_device device_named(const std::string& state_dir, const std::string& name) {
  std::string devices = test_support::read_file(state_dir + "/devices.json");
  issued_device d;
  size_t at = devices.find("\"name\": \"" + name + "\"");
  if (at == std::string::npos) return d;
  size_t begin = devices.rfind('{', at);
  size_t end = devices.find('}', at);
  d.id = quoted_after(devices, "\"id\": \"", begin, end);
  d.secret = quoted_after(devices, "\"secret\": \"", begin, end);
  d.api_token = quoted_after(devices, "\"apiToken\": \"", begin, end);
  return d;
}

// A port on 127.0.0.1 that accepts connections and never says a word.
struct silent_port {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string port;
  silent_port() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = std::to_string(ntohs(addr.sin_port));
  }
  ~silent_port() { close(fd); }
};

// A port nobody listens on: bound once by us, then released.
std::string dead_port() {
  silent_port p;
  return p.port;
}

// The program in a scratch HOME, with a fake xdg-open first on PATH that
// records the address it was given instead of starting a browser.
class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.file("bin"));
    test_support::write_file(home_.file("bin/xdg-open"),
                             "#!/bin/sh\necho \"$*\" >> '" + opened_file() +
                                 "'\n"
                                 // Its input, and whether it leads a session of its own.
                                 "echo \"$(readlink /proc/$$/fd/0) $(awk '{print ($6 == $1)}' "
                                 "/proc/$$/stat)\" >> '" +
                                 opened_file() + ".how'\n");
    chmod(home_.file("bin/xdg-open").c_str(), 0700);
  }

  run_result qb(std::vector<std::string> args, const std::string& home_name = "a",
                std::map<std::string, std::string> env = {}, int timeout_ms = 30000) {
    args.insert(args.begin(), test_support::program_path());
    run_options opts;
    opts.env = std::move(env);
    // Output goes to pipes here, which get no colours unless forced; the
    // texts below are compared with their colours.
    if (!opts.env.count("FORCE_COLOR")) opts.env["FORCE_COLOR"] = "1";
    opts.env["HOME"] = home_.file(home_name);
    opts.env["XDG_CONFIG_HOME"] = home_.file(home_name + "/.config");
    opts.env["PATH"] = home_.file("bin") + ":" + std::getenv("PATH");
    // (NO_COLOR too: the texts below are compared with their colours)
    opts.unset = {"NOISE_BACKEND_HOST", "NOISE_BACKEND_PORT", "QUILLMOTE_TEST_RPC_TIMEOUT_MS",
                  "NO_COLOR",           "CLICOLOR_FORCE",     "BRIDGE_NO_BROWSER"};
    opts.timeout_ms = timeout_ms;
    return test_support::run(args, opts);
  }

  std::string creds_path(const std::string& home_name = "a") {
    return home_.file(home_name + "/.config/quillmote/credentials.json");
  }
  void write_creds(const std::string& text, const std::string& home_name = "a") {
    std::filesystem::create_directories(home_.file(home_name + "/.config/quillmote"));
    test_support::write_file(creds_path(home_name), text);
  }
  // A profile of the seeded device, pinned to `key` at 127.0.0.1.
  void write_seeded_creds(const std::string& key) {
    write_creds(
        "{\n  \"deviceId\": \"dev-seed\",\n  \"deviceSecret\": \"seed-secret\",\n"
        "  \"backendHost\": \"127.0.0.1\",\n  \"backendPubkey\": \"" +
        key + "\"\n}\n");
  }
  std::string opened_file() { return home_.file("opened"); }

  test_support::temp_dir home_;
};

// Writes a known device into a backend state directory before it starts.
void seed_device(const std::string& state_dir) {
  test_support::write_file(state_dir + "/devices.json",
                           R"({"devices":{"dev-seed":{"id":"dev-seed","secret":"seed-secret",)"
                           R"("name":"seed","userId":"user-dev"}}})");
}

std::string handshake_failed(const std::string& address) {
  return "error: connected to " + address +
         " but Noise handshake failed.\n  - Server identity changed since login \xE2\x80\x94 log "
         "in again.\n  - Or the port isn't a Noise endpoint.\n";
}

std::string login_handshake_failed(const std::string& address) {
  return "error: connected to " + address +
         " but Noise handshake failed.\n  - Remote isn't a Noise endpoint, or the port is "
         "wrong:\n    --port must be the Noise-TCP RPC port (14100 dev, 4100 prod),\n    NOT "
         "the HTTP/WS bridge port (4000 dev, 80/443 prod).\n";
}

TEST_F(Account, DeviceCodeLoginIsApprovedThroughTheApprovalPage) {
  dev_backend backend;
  std::atomic<bool> approved{false};
  std::string page;
  std::thread approver([&] {
    // Wait for the browser to be "opened" and one poll to be answered pending.
    for (int i = 0; i < 1500; ++i) {
      std::string url = test_support::read_file(opened_file());
      if (!url.empty() && http(backend.http_port(), "GET", "/requests").find("cli.login.poll") !=
                              std::string::npos) {
        std::string line = url.substr(0, url.find('\n'));
        size_t at = line.find("/approve?code=");
        if (at == std::string::npos) return;
        std::string code = line.substr(at + 14);
        page = http(backend.http_port(), "GET", "/approve?code=" + code);
        approved =
            http(backend.http_port(), "POST", "/approve", "code=" + code).find("Device approved") !=
            std::string::npos;
        return;
      }
      usleep(10000);
    }
  });
  // Two polls 3 s apart, then a few seconds of the bridge that follows.
  run_result r = qb(
      {"login", "--host", "127.0.0.1", "--port", backend.rpc_port(), "--device-name", "my \"box"},
      "a", {{"BRIDGE_PORT", backend.bridge_port()}}, 10000);
  approver.join();
  ASSERT_TRUE(approved);
  EXPECT_NE(page.find("<button type=\"submit\">Approve</button>"), std::string::npos) << page;

  std::string url = test_support::read_file(opened_file());
  ASSERT_FALSE(url.empty());
  url.pop_back();  // the recorder's line feed
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + backend.http_port() + "/approve?code=", 0), 0u);
  EXPECT_EQ(r.status, bridge_killed_status);
  EXPECT_EQ(r.out, "");
  // The code stands on its own line, as the approval page shows it.
  std::string code = url.substr(url.find("code=") + 5);
  std::string login_part =
      "\n\x1b[1m\xF0\x9F\x94\x91 Open this URL to authorize:\x1b[0m\n\x1b[36m" + url +
      "\x1b[0m\nCode: \x1b[1m" + code +
      "\x1b[0m\n\nWaiting for approval (expires in 10min)...\n\x1b[32m\xE2\x9C\x85 "
      "Login successful! Credentials saved to " +
      creds_path() + " (profile 'default')\x1b[0m\n";
  EXPECT_EQ(r.err.substr(0, login_part.size()), login_part);
  EXPECT_EQ(r.err.find("Connecting to 127.0.0.1:" + backend.bridge_port(), login_part.size()),
            login_part.size());

  issued_device d = device_named(backend.state_dir(), "my \\\"box");
  ASSERT_FALSE(d.id.empty());
  std::string saved = test_support::read_file(creds_path());
  EXPECT_EQ(saved, "{\n  \"deviceId\": \"" + d.id + "\",\n  \"deviceSecret\": \"" + d.secret +
                       "\",\n  \"deviceName\": \"my \\\"box\",\n  \"userId\": \"user-dev\",\n  "
                       "\"userEmail\": \"dev@localhost\",\n  \"userName\": \"Dev User\",\n  "
                       "\"backendHost\": \"127.0.0.1\",\n  \"backendPubkey\": \"" +
                       backend.public_key() + "\",\n  \"backendPort\": \"" + backend.rpc_port() +
                       "\"\n}\n");

  // The name went out escaped (the backend decoded it intact), with the identity.
  std::string log = http(backend.http_port(), "GET", "/requests");
  EXPECT_NE(
      log.find(
          R"("type":"cli.login.init","payload":{"clientName":"bridge","deviceName":"my \"box","identity":{)"),
      std::string::npos)
      << log;
}

TEST_F(Account, ACodeThatExpiresEndsTheLogin) {
  dev_backend backend({"--code-ttl", "1"});
  run_result r = qb({"login", "--host", "127.0.0.1", "--port", backend.rpc_port()});
  EXPECT_EQ(r.status, 1);
  // The backend's own lifetime is shown, and the end says what to run.
  EXPECT_NE(r.err.find("Waiting for approval (expires in 1s)...\n\x1b[31mLogin expired.\x1b[0m\n"
                       "Run `quillmote-bridge login` for a new code.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Connecting to"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(creds_path()));
}

TEST_F(Account, MintedTokenEnrolsAnotherHomeOnce) {
  test_support::temp_dir state;
  seed_device(state.path());
  dev_backend backend({}, state.path());
  write_seeded_creds(backend.public_key());

  run_result mint = qb({"enroll", "--ttl", "60", "--port", backend.rpc_port()});
  ASSERT_EQ(mint.status, 0) << mint.err;
  ASSERT_EQ(mint.out.size(), 53u) << mint.out;  // "qbe_", 48 hex digits, line feed
  ASSERT_EQ(mint.out.substr(0, 4), "qbe_");
  std::string token = mint.out.substr(0, 52);
  EXPECT_EQ(mint.err,
            "\x1b[1m\xF0\x9F\x94\x91 Enrollment token (expires in 60 s):\x1b[0m\n\n\x1b[2mRun on "
            "the new host:\x1b[0m\n  quillmote-bridge login --token " +
                token + " --host 127.0.0.1 --port " + backend.rpc_port() + "\n");
  EXPECT_NE(http(backend.http_port(), "GET", "/requests").find(R"("ttlSec":60)"),
            std::string::npos);

  run_result enrol = qb({"login", "--token", token, "--host", "127.0.0.1", "--port",
                         backend.rpc_port(), "--device-name", "box_1"},
                        "b", {{"BRIDGE_PORT", backend.bridge_port()}}, 3000);
  issued_device d = device_named(state.path(), "box_1");
  ASSERT_FALSE(d.api_token.empty());
  EXPECT_EQ(enrol.status, bridge_killed_status);
  std::string enrolled = "\x1b[32m\xE2\x9C\x85 Enrolled as box_1 (device " + d.id +
                         "). Credentials saved to " + creds_path("b") +
                         " (profile 'default')\x1b[0m\nConnecting to";
  EXPECT_EQ(enrol.err.substr(0, enrolled.size()), enrolled);
  EXPECT_EQ(test_support::read_file(creds_path("b")),
            "{\n  \"apiToken\": \"" + d.api_token + "\",\n  \"deviceId\": \"" + d.id +
                "\",\n  \"deviceSecret\": \"" + d.secret +
                "\",\n  \"deviceName\": \"box_1\",\n  \"userId\": \"user-dev\",\n  \"userEmail\": "
                "\"dev@localhost\",\n  \"userName\": \"Dev User\",\n  \"backendHost\": "
                "\"127.0.0.1\",\n  \"backendPubkey\": \"" +
                backend.public_key() + "\",\n  \"backendPort\": \"" + backend.rpc_port() +
                "\"\n}\n");

  run_result again =
      qb({"login", "--token", token, "--host", "127.0.0.1", "--port", backend.rpc_port()}, "c");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: enrolment token already used\n");
  EXPECT_FALSE(std::filesystem::exists(creds_path("c")));
}

TEST_F(Account, EnrollRefusesABackendWhoseKeyChanged) {
  test_support::temp_dir state;
  seed_device(state.path());
  dev_backend backend({}, state.path());
  write_seeded_creds(std::string(64, '1'));
  run_result r = qb({"enroll", "--port", backend.rpc_port()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            handshake_failed("127.0.0.1:" + backend.rpc_port()) + "error: mint request failed\n");
}

TEST_F(Account, APortThatSpeaksHttpIsNotANoiseEndpoint) {
  dev_backend backend;
  std::string address = "127.0.0.1:" + backend.http_port();
  run_result login = qb({"login", "--host", "127.0.0.1", "--port", backend.http_port()});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, login_handshake_failed(address));

  write_seeded_creds(backend.public_key());
  run_result mint = qb({"enroll", "--port", backend.http_port()});
  EXPECT_EQ(mint.status, 1);
  EXPECT_EQ(mint.err, handshake_failed(address) + "error: mint request failed\n");
}

TEST_F(Account, ASilentBackendEndsInBoundedTime) {
  silent_port quiet;
  std::map<std::string, std::string> env = {{"QUILLMOTE_TEST_RPC_TIMEOUT_MS", "1000"}};
  std::string address = "127.0.0.1:" + quiet.port;
  auto start = std::chrono::steady_clock::now();
  run_result login = qb({"login", "--host", "127.0.0.1", "--port", quiet.port}, "a", env);
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, login_handshake_failed(address));

  write_seeded_creds(std::string(64, '1'));
  run_result mint = qb({"enroll", "--port", quiet.port}, "a", env);
  EXPECT_EQ(mint.status, 1);
  EXPECT_EQ(mint.err, handshake_failed(address) + "error: mint request failed\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Account, NoListenerIsReportedAsUnreachable) {
  std::string port = dead_port();
  run_result r = qb({"login", "--token", "t", "--host", "127.0.0.1", "--port", port});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot reach 127.0.0.1:" + port +
                       " (TCP connect failed).\n  - Is the server running and listening on this "
                       "host:port?\n  - Check firewall / network. Try: nc -zv 127.0.0.1 " +
                       port + "\nerror: enroll redeem request failed\n");
}

struct already_case {
  const char* name;
  std::string user_fields;
  std::string shown;
};

class AlreadyLoggedIn : public Account, public ::testing::WithParamInterface<already_case> {};

TEST_P(AlreadyLoggedIn, ReusesTheStoredCredentialsWithoutContactingTheBackend) {
  write_creds("{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\"" + GetParam().user_fields +
              "\n}\n");
  std::string before = test_support::read_file(creds_path());
  run_result r = qb({"login", "--token", "t", "--host", "127.0.0.1", "--port", dead_port()});
  // The bridge run that follows refuses these credentials: they pin no key.
  EXPECT_EQ(r.status, 1);
  std::string reused = "\x1b[33mAlready logged in as " + GetParam().shown +
                       " (device d1). Reusing existing credentials.\x1b[0m\nRun `quillmote-bridge "
                       "logout` first to switch user/device.\n";
  EXPECT_EQ(r.err.substr(0, reused.size()), reused);
  EXPECT_EQ(r.err.find("cannot reach"), std::string::npos);
  EXPECT_EQ(test_support::read_file(creds_path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlreadyLoggedIn,
    ::testing::Values(
        already_case{"ShowsEmail", ",\n  \"userEmail\": \"e@x\",\n  \"userName\": \"Ann\"", "e@x"},
        already_case{"ShowsNameWithoutEmail", ",\n  \"userName\": \"Ann\"", "Ann"},
        already_case{"UnknownUser", "", "(unknown user)"},
        // Stored texts hold what the backend sent, escapes included.
        already_case{"EscapesInTheStoredEmailShownAsMarks",
                     ",\n  \"userEmail\": \"\\u001b]0;t\\u0007e@x\\u001b[2J\"", "?]0;t?e@x?[2J"}),
    test_support::row_name());

struct colour_case {
  const char* name;
  std::optional<std::string> no_color;  // NO_COLOR, or unset
  bool coloured;
  std::string force_color = "1";              // FORCE_COLOR ("" counts as not forcing)
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE, or unset
};

class Colours : public Account, public ::testing::WithParamInterface<colour_case> {};

TEST_P(Colours, OnlyWhenForcedOrOnATerminalAndNoColorWins) {
  const colour_case& c = GetParam();
  std::map<std::string, std::string> env;
  if (c.no_color) env["NO_COLOR"] = *c.no_color;
  env["FORCE_COLOR"] = c.force_color;
  if (c.clicolor_force) env["CLICOLOR_FORCE"] = *c.clicolor_force;
  auto paint = [&](const char* sequence) { return c.coloured ? std::string(sequence) : ""; };
  write_creds(
      "{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\",\n  \"userEmail\": \"e@x\"\n}\n");

  run_result login =
      qb({"login", "--token", "t", "--host", "127.0.0.1", "--port", dead_port()}, "a", env);
  std::string reused = paint("\x1b[33m") +
                       "Already logged in as e@x (device d1). Reusing existing credentials." +
                       paint("\x1b[0m") +
                       "\nRun `quillmote-bridge logout` first to switch "
                       "user/device.\n";
  EXPECT_EQ(login.err.substr(0, reused.size()), reused);
  if (!c.coloured) {
    EXPECT_EQ(login.err.find('\x1b'), std::string::npos) << login.err;
  }

  run_result logout = qb({"logout"}, "a", env);
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.err, paint("\x1b[32m") + "\xE2\x9C\x85 Logged out. (" + creds_path() + ")" +
                            paint("\x1b[0m") + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Colours,
    ::testing::Values(colour_case{"Unset", std::nullopt, true, "1", std::nullopt},
                      colour_case{"Empty", "", true, "1", std::nullopt},
                      colour_case{"One", "1", false, "1", std::nullopt},
                      colour_case{"Zero", "0", false, "1", std::nullopt},
                      // A pipe (a journal, a file) gets plain text.
                      colour_case{"PipeNotForced", std::nullopt, false, "", std::nullopt},
                      colour_case{"ForceZero", std::nullopt, false, "0", std::nullopt},
                      colour_case{"ClicolorForce", std::nullopt, true, "", "1"},
                      colour_case{"NoColorBeatsClicolorForce", "1", false, "", "1"}),
    test_support::row_name());

TEST_F(Account, AnotherProfileWithoutCredentialsProceedsToLogIn) {
  write_creds("{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\"\n}\n");
  std::string port = dead_port();
  run_result r =
      qb({"login", "--profile", "work", "--token", "t", "--host", "127.0.0.1", "--port", port});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: cannot reach 127.0.0.1:" + port), std::string::npos) << r.err;
}

struct name_case {
  const char* what;
  std::string name;
  std::string message;
};

class EnrolName : public Account, public ::testing::WithParamInterface<name_case> {};

TEST_P(EnrolName, IsCheckedBeforeAnyRequest) {
  run_result r = qb({"login", "--token", "t", "--host", "127.0.0.1", "--port", dead_port(),
                     "--device-name", GetParam().name});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().message);
}

const std::string must_start =
    "error: device name must start with a letter or number and be <=64 chars\n";
INSTANTIATE_TEST_SUITE_P(
    Table, EnrolName,
    ::testing::Values(
        name_case{"Dash", "my-box",
                  "error: device name can only contain letters, numbers and underscores\n"},
        name_case{"LeadingUnderscore", "_box", must_start},
        name_case{"TooLong", std::string(65, 'a'), must_start}),
    [](const auto& tp) { return test_support::param_name(tp.param.what); });

struct enroll_refusal {
  const char* name;
  std::string creds;
  std::string message;
};

class EnrollRefused : public Account, public ::testing::WithParamInterface<enroll_refusal> {};

TEST_P(EnrollRefused, WithoutUsableCredentials) {
  if (!GetParam().creds.empty()) write_creds(GetParam().creds);
  run_result r = qb({"enroll", "--host", "127.0.0.1", "--port", dead_port()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnrollRefused,
    ::testing::Values(
        enroll_refusal{"NoCredentials", "",
                       "error: no device credentials found. Run `quillmote-bridge login` "
                       "first.\n"},
        enroll_refusal{"NoBackendKey",
                       "{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\"\n}\n",
                       "error: credentials are missing backend pubkey. Run `quillmote-bridge "
                       "logout && quillmote-bridge login` to refresh.\n"},
        enroll_refusal{"CorruptBackendKey",
                       "{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\",\n  "
                       "\"backendPubkey\": \"abc\"\n}\n",
                       "error: stored pubkey is corrupt (re-run login)\nerror: mint request "
                       "failed\n"}),
    test_support::row_name());

struct whoami_case {
  const char* name;
  std::string fields;
  std::string user_line;
  std::string device_line;
};

class Whoami : public Account, public ::testing::WithParamInterface<whoami_case> {};

TEST_P(Whoami, ShowsUserDeviceAndConfig) {
  write_creds("{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\"" + GetParam().fields +
              "\n}\n");
  run_result r = qb({"whoami"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            GetParam().user_line + GetParam().device_line + "Config: " + creds_path() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Whoami,
    ::testing::Values(
        whoami_case{"NameEmailAndDevice",
                    ",\n  \"deviceName\": \"box\",\n  \"userEmail\": \"e@x\",\n  \"userName\": "
                    "\"Ann\"",
                    "User:   Ann <e@x>\n", "Device: box (id: d1)\n"},
        whoami_case{"EmailOnly", ",\n  \"userEmail\": \"e@x\"", "User:   e@x\n",
                    "Device: (unnamed) (id: d1)\n"},
        whoami_case{"NameOnly", ",\n  \"userName\": \"Ann\"", "User:   Ann\n",
                    "Device: (unnamed) (id: d1)\n"},
        whoami_case{"NoIdentity", "",
                    "User:   (unknown \xE2\x80\x94 log in again to refresh identity)\n",
                    "Device: (unnamed) (id: d1)\n"},
        whoami_case{"EscapesShownAsMarks",
                    ",\n  \"deviceName\": \"b\\u001b[2Jox\",\n  \"userEmail\": \"e\\u0007@x\",\n  "
                    "\"userName\": \"A\\u001b]0;t\\u0007nn \\u00e9\"",
                    "User:   A?]0;t?nn \xC3\xA9 <e?@x>\n", "Device: b?[2Jox (id: d1)\n"}),
    test_support::row_name());

TEST_F(Account, WhoamiWithoutCredentialsFails) {
  write_creds("{\n  \"deviceId\": \"d1\"\n}\n");  // no secret: not logged in
  run_result r = qb({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Not logged in. Run `quillmote-bridge login` first.\n");
}

TEST_F(Account, LogoutOfTheOnlyProfileDeletesTheFile) {
  write_creds("{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\"\n}\n");
  run_result r = qb({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "\x1b[32m\xE2\x9C\x85 Logged out. (" + creds_path() + ")\x1b[0m\n");
  EXPECT_FALSE(std::filesystem::exists(creds_path()));

  run_result again = qb({"logout"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "Not logged in (profile 'default').\n");
}

TEST_F(Account, LogoutOfANamedProfileKeepsTheOthers) {
  write_creds(
      "{\n  \"deviceId\": \"d1\",\n  \"sets\": {\n    \"work\": {\n      \"deviceId\": "
      "\"d2\"\n    },\n    \"home\": {\n      \"deviceId\": \"d3\"\n    }\n  }\n}\n");
  run_result r = qb({"logout", "--profile", "work"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "\x1b[32m\xE2\x9C\x85 Logged out profile 'work'.\x1b[0m\n");
  EXPECT_EQ(test_support::read_file(creds_path()),
            "{\n  \"deviceId\": \"d1\",\n  \"sets\": {\n    \"home\": {\n      \"deviceId\": "
            "\"d3\"\n    }\n  }\n}\n");

  // The default profile gone, the named one keeps the file alive.
  EXPECT_EQ(qb({"logout"}).status, 0);
  EXPECT_EQ(test_support::read_file(creds_path()),
            "{\n  \"sets\": {\n    \"home\": {\n      \"deviceId\": \"d3\"\n    }\n  }\n}\n");
  EXPECT_EQ(qb({"logout", "--profile", "home"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(creds_path()));
}

// Answers the next RPC request of `type` with `reply` (a JSON text: an object
// or a string of raw bytes), as a broken or hostile backend would.
void script_reply(const dev_backend& backend, const std::string& type, const std::string& reply) {
  std::string answer = test_support::control(backend.control_port(), "POST", "/rpc-reply",
                                             R"({"type":")" + type + R"(","reply":)" + reply + "}");
  ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
}

struct hostile_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> replies;  // request type, reply
  std::vector<std::string> args;  // after the program; "PORT" stands for the RPC port
  bool seeded;                    // the seeded device's credentials are stored
  int status;
  std::string out;
  std::vector<std::string> err_parts;  // in this order in standard error
};

class HostileTexts : public Account, public ::testing::WithParamInterface<hostile_case> {};

// Texts from the backend reach the terminal with their control bytes as "?":
// a title change, a bell and a screen clear never reach it.
TEST_P(HostileTexts, ReachTheTerminalWithoutControlBytes) {
  const hostile_case& c = GetParam();
  test_support::temp_dir state;
  seed_device(state.path());
  dev_backend backend({}, state.path());
  if (c.seeded) write_seeded_creds(backend.public_key());
  for (const auto& [type, reply] : c.replies) script_reply(backend, type, reply);
  std::vector<std::string> args = c.args;
  for (auto& a : args)
    if (a == "PORT") a = backend.rpc_port();
  run_result r = qb(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  size_t at = 0;
  for (const std::string& part : c.err_parts) {
    size_t found = r.err.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing: " << part << "\nin: " << r.err;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\x1b]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\x1b[2J"), std::string::npos) << r.err;
}

const std::vector<std::string> device_code_login = {"login", "--host", "127.0.0.1", "--port",
                                                    "PORT"};

INSTANTIATE_TEST_SUITE_P(
    Table, HostileTexts,
    ::testing::Values(
        hostile_case{
            "InitFailureMessage",
            {{"cli.login.init", R"("{\"ok\":false,\"message\":\"\u001b]0;t\u0007\u001b[2Jno\"}")"}},
            device_code_login,
            false,
            1,
            "",
            {"error: init failed: ?]0;t??[2Jno\n"}},
        hostile_case{
            "UnexpectedInitResponse",
            {{"cli.login.init", R"("{\"ok\":true,\"code\":\"C\",\"x\":\"\u001b[2J\"}")"}},
            device_code_login,
            false,
            1,
            "",
            {"error: unexpected init response: {\"ok\":true,\"code\":\"C\",\"x\":\"?[2J\"}\n"}},
        hostile_case{
            "AuthorizationUrlAndPollFailure",
            {{"cli.login.init",
              R"("{\"ok\":true,\"code\":\"C\",\"url\":\"http://127.0.0.1/\u001b]0;t\u0007a\u009b2J\"}")"},
             {"cli.login.poll", R"("{\"ok\":false,\"message\":\"\u001b[2Jgone\"}")"}},
            device_code_login,
            false,
            1,
            "",
            {"\x1b[36mhttp://127.0.0.1/?]0;t?a?2J\x1b[0m\n",
             "\x1b[31merror: poll failed: ?[2Jgone\x1b[0m\n"}},
        hostile_case{"RedeemFailureMessage",
                     {{"cli.enroll.redeem", R"("{\"ok\":false,\"message\":\"bad\u001b[2J\"}")"}},
                     {"login", "--token", "t", "--host", "127.0.0.1", "--port", "PORT"},
                     false,
                     1,
                     "",
                     {"error: bad?[2J\n"}},
        hostile_case{"MintedTokenAndLifetime",
                     {{"cli.enroll.mint",
                       R"("{\"ok\":true,\"token\":\"tok\u001b[2J\",\"expiresIn\":\"6\u00070\"}")"}},
                     {"enroll", "--port", "PORT"},
                     true,
                     0,
                     "tok?[2J\n",
                     {"(expires in 6?0 s)", "login --token tok?[2J --host 127.0.0.1 --port "}}),
    [](const auto& p) { return std::string(p.param.name); });

// A completion without the device's secret leaves nothing a bridge could use:
// it is a failed login, and nothing is saved.
TEST_F(Account, ADeviceCodeCompletionWithoutASecretFails) {
  dev_backend backend;
  script_reply(backend, "cli.login.poll",
               R"({"ok":true,"status":"complete","device":{"id":"dev-x","name":"n"},)"
               R"("user":{"id":"u","email":"e@x","name":"N"}})");
  run_result r = qb({"login", "--host", "127.0.0.1", "--port", backend.rpc_port()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("error: approved but no device credentials in response\n")) << r.err;
  EXPECT_EQ(r.err.find("Login successful"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Connecting to"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(creds_path()));
}

// Values the backend handed out go back into requests as JSON strings, so a
// quote or a backslash in one keeps the request well formed.
TEST_F(Account, BackendValuesGoIntoRequestsEscaped) {
  test_support::temp_dir state;
  test_support::write_file(state.path() + "/devices.json",
                           R"({"devices":{"dev\"q\\b":{"id":"dev\"q\\b","secret":"s\"\\",)"
                           R"("name":"odd","userId":"user-dev"}}})");
  dev_backend backend({}, state.path());
  write_creds(R"({"deviceId": "dev\"q\\b", "deviceSecret": "s\"\\", "backendHost": "127.0.0.1",)"
              R"( "backendPubkey": ")" +
              backend.public_key() + "\"}");
  run_result mint = qb({"enroll", "--port", backend.rpc_port()});
  EXPECT_EQ(mint.status, 0) << mint.err;
  EXPECT_EQ(mint.out.substr(0, 4), "qbe_") << mint.err;

  // A device code holding both, sent back with every poll.
  script_reply(backend, "cli.login.init",
               R"({"ok":true,"code":"C\"D\\E","url":"http://127.0.0.1/approve"})");
  run_result login = qb({"login", "--host", "127.0.0.1", "--port", backend.rpc_port()}, "b");
  EXPECT_EQ(login.status, 1);
  EXPECT_TRUE(login.err.ends_with("\x1b[31merror: poll failed: unknown device code\x1b[0m\n"))
      << login.err;

  std::string log = http(backend.http_port(), "GET", "/requests");
  EXPECT_NE(
      log.find(R"("type":"cli.enroll.mint","payload":{"deviceId":"dev\"q\\b","secret":"***")"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("type":"cli.login.poll","payload":{"code":"C\"D\\E"})"), std::string::npos)
      << log;
}

// A profile that already holds a backend key keeps it: a login of it (here
// one whose device has no secret) must meet that key, and a backend with
// another one is refused before any request; only a first login learns a key.
TEST_F(Account, ALoginOfAProfileWithAStoredKeyPinsIt) {
  dev_backend backend;
  const std::string address = "127.0.0.1:" + backend.rpc_port();
  struct pin_case {
    std::string stored_key;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string login_changed =
      "error: connected to " + address +
      " but Noise handshake failed.\n  - Server identity changed since login \xE2\x80\x94 log "
      "in again.\n  - Or the port isn't a Noise endpoint.\n";
  const pin_case cases[] = {
      {std::string(64, '1'),
       {"login", "--host", "127.0.0.1", "--port", backend.rpc_port()},
       login_changed},
      {std::string(64, '1'),
       {"login", "--token", "t", "--host", "127.0.0.1", "--port", backend.rpc_port()},
       handshake_failed(address) + "error: enroll redeem request failed\n"},
      {std::string(63, '1') + "x",
       {"login", "--host", "127.0.0.1", "--port", backend.rpc_port()},
       "error: stored backend pubkey is corrupt (run `quillmote-bridge logout` first).\n"},
  };
  for (const pin_case& c : cases) {
    write_creds(
        "{\n  \"deviceId\": \"d1\",\n  \"backendHost\": \"127.0.0.1\",\n  "
        "\"backendPubkey\": \"" +
        c.stored_key + "\"\n}\n");
    const std::string before = test_support::read_file(creds_path());
    run_result r = qb(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(test_support::read_file(creds_path()), before);
  }
  EXPECT_EQ(http(backend.http_port(), "GET", "/requests").find("cli."), std::string::npos);
}

}  // namespace

namespace {

using test_support::captured_process;

// The refusal every command gives for a credentials file it cannot use.
std::string unusable(const std::string& path, const std::string& why) {
  return "error: cannot use the credentials file " + path + ": " + why +
         ".\n  Nothing was changed; fix or move that file by hand, then run the command again.\n";
}

struct unusable_case {
  const char* name;
  std::string kind;  // "text" (the file holds `text`), "link" (a link to such a file), "folder"
  std::string text;
  std::string why;
};

struct unusable_command {
  const char* name;
  std::vector<std::string> args;
};

const unusable_command unusable_commands[] = {
    {"Whoami", {"whoami"}},
    {"WhoamiProfile", {"whoami", "-P", "p1"}},
    {"Logout", {"logout"}},
    {"LogoutProfile", {"logout", "--profile", "p1"}},
    {"Bridge", {}},
    {"BridgeProfile", {"--profile", "p1"}},
    {"Login", {"login", "--host", "127.0.0.1"}},
    {"LoginToken", {"login", "--token", "t", "--host", "127.0.0.1"}},
    {"Enroll", {"enroll", "--host", "127.0.0.1"}},
    {"Profiles", {"profiles"}},
};

class UnusableCredentials : public Account, public ::testing::WithParamInterface<unusable_case> {};

// A file the store cannot read whole is never taken for "not logged in": each
// command says what is wrong with it and where it is, exits 1, sends nothing
// and leaves the file (or the link and its target) exactly as it was.
TEST_P(UnusableCredentials, EveryCommandSaysWhyAndChangesNothing) {
  const unusable_case& c = GetParam();
  dev_backend backend;
  const std::string path = creds_path();
  const std::string target = home_.file("elsewhere.json");
  std::filesystem::create_directories(home_.file("a/.config/quillmote"));
  if (c.kind == "link") {
    test_support::write_file(target, c.text);
    std::filesystem::create_symlink(target, path);
  } else if (c.kind == "folder") {
    std::filesystem::create_directories(path);
  } else {
    write_creds(c.text);
  }
  for (const unusable_command& command : unusable_commands) {
    std::vector<std::string> args = command.args;
    if (!args.empty() && (args[0] == "login" || args[0] == "enroll")) {
      args.push_back("--port");
      args.push_back(backend.rpc_port());
    }
    run_result r = qb(args, "a", {{"BRIDGE_PORT", backend.bridge_port()}}, 5000);
    EXPECT_EQ(r.status, 1) << command.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << command.name;
    EXPECT_EQ(r.err, unusable(path, c.why)) << command.name;
    if (c.kind == "link") {
      EXPECT_TRUE(std::filesystem::is_symlink(path)) << command.name;
      EXPECT_EQ(test_support::read_file(target), c.text) << command.name;
    } else if (c.kind == "text") {
      EXPECT_EQ(test_support::read_file(path), c.text) << command.name;
    }
  }
  EXPECT_EQ(http(backend.http_port(), "GET", "/requests").find("\"type\":\"cli."),
            std::string::npos);
}

const std::string two_profiles =
    "{\n  \"deviceId\": \"d1\",\n  \"deviceSecret\": \"s1\",\n  \"sets\": {\n    \"p1\": "
    "{\n      \"deviceId\": \"d2\",\n      \"deviceSecret\": \"s2\"\n    }\n  }\n}\n";

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableCredentials,
    ::testing::Values(
        unusable_case{"TruncatedJson", "text", two_profiles.substr(0, 60),
                      "not valid JSON at line 4, column 11"},
        unusable_case{"StrayWord", "text", "{\n  \"deviceId\": \"d1\",\n  oops\n}\n",
                      "not valid JSON at line 3, column 3"},
        unusable_case{"NotAnObject", "text", "[1, 2]\n", "not valid JSON at line 1, column 1"},
        unusable_case{"SetsMemberNotAnObject", "text", "{\n  \"sets\": {\n    \"p1\": 5\n  }\n}\n",
                      "a member of \"sets\" is not an object"},
        unusable_case{"SymbolicLink", "link", two_profiles,
                      "it is a symbolic link, and the credentials file must be a regular file"},
        unusable_case{"AFolder", "folder", "", "Is a directory"}),
    test_support::row_name());

// A profile name that is not stored is named, with the ones that are; the
// bridge does not start a login of a new profile over a typo.
TEST_F(Account, AProfileThatIsNotStoredIsNamedWithTheOnesThatAre) {
  write_creds(two_profiles);
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--profile", "wrok"},
       1,
       "error: no profile 'wrok' is stored (profiles: default, p1).\n  To add it, run "
       "`quillmote-bridge login --profile wrok`.\n"},
      {{"whoami", "-P", "nosuch"},
       1,
       "Not logged in as profile 'nosuch' (profiles: default, p1). Run `quillmote-bridge login "
       "--profile nosuch` first.\n"},
      {{"logout", "--profile", "nosuch"}, 0, "Not logged in (profile 'nosuch').\n"},
  };
  for (const auto& c : cases) {
    run_result r = qb(c.args, "a", {}, 5000);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(test_support::read_file(creds_path()), two_profiles);
}

TEST_F(Account, ProfilesListsEachWithItsUserDeviceAndHost) {
  write_creds(
      "{\n  \"deviceId\": \"dev-aaaaaaaaaa\",\n  \"deviceSecret\": \"s1\",\n  \"deviceName\": "
      "\"laptop\",\n  \"userEmail\": \"ann@example.com\",\n  \"backendHost\": \"127.0.0.1\",\n  "
      "\"backendPort\": \"14101\",\n  \"sets\": {\n    \"work\": {\n      \"deviceId\": "
      "\"dev-bbbbbbbbbb\",\n      \"deviceSecret\": \"s2\",\n      \"userName\": \"Bob\"\n    },\n"
      "    \"gone\": {\n      \"deviceName\": \"no device\"\n    }\n  }\n}\n");
  run_result r = qb({"profiles"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  char line[3][256];
  std::snprintf(line[0], sizeof line[0], "%-16s %-32s %-24s %s\n", "PROFILE", "USER", "DEVICE",
                "HOST");
  std::snprintf(line[1], sizeof line[1], "%-16s %-32s %-24s %s\n", "default", "ann@example.com",
                "laptop (dev-aaaa)", "127.0.0.1:14101");
  std::snprintf(line[2], sizeof line[2], "%-16s %-32s %-24s %s\n", "work", "Bob",
                "(unnamed) (dev-bbbb)", "-");
  EXPECT_EQ(r.out, std::string(line[0]) + line[1] + line[2] + "Config: " + creds_path() + "\n");

  run_result none = qb({"profiles"}, "empty");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "No profiles. Run `quillmote-bridge login` first.\n");
}

std::string fresh_token(const dev_backend& backend) {
  return test_support::member(
      test_support::control(backend.control_port(), "POST", "/enrolment-token", "{}"), "token");
}

std::string sixteen_profiles() {
  std::string text = "{\n  \"sets\": {\n";
  for (int i = 1; i <= 16; ++i)
    text += std::string(i > 1 ? ",\n" : "") + "    \"p" + std::to_string(i) +
            "\": {\n      \"deviceId\": \"d" + std::to_string(i) +
            "\",\n      \"deviceSecret\": \"s\"\n    }";
  return text + "\n  }\n}\n";
}

struct one_shot_case {
  const char* name;
  std::string setup;  // "config-is-a-file" or "sixteen-profiles"
  std::string profile;
  std::string why;  // the first error line
};

class OneShot : public Account, public ::testing::WithParamInterface<one_shot_case> {};

// A save that cannot succeed is found out before the token is redeemed or an
// approval asked for: the token still works afterwards, and no device code
// was started.
TEST_P(OneShot, NothingIsUsedUpBeforeALocalFailure) {
  const one_shot_case& c = GetParam();
  const std::string why =
      c.why == "<lock>" ? "error: cannot lock " + creds_path() + ".lock: Not a directory\n" : c.why;
  dev_backend backend;
  std::map<std::string, std::string> env = {{"BRIDGE_PORT", backend.bridge_port()}};
  std::string home = "a";
  if (c.setup == "config-is-a-file") {
    std::filesystem::create_directories(home_.file("a"));
    test_support::write_file(home_.file("a/.config"), "not a folder\n");
  } else {
    write_creds(sixteen_profiles());
  }
  std::string token = fresh_token(backend);
  ASSERT_FALSE(token.empty());
  std::vector<std::string> profile = {"--profile", c.profile};
  std::vector<std::string> with_token = {"login",  "--token",         token, "--host", "127.0.0.1",
                                         "--port", backend.rpc_port()};
  with_token.insert(with_token.end(), profile.begin(), profile.end());
  run_result r = qb(with_token, home, env, 5000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, why +
                       "error: not redeeming the token, which works only once: fix the above "
                       "first\n");
  std::vector<std::string> by_code = {"login",     "--no-browser", "--host",
                                      "127.0.0.1", "--port",       backend.rpc_port()};
  by_code.insert(by_code.end(), profile.begin(), profile.end());
  run_result code = qb(by_code, home, env, 5000);
  EXPECT_EQ(code.status, 1);
  EXPECT_EQ(code.err, why + "error: not starting the login: its credentials could not be saved\n");
  EXPECT_EQ(http(backend.http_port(), "GET", "/requests").find("\"type\":\"cli."),
            std::string::npos);

  // The same token still enrols, once the home can take it.
  run_result good = qb({"login", "--token", token, "--host", "127.0.0.1", "--port",
                        backend.rpc_port(), "--profile", c.profile},
                       "b", env, 3000);
  EXPECT_EQ(good.status, bridge_killed_status) << good.err;
  EXPECT_NE(good.err.find("Enrolled as"), std::string::npos) << good.err;
  // And the port given at login is kept: enroll finds the backend without it.
  run_result mint = qb({"enroll", "--ttl", "60"}, "b", {}, 5000);
  if (c.profile == "default") {
    EXPECT_EQ(mint.status, 0) << mint.err;
    EXPECT_EQ(mint.out.substr(0, 4), "qbe_");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OneShot,
                         ::testing::Values(one_shot_case{"ConfigFolderCannotBeMade",
                                                         "config-is-a-file", "default", "<lock>"},
                                           one_shot_case{"SeventeenthProfile", "sixteen-profiles",
                                                         "p17",
                                                         "error: too many profiles (max 16)\n"}),
                         test_support::row_name());

}  // namespace

namespace {

// The program as a person at a terminal or as a service runs it: output to
// files, standard input a pseudo-terminal or /dev/null.
run_options started_as(const test_support::temp_dir& home, bool at_terminal,
                       std::map<std::string, std::string> env = {}) {
  run_options opts;
  opts.env = std::move(env);
  opts.env["HOME"] = home.file("a");
  opts.env["XDG_CONFIG_HOME"] = home.file("a/.config");
  opts.env["PATH"] = home.file("bin") + ":" + std::getenv("PATH");
  opts.unset = {"NOISE_BACKEND_HOST", "NOISE_BACKEND_PORT", "NO_COLOR",
                "FORCE_COLOR",        "CLICOLOR_FORCE",     "BRIDGE_NO_BROWSER"};
  opts.terminal_input = at_terminal;
  return opts;
}

// Without credentials and without a terminal nobody could read a device
// code: the service says what to run and stops with the status its unit does
// not restart on, having asked the backend for nothing.
TEST_F(Account, AServiceWithoutCredentialsSaysWhatToRunAndStops) {
  dev_backend backend;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--profile", "work"}}) {
    captured_process bridge(
        [&] {
          std::vector<std::string> argv = {test_support::program_path(), "--host", "127.0.0.1"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }(),
        started_as(home_, false, {{"NOISE_BACKEND_PORT", backend.rpc_port()}}));
    EXPECT_EQ(bridge.wait_exit(5000), login_needs_person_status) << bridge.err();
    const std::string profile = args.empty() ? "default" : "work";
    const std::string flag = args.empty() ? "" : " --profile work";
    EXPECT_EQ(bridge.err(), "error: no device credentials found (profile '" + profile +
                                "'), and no terminal to log in from.\n  Run `quillmote-bridge "
                                "login" +
                                flag +
                                "` in a terminal as this user, then start the bridge again.\n");
    EXPECT_EQ(bridge.out(), "");
  }
  EXPECT_EQ(http(backend.http_port(), "GET", "/requests").find("\"type\":\"cli."),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(creds_path()));
}

// A person at a terminal still gets the first-run login; with --no-browser
// (or BRIDGE_NO_BROWSER=1) the address and the code are only printed.
TEST_F(Account, AtATerminalTheFirstRunLogsInAndNoBrowserOnlyPrints) {
  dev_backend backend;
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"--no-browser"}, {}},
      {{}, {{"BRIDGE_NO_BROWSER", "1"}}},
  };
  for (auto& c : cases) {
    c.env["NOISE_BACKEND_PORT"] = backend.rpc_port();
    std::vector<std::string> argv = {test_support::program_path(), "--host", "127.0.0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    captured_process bridge(argv, started_as(home_, true, c.env));
    EXPECT_TRUE(bridge.wait_for_err("Waiting for approval (expires in 10min)...\n", 10000))
        << bridge.err();
    std::string err = bridge.err();
    EXPECT_EQ(err.rfind("No device credentials found. Starting login...\n\n", 0), 0u) << err;
    size_t at = err.find("/approve?code=");
    ASSERT_NE(at, std::string::npos) << err;
    std::string code = err.substr(at + 14, err.find('\n', at) - at - 14);
    EXPECT_NE(err.find("\nCode: " + code + "\n"), std::string::npos) << err;
    bridge.stop();
  }
  EXPECT_FALSE(std::filesystem::exists(opened_file()));  // no browser was started

  // Without the option the opener starts, off the person's terminal: its
  // input is /dev/null and it leads a session of its own.
  captured_process bridge({test_support::program_path(), "--host", "127.0.0.1"},
                          started_as(home_, true, {{"NOISE_BACKEND_PORT", backend.rpc_port()}}));
  EXPECT_TRUE(bridge.wait_for_err("Waiting for approval", 10000)) << bridge.err();
  for (int i = 0; i < 200 && test_support::read_file(opened_file() + ".how").empty(); ++i)
    usleep(10000);
  bridge.stop();
  EXPECT_EQ(test_support::read_file(opened_file() + ".how"), "/dev/null 1\n");
}

// The backend going away while the login waits for approval: the login
// reconnects at its own pace, says once why it cannot, and goes on when the
// backend is back; one that stays away ends the login when the code expires.
TEST_F(Account, ALoginOutlivesABackendRestartAndEndsWithTheReasonWhenItStaysAway) {
  test_support::temp_dir state;
  auto backend =
      std::make_unique<dev_backend>(std::vector<std::string>{"--code-ttl", "20"}, state.path());
  const std::string rpc = backend->rpc_port();
  const std::string http_port = backend->http_port();
  captured_process login(
      {test_support::program_path(), "login", "--no-browser", "--host", "127.0.0.1", "--port", rpc},
      started_as(home_, false));
  ASSERT_TRUE(login.wait_for_err("Waiting for approval (expires in 20s)...\n", 10000))
      << login.err();
  backend.reset();
  const std::string lost = "Reconnecting...\nreconnect failed: cannot reach 127.0.0.1:" + rpc +
                           " (TCP connect failed); retrying until the code expires...\n";
  ASSERT_TRUE(login.wait_for_err(lost, 10000)) << login.err();
  // Back on the same ports; device codes live in its memory only, so the
  // restarted one no longer knows this code and says so.
  backend = std::make_unique<dev_backend>(
      std::vector<std::string>{"--rpc-port", rpc, "--http-port", http_port}, state.path());
  EXPECT_EQ(login.wait_exit(15000), 1) << login.err();
  EXPECT_TRUE(
      login.err().ends_with(lost + "Reconnected.\nerror: poll failed: unknown device code\n"))
      << login.err();

  // A backend that stays away: the login ends when the code does.
  auto brief = std::make_unique<dev_backend>(std::vector<std::string>{"--code-ttl", "4"});
  const std::string brief_rpc = brief->rpc_port();
  captured_process second({test_support::program_path(), "login", "--no-browser", "--host",
                           "127.0.0.1", "--port", brief_rpc},
                          started_as(home_, false));
  ASSERT_TRUE(second.wait_for_err("Waiting for approval (expires in 4s)...\n", 10000))
      << second.err();
  brief.reset();
  EXPECT_EQ(second.wait_exit(15000), 1) << second.err();
  EXPECT_TRUE(
      second.err().ends_with("error: reconnect failed: cannot reach 127.0.0.1:" + brief_rpc +
                             " (TCP connect failed); the code has expired.\nRun "
                             "`quillmote-bridge login` for a new code.\n"))
      << second.err();
  EXPECT_FALSE(std::filesystem::exists(creds_path()));
}

// The dev backend's own help: what its options are, on standard output.
TEST(DevBackend, HelpPrintsItsOptionsAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    run_result r = test_support::run(
        {"/usr/bin/env", "node", test_support::source_path("tools/dev-backend/server.js"), flag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: node server.js ", 0), 0u) << r.out;
    for (const char* option : {"--state-dir DIR", "--rpc-port N", "--http-port N", "--auto-approve",
                               "--code-ttl SECONDS", "--bridge-port N", "--control-port N"})
      EXPECT_NE(r.out.find("\n  " + std::string(option)), std::string::npos) << option;
  }
  run_result bad =
      test_support::run({"/usr/bin/env", "node",
                         test_support::source_path("tools/dev-backend/server.js"), "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("dev-backend: unknown option --bogus\nusage: ", 0), 0u) << bad.err;
}

}  // namespace
