// The Windows program's bridge under Wine, against the dev backend's bridge
// endpoint: the auth and identity frames with the Windows identity, the wire
// trace with its masks, the session token and the credentials merge, no
// device lock, server closes and the reconnect schedule, and re-enrolment on
// a 4401 close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/windows/program_fixture.h"

namespace windows_e2e {
namespace {

using test_support::find_frame;
using test_support::frame;
using test_support::frames_of;
using test_support::json_escaped;
using test_support::run_windows_system;
using test_support::sent_messages;

// The first match of `pattern`'s group in what a system program printed.
std::string system_says(const std::vector<std::string>& args, const std::string& pattern) {
  run_result r = run_windows_system(args);
  std::smatch m;
  return std::regex_search(r.out, m, std::regex(pattern)) ? m[1].str() : "";
}

// The identity object the program should report, each fact from the system.
std::string expected_identity(const std::string& shell, const std::string& cwd) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string hostname(host);
  hostname = hostname.substr(0, hostname.find('.'));  // the DNS host name, without the domain
  std::string version = system_says({"cmd.exe", "/d", "/c", "ver"}, R"((\d+\.\d+\.\d+))");
  std::string home = system_says({"cmd.exe", "/d", "/c", "echo %USERPROFILE%"}, R"(([^\r\n]+))");
  std::string machine = system_says(
      {"reg.exe", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"},
      R"(REG_SZ\s+(\S+))");
  EXPECT_FALSE(version.empty() || home.empty() || machine.empty());
  return R"({"edge_version":"v1.4.6","os":"Windows","arch":"x86_64","hostname":")" + hostname +
         R"(","kernel":")" + version + R"(","distro":"windows","distro_version":")" + version +
         R"(","deviceType":"PC","user":")" + test_support::wine_user() + R"(","shell":")" +
         json_escaped(shell) + R"(","home":")" + json_escaped(home) + R"(","cwd":")" +
         json_escaped(cwd) + R"(","machine_id":")" + machine + R"("})";
}

// The store's layout of one profile's fields at an indent.
std::string fields(const std::vector<std::pair<std::string, std::string>>& members,
                   const std::string& indent) {
  std::string out;
  for (const auto& [key, value] : members) {
    if (!out.empty()) out += ",\n";
    out += indent + "\"" + key + "\": \"" + value + "\"";
  }
  return out;
}

// A port on 127.0.0.1 nobody listens on: bound once, then released.
std::string dead_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::string port;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = std::to_string(ntohs(addr.sin_port));
  close(fd);
  return port;
}

using WindowsBridge = WindowsProgram;

TEST_F(WindowsBridge, AuthenticatesWithTheWindowsIdentityTracesMaskedAndMergesTheToken) {
  // Another profile already stored: every save of this run keeps it.
  const std::string default_profile =
      fields({{"deviceId", "d-default"}, {"deviceSecret", "s-default"}}, "  ");
  write_saved(crlf("{\n" + default_profile + "\n}\n"));
  test_support::temp_dir work;
  const std::string shell = "C:\\tools\\my sh.exe";
  run_options opts = env();
  opts.env["BRIDGE_DEBUG_WIRE"] = "1";
  opts.env["BRIDGE_SHELL"] = shell;
  opts.cwd = work.path();
  auto bridge = enrol_and_run(opts, {"--profile", "work", "--device-name", "win_trace"});
  issued_device d = device_named("win_trace");
  ASSERT_FALSE(d.id.empty());
  auto file_with_token = [&](const std::string& api_token) {
    return crlf("{\n" + default_profile + ",\n  \"sets\": {\n    \"work\": {\n" +
                fields({{"apiToken", api_token},
                        {"deviceId", d.id},
                        {"deviceSecret", d.secret},
                        {"deviceName", "win_trace"},
                        {"userId", "user-dev"},
                        {"userEmail", "dev@localhost"},
                        {"userName", "Dev User"},
                        {"backendHost", "127.0.0.1"},
                        {"backendPubkey", backend_.public_key()},
                        {"backendPort", backend_.rpc_port()}},
                       "      ") +
                "\n    }\n  }\n}\n");
  };
  EXPECT_EQ(saved(), file_with_token(d.api_token));

  // The auth frame first, the identity at least 100 ms later (stamped on
  // arrival, so a late auth frame shortens the gap seen here).
  std::vector<frame> sent = sent_messages(backend_.control_port(), {}, 1);
  ASSERT_GE(sent.size(), 2u);
  const std::string auth =
      R"({"type":"auth","deviceId":")" + d.id + R"(","secret":")" + d.secret + R"("})";
  EXPECT_EQ(sent[0].text, auth);
  const std::string identity = expected_identity(shell, test_support::windows_path(work.path()));
  EXPECT_EQ(sent[1].text, R"({"type":"identity","data":)" + identity + "}");
  EXPECT_GE(sent[1].ms - sent[0].ms, 75.0);
  // The same facts went out bare with the enrolment.
  std::string requests =
      test_support::http_exchange(backend_.http_port(), "GET", "/requests", "", "text/plain");
  EXPECT_NE(requests.find(R"("identity":)" + identity), std::string::npos) << requests;

  // The trace shows both, the secret masked, before the authenticated line.
  std::string err = bridge->err();
  size_t at =
      err.find(crlf("\xE2\x86\x92 send (" + std::to_string(auth.size()) +
                    R"() {"type":"auth","deviceId":")" + d.id + R"(","secret":"***"})" + "\n"));
  EXPECT_NE(at, std::string::npos) << err;
  size_t identity_at = err.find(crlf("\xE2\x86\x92 send (" + std::to_string(sent[1].text.size()) +
                                     ") " + sent[1].text + "\n"));
  EXPECT_GT(identity_at, at);
  EXPECT_GT(err.find(authenticated), identity_at);
  EXPECT_EQ(err.find(d.secret), std::string::npos);

  // A session token: traced masked, announced, and merged into this profile
  // alone.
  size_t mark = err.size();
  post("/subagent-token", R"({"token":"tok-12345"})");
  ASSERT_TRUE(bridge->wait_for_err(crlf("device session token received (9 bytes)\n"),
                                   event_timeout_ms, mark))
      << bridge->err();
  EXPECT_NE(
      bridge->err().find(
          crlf("\xE2\x86\x90 recv (45) {\"type\":\"subagent_token\",\"token\":\"***\"}\n"), mark),
      std::string::npos)
      << bridge->err();
  const std::string merged = file_with_token("tok-12345");
  for (int i = 0; i < 250 && saved() != merged; ++i) usleep(20000);
  EXPECT_EQ(saved(), merged);

  // An empty message brings a second auth frame and no second identity.
  post("/send", R"({"message":""})");
  for (int i = 0; i < 250 && sent_messages(backend_.control_port(), {}, 1).size() < 3; ++i)
    usleep(20000);
  usleep(300000);  // room for a wrong second identity to show up
  sent = sent_messages(backend_.control_port(), {}, 1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].text, auth);

  // No device lock on Windows: a second bridge for the device runs beside the
  // first, and no lock file of the device is left beside the credentials.
  auto second = start({"--profile", "work"}, env());
  ASSERT_TRUE(second->wait_for_err(authenticated, start_timeout_ms)) << second->err();
  EXPECT_EQ(second->err().find("already running"), std::string::npos) << second->err();
  std::string connections = control(backend_.control_port(), "GET", "/connections");
  std::regex open_conn(R"("deviceId":")" + d.id + R"(","authenticated":true)");
  EXPECT_EQ(std::distance(std::sregex_iterator(connections.begin(), connections.end(), open_conn),
                          std::sregex_iterator()),
            2)
      << connections;
  EXPECT_EQ(bridge->wait_exit(0), -1);
  for (const auto& entry : std::filesystem::directory_iterator(test_support::profile_folder()))
    EXPECT_NE(entry.path().filename().string().rfind("bridge-", 0), 0u) << entry.path();
  EXPECT_TRUE(std::filesystem::exists(test_support::profile_folder() + "/credentials.json"));
}

TEST_F(WindowsBridge, ServerCloseDropAndRefusalAreReportedAndFollowedByReconnects) {
  auto bridge = enrol_and_run(env());
  size_t mark = bridge->err().size();
  post("/close", R"({"code":4000,"reason":"maintenance"})");
  ASSERT_TRUE(bridge->wait_for_err(crlf("Disconnected by server (code=4000): maintenance.\n"
                                        "Reconnecting in 1s (attempt 1/60)...\n"),
                                   event_timeout_ms, mark))
      << bridge->err();
  ASSERT_TRUE(bridge->wait_for_err(authenticated, event_timeout_ms, mark)) << bridge->err();
  std::vector<frame> frames = frames_of(backend_.control_port());
  const frame* closed = find_frame(frames, 1, "closed");
  const frame* next = find_frame(frames, 2, "handshake");
  ASSERT_TRUE(closed && next);
  EXPECT_GE(next->ms - closed->ms, 1000.0 - 50.0);  // the 1 s wait, less the close's own time

  // A cut connection, then an upgrade refused: each reported, the waits grow.
  mark = bridge->err().size();
  post("/refuse", R"({"mode":"http"})");
  post("/drop", "{}");
  ASSERT_TRUE(bridge->wait_for_err(
      crlf("Connection failed: TCP EOF (peer closed without WS CLOSE).\n"
           "Reconnecting in 1s (attempt 1/60)...\n"
           "Connection failed: WS upgrade rejected: HTTP/1.1 503 Service Unavailable.\n"
           "Reconnecting in 2s (attempt 2/60)...\n"),
      event_timeout_ms, mark))
      << bridge->err();
  post("/refuse", R"({"mode":"none"})");
  ASSERT_TRUE(bridge->wait_for_err(authenticated, event_timeout_ms, mark)) << bridge->err();
}

// Nothing listening: the Windows socket error is named, and a run that never
// authenticated counts towards 20 attempts with the same reason printed once.
TEST_F(WindowsBridge, AnUnreachablePortIsRetriedWithTheWinsockError) {
  const std::string device = "dev-windows-1";
  write_saved(crlf("{\n" +
                   fields({{"deviceId", device},
                           {"deviceSecret", "s"},
                           {"backendHost", "127.0.0.1"},
                           {"backendPubkey", backend_.public_key()}},
                          "  ") +
                   "\n}\n"));
  run_options opts = env();
  std::string port = dead_port();
  opts.env["BRIDGE_PORT"] = port;
  auto bridge = start({}, opts);
  std::string schedule =
      crlf("Connecting to 127.0.0.1:" + port + " (device: " + device.substr(0, 8) +
           "\xE2\x80\xA6, bridge v1.4.6) ...\n"
           "Connection failed: cannot connect to 127.0.0.1:" +
           port +
           " (winsock 10061).\n"
           "Reconnecting in 1s (attempt 1/20)...\n"
           "Reconnecting in 2s (attempt 2/20)...\n"
           "Reconnecting in 2s (attempt 3/20)...\n");
  ASSERT_TRUE(bridge->wait_for_err(schedule, event_timeout_ms)) << bridge->err();
  EXPECT_EQ(bridge->err(), schedule);
}

TEST_F(WindowsBridge, RejectedCredentialsLeadToOneReenrolment) {
  run_options at_terminal = env();
  at_terminal.terminal_input = true;  // a person who can approve the re-enrolment
  auto bridge = enrol_and_run(at_terminal);
  std::string first = stored("deviceId");
  size_t mark = bridge->err().size();
  post("/forget-device", R"({"deviceId":")" + first + R"("})");
  post("/drop", "{}");
  ASSERT_TRUE(bridge->wait_for_err(
      crlf("Disconnected by server (code=4401): invalid device credentials.\n"
           "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n"),
      event_timeout_ms, mark))
      << bridge->err();
  ASSERT_TRUE(bridge->wait_for_err(authenticated, reenrol_timeout_ms, mark)) << bridge->err();
  std::string second = stored("deviceId");
  EXPECT_NE(second, first);
  EXPECT_FALSE(second.empty());
  // The re-enrolment's approval address went to the browser.
  EXPECT_NE(test_support::read_file(opened_file()).find("/approve?code="), std::string::npos);
  std::vector<frame> frames = frames_of(backend_.control_port());
  ASSERT_FALSE(frames.empty());
  std::vector<frame> sent = sent_messages(backend_.control_port(), {}, frames.back().conn);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0].text.find(R"("deviceId":")" + second + "\""), std::string::npos);

  // Rejected again before anything else ended an attempt: the run gives up.
  mark = bridge->err().size();
  post("/close", R"({"code":4401,"reason":"rotated"})");
  ASSERT_TRUE(bridge->wait_for_err(
      crlf("Disconnected by server (code=4401): rotated.\n"
           "Run `quillmote-bridge logout` then `quillmote-bridge login` (device removed or "
           "secret rotated).\n"),
      event_timeout_ms, mark))
      << bridge->err();
  EXPECT_EQ(bridge->wait_exit(event_timeout_ms), 78);  // only a person can go on
}

}  // namespace
}  // namespace windows_e2e
