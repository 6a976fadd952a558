// The Windows pseudo-console layer's pure pieces: shell choice, command line
// and the PATH extension's text; and one shell start where the system allows.
#include "platform/windows/pty_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// What the fake system answers: bash.exe on the search path or not, and
// which files exist.
std::string found_on_path;
std::set<std::string> existing;

int fake_search(char (&out)[pty_shell_path_size], const char* name) {
  if (found_on_path.empty() || std::strcmp(name, "bash.exe") != 0) return -1;
  std::snprintf(out, sizeof out, "%s", found_on_path.c_str());
  return 0;
}
bool fake_exists(const char* path) {
  return existing.count(path) != 0;
}

pty_shell_lookup fake(const char* bridge_shell) {
  pty_shell_lookup sys;
  sys.bridge_shell = bridge_shell;
  sys.search = fake_search;
  sys.exists = fake_exists;
  return sys;
}

std::string chosen(const pty_shell_lookup& sys) {
  char out[pty_shell_path_size];
  pty_choose_shell(out, sys);
  return out;
}

class ShellChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    found_on_path.clear();
    existing.clear();
  }
};

}  // namespace

TEST_F(ShellChoice, BridgeShellWinsOverEverything) {
  found_on_path = "C:\\tools\\bash.exe";
  existing = {"C:\\Program Files\\Git\\bin\\bash.exe"};
  EXPECT_EQ(chosen(fake("D:\\my shell\\sh.exe")), "D:\\my shell\\sh.exe");
}

TEST_F(ShellChoice, EmptyBridgeShellCountsAsUnset) {
  found_on_path = "C:\\tools\\bash.exe";
  EXPECT_EQ(chosen(fake("")), "C:\\tools\\bash.exe");
}

TEST_F(ShellChoice, LongBridgeShellIsCutTo259Bytes) {
  std::string long_path(400, 'x');
  std::string got = chosen(fake(long_path.c_str()));
  EXPECT_EQ(got, std::string(259, 'x'));
}

TEST_F(ShellChoice, GitInstallFoldersInOrderThenCmd) {
  existing = {"C:\\Program Files (x86)\\Git\\bin\\bash.exe"};
  EXPECT_EQ(chosen(fake(nullptr)), "C:\\Program Files (x86)\\Git\\bin\\bash.exe");
  existing.insert("C:\\Program Files\\Git\\bin\\bash.exe");
  EXPECT_EQ(chosen(fake(nullptr)), "C:\\Program Files\\Git\\bin\\bash.exe");
  existing.clear();
  EXPECT_EQ(chosen(fake(nullptr)), "cmd.exe");
  char out[pty_shell_path_size];
  EXPECT_EQ(pty_find_bash(out, fake(nullptr)), -1);
  EXPECT_STREQ(out, "");
}

TEST(ShellCommandLine, PathBetweenQuotesWithoutArguments) {
  char out[pty_command_line_size];
  ASSERT_EQ(pty_command_line(out, "C:\\Program Files\\Git\\bin\\bash.exe"), 0);
  EXPECT_STREQ(out, "\"C:\\Program Files\\Git\\bin\\bash.exe\"");
  std::string longest(pty_shell_path_size - 1, 'y');
  ASSERT_EQ(pty_command_line(out, longest.c_str()), 0);
  EXPECT_EQ(std::strlen(out), longest.size() + 2);
  std::string too_long(pty_command_line_size, 'z');
  EXPECT_EQ(pty_command_line(out, too_long.c_str()), -1);
  EXPECT_STREQ(out, "");
}

TEST(ToolsPath, ProfileToolsFolderThenSemicolonThenOldPath) {
  pty_text v = pty_tools_path_value("C:\\Users\\ann", "C:\\Windows;C:\\bin");
  ASSERT_TRUE(v);
  EXPECT_STREQ(v.get(), "C:\\Users\\ann\\.quillmote\\tools\\bin;C:\\Windows;C:\\bin");
  pty_text unset = pty_tools_path_value("F", nullptr);
  ASSERT_TRUE(unset);
  EXPECT_STREQ(unset.get(), "F\\.quillmote\\tools\\bin;");
}

// The process's own PATH is extended once, and the "PATH=" entry handed to
// probe commands shows it.
TEST(ToolsPath, ExtendsThisProcessOnce) {
  ASSERT_EQ(_putenv_s("USERPROFILE", "C:\\Users\\probe"), 0);
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", "C:\\only"));
  ASSERT_EQ(_putenv_s("PATH", "C:\\only"), 0);
  ASSERT_EQ(pty_extend_path(), 0);
  ASSERT_EQ(pty_extend_path(), 0);
  char value[512];
  DWORD n = GetEnvironmentVariableA("PATH", value, sizeof value);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(value, "C:\\Users\\probe\\.quillmote\\tools\\bin;C:\\only");
  pty_text entry = tools_path_entry();
  ASSERT_TRUE(entry);
  EXPECT_STREQ(entry.get(), "PATH=C:\\Users\\probe\\.quillmote\\tools\\bin;C:\\only");
}

// A closed record: every operation refuses or does nothing, and closing twice
// is harmless.
TEST(WindowsPty, ClosedRecordIsInert) {
  pty_process proc{};
  char buf[16];
  int code = 77;
  EXPECT_EQ(pty_read(proc, buf, sizeof buf), -1);
  EXPECT_EQ(pty_write_all(proc, "x", 1), -1);
  EXPECT_EQ(pty_write_all(proc, "", 0), 0);
  EXPECT_EQ(pty_try_reap(proc, code), 0);
  EXPECT_EQ(code, 77);
  pty_kill(proc);
  pty_close(proc);
  pty_close(proc);
  EXPECT_EQ(proc.alive, 0);
}

// A shell that cannot start in a missing directory fails the start and leaves
// the record closed (on Windows the directory is checked by the start itself).
TEST(WindowsPty, MissingWorkingDirectoryFailsTheStart) {
  pty_process proc{};
  EXPECT_EQ(pty_spawn(proc, "C:\\no\\such\\directory\\at\\all"), -1);
  EXPECT_EQ(proc.process, nullptr);
  EXPECT_EQ(proc.console, nullptr);
  EXPECT_EQ(proc.alive, 0);
}

// Start, kill through the job and collect: what the system allows under any
// Windows (the pseudo console's I/O itself is not checked here).
TEST(WindowsPty, StartKillAndCollectThroughTheJob) {
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", "cmd.exe"), 0);
  pty_process proc{};
  ASSERT_EQ(pty_spawn(proc, nullptr), 0);
  EXPECT_EQ(proc.alive, 1);
  EXPECT_NE(proc.pid, 0u);
  EXPECT_NE(proc.job, nullptr);
  pty_kill(proc);
  int code = 0;
  int reaped = 0;
  for (int i = 0; i < 200 && reaped == 0; ++i) {
    reaped = pty_try_reap(proc, code);
    if (reaped == 0) Sleep(10);
  }
  EXPECT_EQ(reaped, 1);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(proc.alive, 0);
  pty_close(proc);
  EXPECT_EQ(proc.process, nullptr);
  EXPECT_EQ(proc.job, nullptr);
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", ""), 0);
}
