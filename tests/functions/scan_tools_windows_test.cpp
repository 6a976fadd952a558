// The Windows tool probe, with a stand-in shell (handle_check.exe, built
// beside this test program) as its bash: the child's handles, and the time
// limit of a command that never stops printing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/conn.h"
#include "functions/scan_tools.h"

namespace {

constexpr int limit_ms = 5000;
constexpr size_t output_size = 101;
// What the helper looks for in the pipe it is handed (see handle_check_windows.cpp).
constexpr const char* marker = "inherited-pipe-marker";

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
