// Staged commands on POSIX: real files in temporary directories.
#include "platform/command_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;

const std::string name = "0123456789abcdef0123456789abcdef";

// The directory a step of this process is staged in, by its name.
std::string step_dir(const std::string& base, const std::string& step, long pid = getpid()) {
  return base + "/quillmote-step-" + std::to_string(pid) + "-" + step;
}

// The id of a process that has ended (and been reaped).
long ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Sets the umask for one scope.
struct umask_scope {
  mode_t old;
  explicit umask_scope(mode_t m) : old(umask(m)) {}
  ~umask_scope() { umask(old); }
};

}  // namespace

TEST(CommandFile, StagesTheBytesPrivatelyAndRemovesThemAgain) {
  temp_dir base;
  // Long lines, carriage returns and bytes above 0x7f, exactly as given.
  const std::string text = "{ " + std::string(20000, 'x') + "\r\necho '\xc3\xa9'\n}\n";
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    umask_scope scope(mask);
    char path[command_file_path_size];
    ASSERT_EQ(command_file_stage(path, base.path().c_str(), name, bytes_of(text)), 0);
    const std::string dir = step_dir(base.path(), name);
    EXPECT_EQ(std::string(path), dir + "/command");
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(mode_of(dir), S_IFDIR | 0700);
    EXPECT_EQ(mode_of(path), S_IFREG | 0600);
    command_file_remove(base.path().c_str(), name);
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(dir));
    // Once more: nothing there is not a failure.
    command_file_remove(base.path().c_str(), name);
  }
}

TEST(CommandFile, NeverUsesWhatIsAlreadyThereAndLeavesNothingOnFailure) {
  temp_dir base;
  temp_dir elsewhere;
  const std::string dir = step_dir(base.path(), name);
  struct failure_case {
    const char* name;
    std::string prepare;  // "dir", "link" or "" (nothing there)
    std::string base;
    std::string step;
  };
  const failure_case cases[] = {
      {"a directory of that name", "dir", base.path(), name},
      {"a link of that name", "link", base.path(), name},
      {"a missing base", "", base.file("missing"), name},
      {"an empty name", "", base.path(), ""},
      {"a name too long", "", base.path(), std::string(command_file_name_max + 1, 'a')},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare == "dir") {
      ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    } else if (c.prepare == "link") {
      ASSERT_EQ(symlink(elsewhere.path().c_str(), dir.c_str()), 0);
    }
    char path[command_file_path_size] = "junk";
    errno = 0;
    EXPECT_EQ(command_file_stage(path, c.base.c_str(), c.step, bytes_of("{ true\n}\n")), -1);
    EXPECT_NE(errno, 0);
    EXPECT_STREQ(path, "");
    // What was there stays as it was, and nothing was put anywhere.
    EXPECT_FALSE(exists(elsewhere.file("command")));
    EXPECT_FALSE(exists(dir + "/command"));
    if (c.prepare == "dir") {
      EXPECT_EQ(rmdir(dir.c_str()), 0);
    } else if (c.prepare == "link") {
      EXPECT_EQ(unlink(dir.c_str()), 0);
    }
    EXPECT_FALSE(exists(dir));
  }
}

TEST(CommandFile, BaseIsTheTemporaryDirectoryWhenNobodyElseCanSwapItsEntries) {
  temp_dir root_made;
  char real[PATH_MAX];
  ASSERT_NE(realpath(root_made.path().c_str(), real), nullptr);
  struct named {
    std::string path_;
    const std::string& path() const { return path_; }
    std::string file(const std::string& n) const { return path_ + "/" + n; }
  } root{real};
  const std::string own = root.file("own"), sticky = root.file("sticky"),
                    shared = root.file("shared"), quoted = root.file("it's"),
                    plain = root.file("file");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(quoted.c_str(), 0700), 0);
  test_support::write_file(plain, "x");
  std::string too_long(command_file_base_max + 1, 'd');
  too_long[0] = '/';
  const std::string slashes = own + "//";
  const std::string missing = root.file("missing");
  struct base_case {
    const char* name;
    const char* tmpdir;
    std::string want;
  };
  const base_case cases[] = {
      {"owner-only", own.c_str(), own},
      {"sticky", sticky.c_str(), sticky},
      {"trailing slashes", slashes.c_str(), own},
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"relative", "tmp", "/tmp"},
      {"missing", missing.c_str(), "/tmp"},
      {"a file", plain.c_str(), "/tmp"},
      {"writable by others", shared.c_str(), "/tmp"},
      {"with a quote", quoted.c_str(), "/tmp"},
      {"too long", too_long.c_str(), "/tmp"},
      {"the root", "/", "/tmp"},
  };
  for (const base_case& c : cases) {
    char out[command_file_base_max + 1] = "junk";
    EXPECT_EQ(command_file_choose_base(out, c.tmpdir), 0) << c.name;
    EXPECT_EQ(std::string(out), c.want) << c.name;
  }
}

// Where another user owns the directory, or any directory above it, or may
// write to one of them, that user could rename a step's directory away and
// put a command of theirs in its place: such a place is passed over. The
// runtime directory comes first when it is safe.
TEST(CommandFile, BaseIsPassedOverWhenAnotherUserCouldChangeAnyPartOfIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another user";
  temp_dir made;
  char real[PATH_MAX];
  ASSERT_NE(realpath(made.path().c_str(), real), nullptr);
  const std::string root = real;
  const uid_t other = 54321;  // no file of the system's belongs to it
  auto dir = [&](const std::string& rel, mode_t mode, uid_t owner) {
    const std::string p = root + "/" + rel;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
    EXPECT_EQ(chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0) << p;
    return p;
  };
  const std::string runtime = dir("runtime", 0700, geteuid());
  const std::string theirs_sticky = dir("theirs-sticky", 01777, other);
  const std::string theirs_open = dir("theirs-open", 0755, other);
  const std::string below_theirs = dir("theirs-open/mine", 0700, geteuid());
  const std::string open_parent = dir("open", 0777, geteuid());
  const std::string below_open = dir("open/mine", 0700, geteuid());
  const std::string sticky_parent = dir("sticky", 01777, geteuid());
  const std::string below_sticky = dir("sticky/mine", 0700, geteuid());
  const std::string link = root + "/link";
  ASSERT_EQ(symlink(runtime.c_str(), link.c_str()), 0);
  struct base_case {
    const char* name;
    const char* runtime_dir;
    const char* tmpdir;
    std::string want;
  };
  const base_case cases[] = {
      {"the runtime directory first", runtime.c_str(), below_sticky.c_str(), runtime},
      {"no runtime directory", nullptr, below_sticky.c_str(), below_sticky},
      {"a runtime directory of another user's", theirs_sticky.c_str(), below_sticky.c_str(),
       below_sticky},
      {"sticky but another user's", nullptr, theirs_sticky.c_str(), "/tmp"},
      {"beneath another user's directory", nullptr, below_theirs.c_str(), "/tmp"},
      {"beneath a directory anyone may change", nullptr, below_open.c_str(), "/tmp"},
      {"a link to a safe place is taken as where it leads", link.c_str(), nullptr, runtime},
  };
  for (const base_case& c : cases) {
    char out[command_file_base_max + 1] = "junk";
    EXPECT_EQ(command_file_choose_base(out, c.runtime_dir, c.tmpdir), 0) << c.name;
    EXPECT_EQ(std::string(out), c.want) << c.name;
  }
  // Given back so that the scratch directory can be removed.
  ASSERT_EQ(chown(theirs_sticky.c_str(), 0, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chown(theirs_open.c_str(), 0, static_cast<gid_t>(-1)), 0);
}

// What a bridge that was killed left behind is cleared by the next start:
// only this user's, and only when the bridge that made it is gone.
TEST(CommandFile, StaleStepDirectoriesOfEndedBridgesAreCleared) {
  temp_dir base;
  const long dead = ended_pid();
  struct stale_case {
    const char* name;
    std::string dir;
    bool cleared;
  };
  const stale_case cases[] = {
      {"an ended bridge's", step_dir(base.path(), "a", dead), true},
      {"a running bridge's", step_dir(base.path(), "b", getppid()), false},
      {"this process's own", step_dir(base.path(), "c"), false},
      {"no step directory", base.file("quillmote-stepper-" + std::to_string(dead) + "-d"), false},
  };
  for (const stale_case& c : cases) {
    ASSERT_EQ(mkdir(c.dir.c_str(), 0700), 0) << c.dir;
    test_support::write_file(c.dir + "/command", "rm -rf ~\n");
  }
  EXPECT_EQ(command_file_clear_stale(base.path().c_str()), 1u);
  for (const stale_case& c : cases) EXPECT_EQ(exists(c.dir), !c.cleared) << c.name;
}

// A stop by TERM, INT or HUP while a command is staged removes it, and the
// process still ends by that signal.
TEST(CommandFile, AStopBySignalRemovesWhatIsStaged) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    temp_dir base;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      char path[command_file_path_size];
      char second[command_file_path_size];
      int ok = command_file_stage(path, base.path().c_str(), name, bytes_of("{ true\n}\n")) == 0 &&
               command_file_stage(second, base.path().c_str(), "ab", bytes_of("x")) == 0;
      (void)!write(ready[1], ok ? "1" : "0", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    EXPECT_EQ(got, '1');
    EXPECT_TRUE(exists(step_dir(base.path(), name, pid)));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(exists(step_dir(base.path(), name, pid)));
    EXPECT_FALSE(exists(step_dir(base.path(), "ab", pid)));
  }
}
