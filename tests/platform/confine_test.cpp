// Confinement's pieces: the answer to the kernel's version query, the rights
// a rule set asks for on each ABI, the path check against real directories
// and links, and on the real kernel a confined child next to a bridge that
// stays unconfined.
#include "platform/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/confine_posix.h"
#include "support/param_name.h"
#include "support/test_support.h"

namespace {

using test_support::temp_dir;

TEST(ConfineAbi, OnlyAKernelThatCanDenyTruncationWillDo) {
  struct abi_case {
    long abi;
    int error;
    const char* says;  // null: accepted
  };
  const abi_case cases[] = {
      {-1, ENOSYS, "this kernel has no Landlock"},
      {-1, EOPNOTSUPP, "Landlock is turned off"},
      {-1, EINVAL, "did not tell its version (Invalid argument)"},
      {0, 0, "(ABI 0) cannot deny truncating a file"},
      {1, 0, "(ABI 1) cannot deny truncating a file"},
      {2, 0, "(ABI 2) cannot deny truncating a file; confinement needs ABI 3"},
      {3, 0, nullptr},
      {6, 0, nullptr},
      {99, 0, nullptr},
  };
  for (const abi_case& c : cases) {
    SCOPED_TRACE(c.abi);
    char why[confine_why_size] = "untouched";
    int r = confine_abi_check(why, c.abi, c.error);
    if (c.says == nullptr) {
      EXPECT_EQ(r, 0);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
    }
  }
}

// A rule set may handle only rights the running kernel knows (it refuses the
// whole set otherwise): each right, and the scope, from the ABI that brought
// it; files get only rights that apply to a file.
TEST(ConfineRights, EachRightOnlyFromTheAbiThatBroughtIt) {
  struct introduced {
    unsigned long long right;
    long abi;
  };
  const introduced fs_rights[] = {
      {confine_fs_write_file, 1}, {confine_fs_remove_dir, 1}, {confine_fs_remove_file, 1},
      {confine_fs_make_char, 1},  {confine_fs_make_dir, 1},   {confine_fs_make_reg, 1},
      {confine_fs_make_sock, 1},  {confine_fs_make_fifo, 1},  {confine_fs_make_block, 1},
      {confine_fs_make_sym, 1},   {confine_fs_refer, 2},      {confine_fs_truncate, 3},
      {confine_fs_ioctl_dev, 5},
  };
  const unsigned long long file_applicable = confine_fs_execute | confine_fs_write_file |
                                             confine_fs_read_file | confine_fs_truncate |
                                             confine_fs_ioctl_dev;
  unsigned long long writing = 0;
  for (const introduced& i : fs_rights)
    if (i.right != confine_fs_ioctl_dev) writing |= i.right;
  for (long abi = 0; abi <= 8; ++abi) {
    SCOPED_TRACE(abi);
    const confine_rights r = confine_rights_for(abi);
    if (abi < confine_abi_min) {
      EXPECT_EQ(r.handled_fs, 0u);
      continue;
    }
    unsigned long long known = 0;
    for (const introduced& i : fs_rights)
      if (i.abi <= abi) known |= i.right;
    EXPECT_EQ(r.handled_fs & ~known, 0u);
    // Every right that writes is handled, and granted beneath a directory but
    // making device nodes, which is never granted.
    const unsigned long long devices = confine_fs_make_char | confine_fs_make_block;
    EXPECT_EQ(r.handled_fs & writing, writing);
    EXPECT_EQ(r.dir_rights, r.handled_fs & ~devices & ~confine_fs_ioctl_dev);
    EXPECT_EQ(r.dir_rights & devices, 0u);
    EXPECT_EQ(r.file_rights & devices, 0u);
    // Device ioctls are handled wherever the kernel can, and allowed only on
    // the single files (the terminal, the data sink).
    EXPECT_EQ((r.handled_fs & confine_fs_ioctl_dev) != 0, abi >= 5);
    EXPECT_EQ((r.file_rights & confine_fs_ioctl_dev) != 0, abi >= 5);
    // Signals stay inside from the ABI that can scope them.
    EXPECT_EQ((r.scoped & confine_scope_signal) != 0, abi >= 6);
    EXPECT_EQ(r.file_rights & ~file_applicable, 0u);
    EXPECT_EQ(r.file_rights & ~r.handled_fs, 0u);
    EXPECT_NE(r.file_rights & confine_fs_write_file, 0u);
    // Reading and running are never handled.
    EXPECT_EQ(r.handled_fs & (confine_fs_read_file | confine_fs_read_dir | confine_fs_execute), 0u);
    EXPECT_EQ(r.scoped != 0, abi >= 6);
    EXPECT_EQ(r.scoped & ~(confine_scope_abstract_unix_socket | confine_scope_signal), 0u);
  }
}

std::string real(const std::string& path) {
  char out[confine_path_size];
  return realpath(path.c_str(), out) != nullptr ? std::string(out) : std::string();
}

// A scratch tree: allowed/ (with sub/), allowed-two/ (a name the first is a
// prefix of), outside/, and links between them.
class ConfinePath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"allowed", "allowed/sub", "allowed-two", "outside"})
      ASSERT_EQ(mkdir(dir_.file(d).c_str(), 0700), 0);
    test_support::write_file(dir_.file("allowed/there"), "x");
    test_support::write_file(dir_.file("outside/there"), "x");
    struct link_row {
      const char* name;
      std::string target;
    };
    const link_row links[] = {
        {"allowed/out", dir_.file("outside")},
        {"allowed/in", "sub"},
        {"allowed/to-outside-file", dir_.file("outside/there")},
        {"allowed/dangling-out", dir_.file("outside/new")},
        {"allowed/dangling-in", "sub/new"},
        {"allowed/dangling-chain", "dangling-out"},
        {"allowed/loop", "loop"},
        {"outside/back-in", dir_.file("allowed/sub")},
    };
    for (const link_row& l : links)
      ASSERT_EQ(symlink(l.target.c_str(), dir_.file(l.name).c_str()), 0) << l.name;
    allowed_ = real(dir_.file("allowed"));
  }
  temp_dir dir_;
  std::string allowed_;
};

TEST_F(ConfinePath, LinksAndDotDotAreFollowedBeforeTheCheck) {
  struct path_case {
    const char* name;
    std::string path;
    int where;             // 0 beneath, 1 elsewhere, -1 unresolvable
    std::string resolved;  // relative to the scratch tree's real path
  };
  const std::string root = real(dir_.path());
  const path_case cases[] = {
      {"existing file", "allowed/there", 0, "allowed/there"},
      {"new file", "allowed/new", 0, "allowed/new"},
      {"new file deeper", "allowed/sub/new", 0, "allowed/sub/new"},
      {"the directory itself", "allowed", 0, "allowed"},
      {"dot dot staying inside", "allowed/sub/../new", 0, "allowed/new"},
      {"dot dot out", "allowed/../outside/new", 1, "outside/new"},
      {"a name the directory is a prefix of", "allowed-two/new", 1, "allowed-two/new"},
      {"link to a directory outside", "allowed/out/new", 1, "outside/new"},
      {"link to a file outside", "allowed/to-outside-file", 1, "outside/there"},
      {"link inside", "allowed/in/new", 0, "allowed/sub/new"},
      {"dangling link out", "allowed/dangling-out", 1, "outside/new"},
      {"dangling link in", "allowed/dangling-in", 0, "allowed/sub/new"},
      {"dangling chain out", "allowed/dangling-chain", 1, "outside/new"},
      {"link from outside back in", "outside/back-in/new", 0, "allowed/sub/new"},
      {"missing directory", "allowed/none/new", -1, ""},
      {"a link loop", "allowed/loop", -1, ""},
      {"a trailing slash", "allowed/new/", -1, ""},
      {"ends in dot dot", "allowed/none/..", -1, ""},
  };
  const char* const dirs[] = {allowed_.c_str()};
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[confine_path_size];
    const std::string path = dir_.file(c.path);
    EXPECT_EQ(confine_path_beneath(out, path.c_str(), dirs), c.where);
    EXPECT_EQ(out, c.resolved.empty() ? std::string() : root + "/" + c.resolved);
  }
}

TEST_F(ConfinePath, RelativePathsResolveFromTheWorkingDirectory) {
  const char* const dirs[] = {allowed_.c_str()};
  char here[confine_path_size];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir_.file("allowed/sub").c_str()), 0);
  char out[confine_path_size];
  int inside = confine_path_beneath(out, "new", dirs);
  const std::string first = out;
  int outside = confine_path_beneath(out, "../../outside/new", dirs);
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(first, allowed_ + "/sub/new");
  EXPECT_EQ(outside, 1);
  // The root as a confined directory holds everything.
  const char* const root[] = {"/"};
  EXPECT_EQ(confine_path_beneath(out, dir_.file("outside/new").c_str(), root), 0);
}

// What a confined child may write, on this kernel, next to its parent (the
// bridge) that may still write anywhere. The setup and the children run in a
// child of the test, which keeps the process's confinement to itself.
TEST(ConfineKernel, AChildIsConfinedAndTheBridgeIsNot) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("allowed").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  test_support::write_file(dir.file("victim"), "keep");
  const std::string allowed = dir.file("allowed");
  const std::string victim = dir.file("victim");
  // Each check: what the confined child tries, and the errno it must meet (0:
  // it must work).
  struct attempt {
    const char* name;
    int expect;
    int (*run)(const std::string& dir);
  };
  static const attempt attempts[] = {
      {"create inside", 0,
       [](const std::string& d) {
         return open((d + "/allowed/new").c_str(), O_WRONLY | O_CREAT, 0600);
       }},
      {"create outside", EACCES,
       [](const std::string& d) { return open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0600); }},
      {"write outside", EACCES,
       [](const std::string& d) { return open((d + "/victim").c_str(), O_WRONLY); }},
      {"truncate outside", EACCES,
       [](const std::string& d) { return truncate((d + "/victim").c_str(), 0); }},
      {"remove outside", EACCES,
       [](const std::string& d) { return unlink((d + "/victim").c_str()); }},
      {"read outside", 0,
       [](const std::string& d) { return open((d + "/victim").c_str(), O_RDONLY); }},
      {"write the data sink", 0, [](const std::string&) { return open("/dev/null", O_WRONLY); }},
      // With /dev/pts listed, a program may make a terminal of its own.
      {"make a pseudo-terminal", 0,
       [](const std::string&) {
         int master = posix_openpt(O_RDWR | O_NOCTTY);
         return master < 0 || grantpt(master) != 0 || unlockpt(master) != 0
                    ? -1
                    : open(ptsname(master), O_RDWR | O_NOCTTY);
       }},
      {"create in the sessions' temporary directory", 0,
       [](const std::string& d) {
         return open((d + "/tmp/quillmote-confined-" + std::to_string(geteuid()) + "/new").c_str(),
                     O_WRONLY | O_CREAT, 0600);
       }},
      // A device node in an allowed directory would lead anywhere.
      {"make a block device inside", EACCES,
       [](const std::string& d) {
         return mknod((d + "/allowed/disk").c_str(), S_IFBLK | 0600, makedev(7, 0));
       }},
      {"make a character device inside", EACCES,
       [](const std::string& d) {
         return mknod((d + "/allowed/mem").c_str(), S_IFCHR | 0600, makedev(1, 1));
       }},
      // Signals to what is outside the confinement: the bridge itself.
      {"signal the bridge", EPERM, [](const std::string&) { return kill(getppid(), SIGCONT); }},
      // A terminal that is not the session's own, opened by name: no ioctls
      // (no changing its settings, no typing into it).
      {"an ioctl on another terminal", EACCES,
       [](const std::string&) {
         int master = posix_openpt(O_RDWR | O_NOCTTY);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
         int other = open(ptsname(master), O_RDONLY | O_NOCTTY);
         termios t{};
         return other < 0 ? -1 : tcgetattr(other, &t);
       }},
  };
  pid_t bridge = fork();
  ASSERT_GE(bridge, 0);
  if (bridge == 0) {
    // The bridge: set up, confine one child per attempt, then write outside itself.
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    char why[confine_why_size];
    if (confine_setup(why, (allowed + ":/dev/pts").c_str()) != 0) {
      fprintf(stderr, "setup: %s\n", why);
      _exit(100);
    }
    int failed = 0;
    for (const attempt& a : attempts) {
      confine_child rules;
      if (confine_child_prepare(rules, -1) != 0 || rules.ruleset < 0) _exit(101);
      pid_t child = fork();
      if (child == 0) {
        if (confine_child_apply(rules) != 0) _exit(102);
        int r = a.run(dir.path());
        _exit(r >= 0 ? 0 : errno);
      }
      confine_child_release(rules);
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != a.expect) {
        fprintf(stderr, "%s: got %d\n", a.name, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        ++failed;
      }
    }
    // Never the bridge itself.
    int fd = open(dir.file("bridge-wrote").c_str(), O_WRONLY | O_CREAT, 0600);
    _exit(failed != 0 ? 103 : fd < 0 ? 104 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(bridge, &status, 0), bridge);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  EXPECT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

// The bridge's own write on the agent's behalf goes to the path that was
// checked: a link anywhere on it since (a directory swapped for one) fails.
TEST(ConfineKernel, TheCheckedPathOpensOnlyWithoutLinks) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("swapped").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("elsewhere/target").c_str(), dir.file("real/last").c_str()), 0);
  test_support::write_file(dir.file("elsewhere/target"), "untouched");
  struct open_case {
    const char* name;
    std::string path;
    int flags;
    int error;  // 0: it opens
  };
  const std::string root = real(dir.path());
  const open_case cases[] = {
      {"a new file", root + "/real/new", O_WRONLY | O_CREAT, 0},
      {"an existing file without creating", root + "/elsewhere/target", O_RDONLY, 0},
      {"a directory on the way that is a link", root + "/swapped/new", O_WRONLY | O_CREAT, ELOOP},
      {"a last part that is a link", root + "/real/last", O_WRONLY | O_CREAT, ELOOP},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    int fd = confine_open(c.path.c_str(), c.flags | O_CLOEXEC, 0600);
    EXPECT_EQ(fd >= 0 ? 0 : errno, c.error);
    if (fd >= 0) close(fd);
  }
  EXPECT_FALSE(access(dir.file("elsewhere/new").c_str(), F_OK) == 0);
  EXPECT_EQ(test_support::read_file(dir.file("elsewhere/target")), "untouched");
}

// Active confinement never lets a child start without rules.
// The sessions' temporary directory carries the user's number, so another
// user's directory (of the name once shared by all) blocks nobody; and what
// stands at this user's name must be a directory of this user's, not a link
// to one: it is opened once, without following links, and checked as opened.
TEST(ConfineKernel, TheTemporaryDirectoryIsThisUsersOwnAndNoLink) {
  const std::string own = "quillmote-confined-" + std::to_string(geteuid());
  struct temp_case {
    const char* name;
    std::string prepare;  // "old-name", "link", "theirs" or "open"
    bool accepted;
  };
  const temp_case cases[] = {
      {"a directory of the old shared name, open to all", "old-name", true},
      {"a link to a directory of this user's", "link", false},
      {"a directory anyone may write to", "open", false},
      {"another user's directory", "theirs", false},
  };
  for (const temp_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare == "theirs" && geteuid() != 0) continue;  // needs root to give it away
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("allowed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("target").c_str(), 0700), 0);
    const std::string at = dir.file("tmp/" + own);
    if (c.prepare == "old-name") {
      ASSERT_EQ(mkdir(dir.file("tmp/quillmote-confined").c_str(), 0700), 0);
      ASSERT_EQ(chmod(dir.file("tmp/quillmote-confined").c_str(), 0777), 0);
    } else if (c.prepare == "link") {
      ASSERT_EQ(symlink(dir.file("target").c_str(), at.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
      if (c.prepare == "open") {
        ASSERT_EQ(chmod(at.c_str(), 0777), 0);
      }
      if (c.prepare == "theirs") {
        ASSERT_EQ(chown(at.c_str(), 54321, 54321), 0);
      }
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("TMPDIR", dir.file("tmp").c_str(), 1);
      char why[confine_why_size];
      if (confine_setup(why, dir.file("allowed").c_str()) == 0)
        _exit(std::string(confine_temp_dir()).ends_with("/tmp/" + own) ? 0 : 3);
      _exit(std::string(why).find(own + " is not a private directory of this user") !=
                    std::string::npos
                ? 1
                : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.accepted ? 0 : 1);
    // Nothing was made through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("target")));
    if (c.prepare == "theirs") {
      ASSERT_EQ(chown(at.c_str(), 0, 0), 0);
    }
  }
}

TEST(ConfineKernel, NoRulesMeansNoChildOnceActive) {
  temp_dir dir;
  pid_t bridge = fork();
  ASSERT_GE(bridge, 0);
  if (bridge == 0) {
    setenv("TMPDIR", dir.path().c_str(), 1);
    confine_child none;
    int before = confine_child_apply(none);  // inactive: nothing to apply
    char why[confine_why_size];
    if (confine_setup(why, dir.path().c_str()) != 0) _exit(100);
    int after = confine_child_apply(none);
    _exit(before == 0 && after == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(bridge, &status, 0), bridge);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
