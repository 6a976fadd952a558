// Staged commands on POSIX: real files in temporary directories.
#include "platform/command_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;

const std::string name = "0123456789abcdef0123456789abcdef";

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
    const std::string dir = base.file("quillmote-step-" + name);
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
  const std::string dir = base.file("quillmote-step-" + name);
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
  temp_dir root;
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
