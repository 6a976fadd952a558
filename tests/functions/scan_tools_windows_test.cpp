// The Windows tool probe's child: it gets its output pipe and no other handle
// of the bridge, even one marked inheritable.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

TEST(ProbeCommand, ChildGetsOnlyItsOutputPipe) {
  // The probe's shell is resolved once per process: this is the only test
  // here that runs a probe command.
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", helper_path().c_str()), 0);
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
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", ""), 0);
}
