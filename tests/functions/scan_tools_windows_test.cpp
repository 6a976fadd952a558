// The Windows tool probe, with a stand-in shell (handle_check.exe, built
// beside this test program) as its bash: the child's handles, and the time
// limit of a command that never stops printing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "functions/reply_capture.h"
#include "functions/scan_tools.h"
#include "platform/clock.h"
#include "util/base64.h"

namespace {

constexpr int limit_ms = 5000;
constexpr size_t output_size = 101;
// What the helper looks for in the pipe it is handed (see handle_check_windows.cpp).
constexpr const char* marker = "inherited-pipe-marker";

// The args of a call whose catalogue has one tool per (name, version
// command) pair.
std::string args_with(std::initializer_list<std::pair<const char*, const char*>> tools) {
  std::string entries;
  for (const auto& [name, command] : tools) {
    char b64[64];
    size_t n = base64_encode(
        b64, std::span(reinterpret_cast<const uint8_t*>(command), std::strlen(command)));
    entries += std::string(name) + "\\t" + std::string(b64, n) + "\\t\\n";
  }
  return "{\"entries\":\"" + entries + "\"}";
}

const std::string result_head =
    R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"w1","success":)";

// The helper program built beside this test program.
std::string helper_path() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + "handle_check.exe";
}

// The probe resolves its shell once per process: every test here names the
// same helper before its first probe command.
class WindowsProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(_putenv_s("BRIDGE_SHELL", helper_path().c_str()), 0); }
  void TearDown() override { ASSERT_EQ(_putenv_s("BRIDGE_SHELL", ""), 0); }
};

}  // namespace

TEST_F(WindowsProbe, ChildGetsOnlyItsOutputPipe) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(write_end, marker, static_cast<DWORD>(std::strlen(marker)), &written, nullptr));
  char command[32];
  std::snprintf(command, sizeof command, "%llu",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(read_end)));

  char output[output_size];
  EXPECT_EQ(run_probe_command(output, command, limit_ms), 0);
  // The output arrived, so the pipe's write end was handed over; the other
  // inheritable pipe was not.
  EXPECT_STREQ(output, "not inherited");
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST_F(WindowsProbe, CommandThatNeverStopsPrintingEndsAtItsLimit) {
  char output[output_size];
  const int64_t start = monotonic_ms();
  EXPECT_EQ(run_probe_command(output, "flood", 500), -1);
  // The helper prints for eight seconds: ending well before is the limit's doing.
  EXPECT_LT(monotonic_ms() - start, 4000);
  EXPECT_EQ(std::strncmp(output, "y\ny\n", 4), 0) << output;
}

TEST_F(WindowsProbe, ProbeRunsOffTheCallingThreadAndAnswersThroughThePoll) {
  reply_capture capture;
  const function_reply reply = capture.reply();
  // "0" names no handle: the helper prints "not inherited" and ends with 0.
  const std::string args = args_with({{"t", "0"}});
  scan_tools(reply, function_ids{"w1", "", ""}, args);
  EXPECT_TRUE(capture.sent.empty());
  for (int i = 0; i < 2000 && scan_tools_poll(reply); ++i) Sleep(5);
  ASSERT_EQ(capture.sent.size(), 1u);
  EXPECT_EQ(capture.sent[0],
            result_head + R"(true,"result":{"t":{"installed":true,"version":"not inherited"}}}})");
}

TEST_F(WindowsProbe, StoppingAProbeEndsItsCommandAtOnce) {
  reply_capture capture;
  const function_reply reply = capture.reply();
  const std::string args = args_with({{"slow", "sleep"}});
  const int64_t start = monotonic_ms();
  scan_tools(reply, function_ids{"w1", "", ""}, args);
  EXPECT_LT(monotonic_ms() - start, 1000) << "the call waited for its probe";
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(scan_tools_poll(reply));
    Sleep(5);
  }
  const int64_t stopping = monotonic_ms();
  scan_tools_stop(reply);
  // The helper sleeps thirty seconds and the command's own limit is five.
  EXPECT_LT(monotonic_ms() - stopping, 3000);
  EXPECT_FALSE(scan_tools_poll(reply));
  EXPECT_TRUE(capture.sent.empty());
}

TEST_F(WindowsProbe, CallEndsAtItsTimeLimit) {
  reply_capture capture;
  const function_reply reply = capture.reply();
  probe_limits quick;
  quick.version_ms = 30000;
  quick.total_ms = 800;
  const std::string args = args_with({{"a", "sleep"}, {"b", "sleep"}});
  const int64_t start = monotonic_ms();
  scan_tools(reply, function_ids{"w1", "", ""}, args, quick);
  for (int i = 0; i < 2000 && scan_tools_poll(reply); ++i) Sleep(5);
  EXPECT_LT(monotonic_ms() - start, 5000);
  ASSERT_EQ(capture.sent.size(), 1u);
  EXPECT_EQ(
      capture.sent[0],
      result_head + R"x(false,"error":"scan_tools: probe stopped at its time limit (800 ms)"}})x");
}
