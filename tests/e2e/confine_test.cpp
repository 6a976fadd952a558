// Confined sessions end to end, on the real kernel: the program enrolled
// against the dev backend with BRIDGE_CONFINE naming two directories of a
// scratch HOME. The agent's commands, everything they start, the tool probe's
// commands and write_file_b64 may change files only there (and in the
// sessions' own temporary directory, their terminal, /dev/null and /dev/tty);
// and a bridge that cannot confine them does not start.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/enrolled_bridge.h"
#include "support/param_name.h"
#include "support/test_support.h"

namespace {

using test_support::b64;
using test_support::enrolled_bridge;
using test_support::frame;
using test_support::member;
using test_support::read_file;
using test_support::write_file;

// A last line that makes a command longer than the terminal takes at once,
// so that it is staged in a file rather than typed.
const std::string long_tail = "\n# " + std::string(5000, 'p');
constexpr const char* outside_text = "outside the directories this bridge may write to";
constexpr const char* denied = "Permission denied";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string resolved(const std::string& path) {
  char out[4096];
  return realpath(path.c_str(), out) != nullptr ? std::string(out) : path;
}

// One bridge for each suite, confined to <home>/project and <home>/second.
class ConfineBase : public test_support::enrolled_bridge_suite<ConfineBase> {
 public:
  // The scratch home the bridge starts with: the two allowed directories, a
  // file outside them to aim at, and links that lead out and in.
  static void prepare(const enrolled_bridge& device, test_support::run_options& opts) {
    const std::string home = device.home().path();
    for (const char* dir : {"project", "project/sub", "second"})
      ASSERT_EQ(mkdir((home + "/" + dir).c_str(), 0700), 0) << dir;
    write_file(home + "/victim", "keep me\n");
    ASSERT_EQ(symlink(home.c_str(), (home + "/project/link-out").c_str()), 0);
    ASSERT_EQ(symlink((home + "/project/sub").c_str(), (home + "/project/link-in").c_str()), 0);
    ASSERT_EQ(symlink((home + "/dangling-target").c_str(), (home + "/project/dangling").c_str()),
              0);
    opts.env["BRIDGE_CONFINE"] = home + "/project::" + home + "/second:";
  }

 protected:
  static std::string home() { return device_->home().path(); }
};

class Confine : public ConfineBase {};

TEST_F(Confine, TheStartSaysWhereSessionsMayWrite) {
  const std::string expected =
      "confined: writes only under " + resolved(home() + "/project") + ", " +
      resolved(home() + "/second") +
      " (and each session's terminal, /dev/null, /dev/tty, /dev/ptmx and TMPDIR=" +
      resolved(device_->tmp()) + "/quillmote-confined-" + std::to_string(geteuid()) + ")\n";
  EXPECT_NE(bridge_->err().find(expected), std::string::npos) << bridge_->err();
  // As root the sessions keep root's other powers: said at the start.
  const bool warned =
      bridge_->err().find(
          "warn: BRIDGE_CONFINE: the bridge runs as root: confinement fences in "
          "writes, signals and terminals, not root's other powers") != std::string::npos;
  EXPECT_EQ(warned, geteuid() == 0) << bridge_->err();
}

// A session's first directory is the first confined one; its TMPDIR is the
// sessions' private one, which it may use.
TEST_F(Confine, SessionsStartInTheFirstDirectoryWithAPrivateTemporaryOne) {
  enrolled_bridge::step s =
      run_raw("where",
              "pwd; echo \"$TMPDIR\"; t=$(mktemp) && echo scratch > \"$t\" && cat \"$t\" && "
              "rm \"$t\"");
  EXPECT_EQ(s.output, resolved(home() + "/project") + "\r\n" + resolved(device_->tmp()) +
                          "/quillmote-confined-" + std::to_string(geteuid()) + "\r\nscratch\r\n");
  struct stat st {};
  ASSERT_EQ(
      stat((device_->tmp() + "/quillmote-confined-" + std::to_string(geteuid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What a confined command tries, what it prints, and the file that must (or
// must not) be there afterwards.
struct write_case {
  const char* name;
  std::string command;
  std::string printed;  // a text its output holds
  const char* file;     // relative to the home; null: no file to look at
  bool file_after;
};

class ConfinedCommand : public ConfineBase, public ::testing::WithParamInterface<write_case> {};

TEST_P(ConfinedCommand, WritesLandOnlyInsideTheConfinedDirectories) {
  const write_case& c = GetParam();
  enrolled_bridge::step s = run_raw(test_support::param_name(c.name), c.command);
  EXPECT_NE(s.output.find(c.printed), std::string::npos) << s.output;
  if (c.file != nullptr) {
    EXPECT_EQ(exists(home() + "/" + c.file), c.file_after) << c.file << "\n" << s.output;
  }
  // Nothing outside was changed.
  EXPECT_EQ(read_file(home() + "/victim"), "keep me\n");
}

INSTANTIATE_TEST_SUITE_P(
    Confine, ConfinedCommand,
    ::testing::Values(
        write_case{"a file in the first directory", "echo in > made && cat made", "in\r\n",
                   "project/made", true},
        write_case{"a file in the second directory",
                   "echo in > \"$HOME/second/made\" && cat \"$HOME/second/made\"", "in\r\n",
                   "second/made", true},
        write_case{"a file in HOME", "echo out > \"$HOME/made\"", denied, "made", false},
        write_case{"a child of a child", "sh -c 'sh -c \"echo out > \\\"\\$HOME/grandchild\\\"\"'",
                   denied, "grandchild", false},
        write_case{"a process in a session of its own",
                   "setsid -w sh -c 'echo out > \"$HOME/detached\"'; echo \"ended $?\"", "ended 2",
                   "detached", false},
        write_case{"removing a file outside", "rm -f \"$HOME/victim\"", denied, "victim", true},
        write_case{"truncating a file outside by name",
                   "perl -e 'truncate($ARGV[0], 0) or die \"truncate: $!\\n\"' \"$HOME/victim\"",
                   "truncate: Permission denied", "victim", true},
        write_case{"moving a file in from outside", "mv \"$HOME/victim\" moved", denied,
                   "project/moved", false},
        write_case{"a hard link to a file outside", "ln \"$HOME/victim\" hard; echo \"ended $?\"",
                   "ended 1", "project/hard", false},
        write_case{"a link made inside that leads out",
                   "ln -s \"$HOME\" home-link && echo out > home-link/via-link", denied, "via-link",
                   false},
        write_case{"the data sink and the terminal",
                   "echo a > /dev/null && echo b > /dev/tty && echo c > \"$(tty)\" && echo ok",
                   "b\r\nc\r\nok\r\n", nullptr, false},
        write_case{"the session's own terminal settings",
                   "stty -echo && stty echo && stty -F /dev/tty -a > /dev/null && echo ok",
                   "ok\r\n", nullptr, false},
        write_case{"a device node in an allowed directory", "mknod disk b 7 0; echo \"ended $?\"",
                   "ended 1", "project/disk", false},
        write_case{"a signal to the bridge", "kill -STOP $PPID; echo \"ended $?\"", "ended 1",
                   nullptr, false},
        write_case{"a signal to another process of the user", "kill -0 1; echo \"ended $?\"",
                   "ended 1", nullptr, false},
        write_case{"a staged command",
                   "echo staged > staged && cat staged; echo out > \"$HOME/staged\"" + long_tail,
                   "staged\r\n", "staged", false}),
    test_support::row_name{});

// Another terminal of the machine, opened read-only by name: its settings
// stay as they were (and nothing can be typed into it).
TEST_F(Confine, AnotherTerminalCannotBeChanged) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string name = ptsname(master);
  int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  enrolled_bridge::step s = run_raw("other-tty", "stty -F " + name + " -echo; echo \"ended $?\"");
  EXPECT_NE(s.output.find("ended 1"), std::string::npos) << s.output;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  close(slave);
  close(master);
}

// The agent's file writes are held to the same directories, with every link
// and ".." followed first.
struct file_case {
  const char* name;
  std::string path;  // "{home}" stands for the home
  bool written;
  const char* lands;  // where the bytes end up, or must not, relative to the home
  const char* says;   // a text the failure holds
};

class ConfinedFileWrite : public ConfineBase, public ::testing::WithParamInterface<file_case> {};

TEST_P(ConfinedFileWrite, OutsideTheDirectoriesIsRefused) {
  const file_case& c = GetParam();
  std::string path = c.path;
  if (path.rfind("{home}", 0) == 0) path = home() + path.substr(6);
  const std::string id = "wf-" + test_support::param_name(c.name);
  const int since = last_seq();
  send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":")" + id +
       R"(","functionName":"write_file_b64","args":{"path":")" + path + R"(","dataB64":")" +
       b64("payload\n") + "\"}}}");
  frame result = wait("FUNCTION_CALL_RESULT_AGENT", id, since);
  ASSERT_TRUE(result.found()) << bridge_->err();
  if (c.written) {
    EXPECT_NE(result.text.find(R"("success":true,"result":{"bytesWritten":8,"totalSize":8})"),
              std::string::npos)
        << result.text;
    EXPECT_EQ(read_file(home() + "/" + c.lands), "payload\n");
  } else {
    EXPECT_NE(result.text.find("\"success\":false"), std::string::npos) << result.text;
    EXPECT_NE(member(result.text, "error").find(c.says), std::string::npos) << result.text;
    EXPECT_FALSE(exists(home() + "/" + c.lands)) << c.lands;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Confine, ConfinedFileWrite,
    ::testing::Values(file_case{"a new file inside", "{home}/project/new", true, "project/new", ""},
                      file_case{"the second directory", "{home}/second/new", true, "second/new",
                                ""},
                      file_case{"through a link that stays inside", "{home}/project/link-in/new",
                                true, "project/sub/new", ""},
                      file_case{"a file in HOME", "{home}/outside", false, "outside", outside_text},
                      file_case{"dot dot out of the directory", "{home}/project/../dotdot", false,
                                "dotdot", outside_text},
                      file_case{"through a link that leads out", "{home}/project/link-out/linked",
                                false, "linked", outside_text},
                      file_case{"a dangling link to outside", "{home}/project/dangling", false,
                                "dangling-target", outside_text},
                      file_case{"a directory name that is a prefix", "{home}/project-two", false,
                                "project-two", outside_text},
                      // Relative to the bridge's own working directory, which is not confined.
                      file_case{"a relative path", "relative-confined-write", false,
                                "../relative-confined-write", outside_text},
                      file_case{"a directory that does not exist", "{home}/project/none/new", false,
                                "project/none", "open failed"}),
    test_support::row_name{});

// The tool probe's commands come from the backend too: confined alike.
TEST_F(Confine, ToolProbeCommandsAreConfined) {
  const std::string entries = "inside\\t" + b64("echo x > \"$HOME/project/probe-in\"; echo 1.0") +
                              "\\t\\noutside\\t" + b64("echo x > \"$HOME/probe-out\"; echo 2.0") +
                              "\\t\\n";
  const int since = last_seq();
  send(
      R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":"probe-c","functionName":"scan_tools","args":{"entries":")" +
      entries + "\"}}}");
  frame result = wait("FUNCTION_CALL_RESULT_AGENT", "probe-c", since);
  ASSERT_TRUE(result.found()) << bridge_->err();
  EXPECT_TRUE(exists(home() + "/project/probe-in"));
  EXPECT_FALSE(exists(home() + "/probe-out"));
}

// A bridge that cannot confine its sessions as asked says why on one line and
// does not start: a directory that is not there, a kernel without Landlock (a
// seccomp filter makes its calls fail as they would there), a record the
// sessions could reach.
struct refusal_case {
  const char* name;
  const char* confine;  // BRIDGE_CONFINE ("{home}" for the home), null: unset
  const char* record;   // BRIDGE_AUDIT_LOG, null: unset
  const char* call;     // the Landlock call made to fail, null: none
  int error;
  const char* says;
};

class ConfineRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ConfineRefusal, TheBridgeDoesNotStart) {
  const refusal_case& c = GetParam();
  test_support::temp_dir home;
  ASSERT_EQ(mkdir(home.file("project").c_str(), 0700), 0);
  write_file(home.file("file"), "not a directory\n");
  auto expand = [&](std::string v) {
    for (size_t at = v.find("{home}"); at != std::string::npos; at = v.find("{home}"))
      v.replace(at, 6, home.path());
    return v;
  };
  test_support::run_options opts;
  opts.env["HOME"] = home.path();
  opts.env["XDG_CONFIG_HOME"] = home.file(".config");
  opts.env["TMPDIR"] = home.path();
  opts.unset = {"BRIDGE_CONFINE", "BRIDGE_AUDIT_LOG", "NOISE_BACKEND_HOST"};
  if (c.confine != nullptr) opts.env["BRIDGE_CONFINE"] = expand(c.confine);
  if (c.record != nullptr) opts.env["BRIDGE_AUDIT_LOG"] = expand(c.record);
  opts.timeout_ms = 20000;
  std::vector<std::string> argv = {test_support::program_path()};
  if (c.call != nullptr)
    argv = {QB_LANDLOCK_FAULT, c.call, std::to_string(c.error), test_support::program_path()};
  test_support::run_result r = test_support::run(argv, opts);
  EXPECT_EQ(r.status, 1);
  // One line, the error's, and nothing before it: no login, no connection.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
}

// A bridge whose own credentials (not made yet: before the first login) lie
// in a confined directory says so, and goes on.
TEST(ConfineWarning, CredentialsWhereSessionsMayWriteAreNamed) {
  test_support::temp_dir home;
  test_support::run_options opts;
  opts.env["HOME"] = home.path();
  opts.env["XDG_CONFIG_HOME"] = home.file(".config");
  opts.env["TMPDIR"] = home.path();
  opts.env["BRIDGE_CONFINE"] = home.path();
  // The login that follows finds no backend on this loopback port.
  opts.env["NOISE_BACKEND_HOST"] = "127.0.0.1";
  opts.env["NOISE_BACKEND_PORT"] = "9";
  opts.unset = {"BRIDGE_AUDIT_LOG"};
  opts.timeout_ms = 20000;
  test_support::run_result r = test_support::run({test_support::program_path()}, opts);
  EXPECT_NE(r.err.find("warn: BRIDGE_CONFINE: its credentials (" +
                       home.file(".config/quillmote/credentials.json") +
                       ") lies where the confined sessions may write"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("the program's own file"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Confine, ConfineRefusal,
    ::testing::Values(
        refusal_case{"a directory that does not exist", "{home}/project:{home}/missing", nullptr,
                     nullptr, 0, "/missing does not exist"},
        refusal_case{"a file for a directory", "{home}/file", nullptr, nullptr, 0,
                     "/file is not a directory"},
        refusal_case{"no directory at all", "::", nullptr, nullptr, 0, "no directory is named"},
        refusal_case{"a kernel without Landlock", "{home}/project", nullptr, "444", ENOSYS,
                     "this kernel has no Landlock"},
        refusal_case{"Landlock turned off", "{home}/project", nullptr, "444", EOPNOTSUPP,
                     "Landlock is turned off"},
        refusal_case{"a kernel that will not confine a process", "{home}/project", nullptr, "446",
                     EPERM, "the kernel refused to confine a process"},
        refusal_case{"the record inside a confined directory", "{home}", "{home}/project/audit",
                     nullptr, 0, "lies where the confined sessions may write"},
        refusal_case{"a record in a directory that does not exist", nullptr, "{home}/missing/audit",
                     nullptr, 0, "cannot resolve"}),
    test_support::row_name{});

}  // namespace
