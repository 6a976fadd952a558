// The Windows program's function calls under Wine: write_file_b64 on Windows
// paths, and scan_tools running a catalogue of Windows commands through the
// probe's shell (the stand-in, which hands each command to cmd.exe).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/windows/program_fixture.h"

namespace windows_e2e {
namespace {

using test_support::b64;
using test_support::json_escaped;
using test_support::windows_path;

// A scan of a dozen commands one after another, one of them stopped at 5 s.
constexpr int scan_timeout_ms = 60000;

class WindowsFunctions : public WindowsProgram {
 protected:
  // Calls `function` with `args` (a JSON object's text); the result message.
  std::string call(const std::string& function, const std::string& args,
                   int timeout_ms = event_timeout_ms) {
    std::string id = "fc-" + std::to_string(++calls_);
    int since = last_seq();
    send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":")" + id +
         R"(","functionName":")" + function + R"(","args":)" + args + "}}");
    test_support::frame e =
        wait("FUNCTION_CALL_RESULT_AGENT", "\"requestId\":\"" + id + "\"", since, timeout_ms);
    EXPECT_TRUE(e.found()) << function << " " << args;
    return e.text;
  }
  static std::string success(int call, const std::string& result) {
    return R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"fc-)" +
           std::to_string(call) + R"(","success":true,"result":)" + result + "}}";
  }
  static std::string failure(int call, const std::string& error) {
    return R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"fc-)" +
           std::to_string(call) + R"(","success":false,"error":")" + error + "\"}}";
  }
  int calls_ = 0;
};

TEST_F(WindowsFunctions, WriteFileB64OnWindowsPaths) {
  test_support::temp_dir dir;
  run_options opts = env();
  opts.cwd = dir.path();  // relative paths resolve here
  auto bridge = enrol_and_run(opts);
  const std::string folder = windows_path(dir.path());
  const std::string ten = "0123456789";
  const std::string none = "\x01";  // no file before the call
  struct write_case {
    const char* what;
    std::string name;    // file inside the folder (Linux name)
    std::string path;    // as the request names it
    std::string before;  // the file's bytes before, or `none`
    std::string args;    // further members of args
    std::string data;    // dataB64
    std::string result;  // the result object, or the error message
    bool ok;
    std::string after;  // the file's bytes after, or `none`
  };
  const std::string hi = b64("hi");
  const std::vector<write_case> cases = {
      {"default replaces", "a.txt", "", ten, "", hi, R"({"bytesWritten":2,"totalSize":2})", true,
       "hi"},
      {"truncate false overwrites the start", "a.txt", "", ten, R"(,"truncate":false)", hi,
       R"({"bytesWritten":2,"totalSize":10})", true, "hi23456789"},
      {"offset -1 appends", "a.txt", "", ten, R"(,"offset":-1)", hi,
       R"({"bytesWritten":2,"totalSize":12})", true, ten + "hi"},
      {"append with truncate is refused", "a.txt", "", ten, R"(,"offset":-1,"truncate":true)", hi,
       "write_file_b64: cannot combine offset=-1 (append) with truncate=true", false, ten},
      {"offset past the end of a new file leaves zeros", "a.txt", "", none, R"(,"offset":5)", hi,
       R"({"bytesWritten":2,"totalSize":7})", true, std::string(5, '\0') + "hi"},
      {"offset with truncate cuts after the data", "a.txt", "", ten,
       R"(,"offset":5,"truncate":true)", hi, R"({"bytesWritten":2,"totalSize":7})", true,
       "01234hi"},
      {"empty data empties the file", "a.txt", "", ten, "", "",
       R"({"bytesWritten":0,"totalSize":0})", true, ""},
      {"invalid base64 leaves the file", "a.txt", "", ten, "",
       "====", "write_file_b64: invalid base64", false, ten},
      {"offset below -1 is refused", "a.txt", "", ten, R"(,"offset":-2)", hi,
       "write_file_b64: offset must be >= -1", false, ten},
      {"forward slashes", "b.txt", "Z:" + dir.path() + "/b.txt", none, "", hi,
       R"({"bytesWritten":2,"totalSize":2})", true, "hi"},
      {"relative to the bridge's folder", "c.txt", "c.txt", none, "", hi,
       R"({"bytesWritten":2,"totalSize":2})", true, "hi"},
      {"a missing folder is not created", "missing", folder + "\\missing\\d.txt", none, "", hi,
       "write_file_b64: open failed", false, none},
      {"a name with < is forbidden", "e<f.txt", "", none, "", hi, "write_file_b64: open failed",
       false, none},
      {"a name with | is forbidden", "e|f.txt", "", none, "", hi, "write_file_b64: open failed",
       false, none},
      {"a name with ? is forbidden", "e?f.txt", "", none, "", hi, "write_file_b64: open failed",
       false, none},
      {"a name with * is forbidden", "e*f.txt", "", none, "", hi, "write_file_b64: open failed",
       false, none},
      // The system's long is 32 bits: a larger offset is read as its largest value.
      {"an offset past 2 GiB is read as 2147483647", "big.bin", "", none, R"(,"offset":3000000000)",
       hi, R"({"bytesWritten":2,"totalSize":2147483649})", true, none},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.file(c.name);
    std::filesystem::remove(file);
    if (c.before != none) test_support::write_file(file, c.before);
    std::string path = c.path.empty() ? folder + "\\" + c.name : c.path;
    int n = calls_ + 1;
    std::string reply =
        call("write_file_b64", R"({"path":")" + json_escaped(path) + R"(","dataB64":")" + c.data +
                                   "\"" + c.args + "}");
    EXPECT_EQ(reply, c.ok ? success(n, c.result) : failure(n, c.result));
    if (c.name == "big.bin") {
      EXPECT_EQ(std::filesystem::file_size(file), 2147483649u);
      std::filesystem::remove(file);
    } else if (c.after == none) {
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      EXPECT_EQ(test_support::read_file(file), c.after);
    }
  }
  // Nothing but the files named above was made in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  // With no bash anywhere and no BRIDGE_SHELL the probe has no shell: every
  // tool is reported missing, and the scan itself succeeds.
  size_t mark = bridge->err().size();
  int n = calls_ + 1;
  std::string entries = "echo\\t" + b64("echo 1.0") + "\\t" + b64("exit /b 0");
  EXPECT_EQ(call("scan_tools", R"({"entries":")" + entries + "\"}"),
            success(n, R"({"echo":{"installed":false}})"));
  EXPECT_TRUE(bridge->wait_for_err(
      crlf("\xE2\x9C\x93 Probed CLI tools: 0 installed, 0/0 authenticated (of tools with auth)\n"),
      event_timeout_ms, mark))
      << bridge->err();
}

TEST_F(WindowsFunctions, ScanToolsRunsWindowsCommandsThroughTheShell) {
  run_options opts = env();
  opts.env["BRIDGE_SHELL"] = windows_path(QB_STAND_IN_SHELL);
  auto bridge = enrol_and_run(opts);
  struct tool {
    std::string name, version, auth;  // commands; "-" for a field that is not Base64
    std::string reported;             // the tool's object in the result; empty when skipped
  };
  const std::string name63(63, 'n');
  // What the system's whoami prints when run directly.
  std::string whoami = test_support::run_windows_system({"whoami.exe"}).out;
  whoami = json_escaped(whoami.substr(0, whoami.find_last_not_of("\r\n") + 1));
  ASSERT_FALSE(whoami.empty());
  const std::vector<tool> catalogue = {
      {"echo", "echo 1.2.3", "", R"({"installed":true,"version":"1.2.3"})"},
      {"set_a", "set /a 6*7", "", R"({"installed":true,"version":"42"})"},
      {"whoami", "whoami", "", R"({"installed":true,"version":")" + whoami + "\"}"},
      {"signed_in", "echo 2.0", "echo Logged in as ann",
       R"({"installed":true,"version":"2.0","authenticated":true,"statusOutput":"Logged in as ann"})"},
      {"signed_out", "echo 3.0", "echo not logged in& exit /b 1",
       R"({"installed":true,"version":"3.0","authenticated":false,"statusOutput":"not logged in"})"},
      {"auth_only", "", "exit /b 0", R"({"installed":true,"authenticated":true})"},
      {"missing", "no-such-tool --version", "", R"({"installed":false})"},
      {"fails", "echo 1.0& exit /b 1", "", R"({"installed":false})"},
      {"blank", "echo.", "", R"({"installed":false})"},
      {"long", "echo " + std::string(150, 'x'), "",
       R"({"installed":true,"version":")" + std::string(100, 'x') + "\"}"},
      {"escape",
       "echo v\x1b"
       "1",
       "", R"({"installed":true,"version":"v 1"})"},
      {"slow", "ping -n 9 127.0.0.1 >nul& echo 9.9", "", R"({"installed":false})"},
      {"not_base64", "-", "", R"({"installed":false})"},
      {name63, "echo 63", "", R"({"installed":true,"version":"63"})"},
      {std::string(64, 'n'), "echo 64", "", ""},
      {"", "echo empty", "", ""},
  };
  std::string entries;
  std::string expected = "{";
  for (const tool& t : catalogue) {
    auto field = [](const std::string& command) { return command == "-" ? "!!!" : b64(command); };
    entries += t.name + "\\t" + field(t.version) + "\\t" + field(t.auth) + "\\n";
    if (t.reported.empty()) continue;
    if (expected.size() > 1) expected += ",";
    expected += "\"" + t.name + "\":" + t.reported;
  }
  expected += "}";
  entries += "one_tab\\t" + b64("echo 1");  // a line with one tab only
  size_t mark = bridge->err().size();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("scan_tools", R"({"entries":")" + entries + "\"}", scan_timeout_ms),
            success(1, expected));
  // One after another, the slow one stopped at its 5 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(bridge->wait_for_err(
      crlf("\xE2\x9C\x93 Probed CLI tools: 9 installed, 2/3 authenticated (of tools with auth)\n"),
      event_timeout_ms, mark))
      << bridge->err();
}

}  // namespace
}  // namespace windows_e2e
