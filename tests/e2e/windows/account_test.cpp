// The Windows program's account commands under Wine, against the dev backend:
// token enrolment and the file it saves in the profile folder, device-code
// login through the approval page, whoami and logout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/windows/program_fixture.h"

namespace windows_e2e {
namespace {

using test_support::windows_credentials_path;

// A login that succeeds goes on into the bridge, which the test ends.
constexpr int bridge_killed_status = 128 + 9;

// The profile as the store writes it: fixed order, text mode on disk, the
// RPC port kept since it is not the default one.
std::string profile_file(const issued_device& d, const std::string& name, const std::string& key,
                         const std::string& rpc_port) {
  std::string api = d.api_token.empty() ? "" : "  \"apiToken\": \"" + d.api_token + "\",\n";
  return crlf("{\n" + api + "  \"deviceId\": \"" + d.id + "\",\n  \"deviceSecret\": \"" + d.secret +
              "\",\n  \"deviceName\": \"" + name +
              "\",\n  \"userId\": \"user-dev\",\n  \"userEmail\": \"dev@localhost\",\n  "
              "\"userName\": \"Dev User\",\n  \"backendHost\": \"127.0.0.1\",\n  "
              "\"backendPubkey\": \"" +
              key + "\",\n  \"backendPort\": \"" + rpc_port + "\"\n}\n");
}

using WindowsAccount = WindowsProgram;

TEST_F(WindowsAccount, TokenEnrolmentSavesTheProfileFolderFileThenWhoamiAndLogout) {
  std::string token = mint_token();
  auto enrol = start({"login", "--token", token, "--host", "127.0.0.1", "--port",
                      backend_.rpc_port(), "--device-name", "win_box"},
                     env());
  ASSERT_TRUE(enrol->wait_for_err(authenticated, start_timeout_ms)) << enrol->err();
  EXPECT_EQ(enrol->stop(), bridge_killed_status);
  issued_device d = device_named("win_box");
  ASSERT_FALSE(d.api_token.empty());
  std::string enrolled =
      crlf("\x1b[32m\xE2\x9C\x85 Enrolled as win_box (device " + d.id + "). Credentials saved to " +
           windows_credentials_path() +
           " (profile 'default')\x1b[0m\nConnecting to 127.0.0.1:" + backend_.bridge_port());
  EXPECT_EQ(enrol->err().substr(0, enrolled.size()), enrolled);
  EXPECT_EQ(saved(), profile_file(d, "win_box", backend_.public_key(), backend_.rpc_port()));

  run_result who = qb({"whoami"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.err, "");
  EXPECT_EQ(who.out, crlf("User:   Dev User <dev@localhost>\nDevice: win_box (id: " + d.id +
                          ")\nConfig: " + windows_credentials_path() + "\n"));

  // The token is spent; another profile trying it saves nothing.
  std::string before = saved();
  run_result again = qb({"login", "--profile", "spare", "--token", token, "--host", "127.0.0.1",
                         "--port", backend_.rpc_port()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, crlf("error: enrolment token already used\n"));
  EXPECT_EQ(saved(), before);

  run_result out = qb({"logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err,
            crlf("\x1b[32m\xE2\x9C\x85 Logged out. (" + windows_credentials_path() + ")\x1b[0m\n"));
  EXPECT_FALSE(saved_exists());
  run_result twice = qb({"logout"});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err, crlf("Not logged in (profile 'default').\n"));
  run_result nobody = qb({"whoami"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, crlf("Not logged in. Run `quillmote-bridge login` first.\n"));
}

// The backend waits for a person to approve the code.
class WindowsDeviceCode : public WindowsProgram {
 protected:
  WindowsDeviceCode() : WindowsProgram({}) {}
  std::string http(const std::string& method, const std::string& path,
                   const std::string& body = "") const {
    return test_support::http_exchange(backend_.http_port(), method, path, body,
                                       "application/x-www-form-urlencoded");
  }
};

TEST_F(WindowsDeviceCode, LoginIsApprovedThroughTheApprovalPageTheBrowserWasGiven) {
  std::atomic<bool> approved{false};
  std::string page;
  std::thread approver([&] {
    // Wait for the browser to be "opened" and one poll to be answered pending.
    for (int i = 0; i < 2000; ++i) {
      std::string url = test_support::read_file(opened_file());
      if (!url.empty() && http("GET", "/requests").find("cli.login.poll") != std::string::npos) {
        std::string line = url.substr(0, url.find('\n'));
        size_t at = line.find("/approve?code=");
        if (at == std::string::npos) return;
        std::string code = line.substr(at + 14);
        page = http("GET", "/approve?code=" + code);
        approved =
            http("POST", "/approve", "code=" + code).find("Device approved") != std::string::npos;
        return;
      }
      usleep(10000);
    }
  });
  auto login = start(
      {"login", "--host", "127.0.0.1", "--port", backend_.rpc_port(), "--device-name", "my \"box"},
      env());
  bool up = login->wait_for_err(authenticated, start_timeout_ms);
  approver.join();
  ASSERT_TRUE(approved) << login->err();
  ASSERT_TRUE(up) << login->err();
  login->stop();
  EXPECT_NE(page.find("<button type=\"submit\">Approve</button>"), std::string::npos) << page;

  std::string url = test_support::read_file(opened_file());
  ASSERT_FALSE(url.empty());
  url.pop_back();  // the recorder's line feed
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + backend_.http_port() + "/approve?code=", 0), 0u);
  std::string code = url.substr(url.find("code=") + 5);
  std::string login_part =
      crlf("\n\x1b[1m\xF0\x9F\x94\x91 Open this URL to authorize:\x1b[0m\n\x1b[36m" + url +
           "\x1b[0m\nCode: \x1b[1m" + code +
           "\x1b[0m\n\nWaiting for approval (expires in 10min)...\n\x1b[32m\xE2\x9C\x85 "
           "Login successful! Credentials saved to " +
           windows_credentials_path() +
           " (profile 'default')\x1b[0m\nConnecting to 127.0.0.1:" + backend_.bridge_port());
  std::string err = login->err();
  EXPECT_EQ(err.substr(0, login_part.size()), login_part);

  // The quoted name went through Wine's command line and out escaped.
  issued_device d = device_named("my \\\"box");
  ASSERT_FALSE(d.id.empty());
  EXPECT_EQ(saved(), profile_file(d, "my \\\"box", backend_.public_key(), backend_.rpc_port()));
}

}  // namespace
}  // namespace windows_e2e
