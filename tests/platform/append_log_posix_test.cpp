// Record files on POSIX: owner-only whatever the umask (an existing one made
// so, another user's refused), a FIFO never opened, a link followed once at
// the start, a file moved away replaced by a new one, and a line cut short by
// the system taken back off the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/append_log.h"
#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AppendLogPosix, NewFilesAndExistingOnesAreTheOwnersAlone) {
  temp_dir dir;
  const mode_t old_mask = umask(0);
  append_log log;
  char why[append_log_why_size] = {};
  const std::string fresh = dir.file("fresh");
  ASSERT_EQ(append_log_open(log, why, fresh.c_str(), 30), 0) << why;
  ASSERT_EQ(append_log_write(log, why, std::string(20, 'a') + "\n"), 0) << why;
  ASSERT_EQ(append_log_write(log, why, std::string(20, 'b') + "\n"), 0) << why;  // rotates
  append_log_close(log);
  const std::string kept = dir.file("kept");
  test_support::write_file(kept, "");
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  ASSERT_EQ(append_log_open(log, why, kept.c_str(), 30), 0) << why;
  append_log_close(log);
  umask(old_mask);
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(fresh + ".1"), 0600u);
  EXPECT_EQ(mode_of(kept), 0600u);
}

// A record file another user made first (in a shared directory, say) would
// let that user read what was run and rewrite it: refused, and left alone.
TEST(AppendLogPosix, AnotherUsersFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string theirs = dir.file("theirs");
  test_support::write_file(theirs, "their line\n");
  ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
  ASSERT_EQ(chown(theirs.c_str(), 54321, 54321), 0);
  append_log log;
  char why[append_log_why_size] = {};
  EXPECT_EQ(append_log_open(log, why, theirs.c_str(), 1000), -1);
  EXPECT_NE(std::string(why).find("another user's file"), std::string::npos) << why;
  EXPECT_EQ(read_file(theirs), "their line\n");
  EXPECT_EQ(mode_of(theirs), 0666u);
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
}

TEST(AppendLogPosix, AFifoIsRefusedWithoutWaiting) {
  temp_dir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  append_log log;
  char why[append_log_why_size] = {};
  EXPECT_EQ(append_log_open(log, why, path.c_str(), 100), -1);  // returns at once: nobody reads
  EXPECT_NE(std::string(why).find("not a regular file"), std::string::npos) << why;
}

// The link is resolved when the record starts: rotation moves the file it
// led to, beside it, and never writes through a link put there later.
TEST(AppendLogPosix, ALinkIsFollowedOnceAtTheStart) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("real/record").c_str(), dir.file("link").c_str()), 0);
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, dir.file("link").c_str(), 30), 0) << why;
  ASSERT_EQ(append_log_write(log, why, std::string(20, 'a') + "\n"), 0) << why;
  ASSERT_EQ(append_log_write(log, why, std::string(20, 'b') + "\n"), 0) << why;
  EXPECT_EQ(read_file(dir.file("real/record.1")), std::string(20, 'a') + "\n");
  EXPECT_EQ(read_file(dir.file("real/record")), std::string(20, 'b') + "\n");
  // The file swapped for a link elsewhere: a new file takes its place, the
  // link's target is untouched.
  test_support::write_file(dir.file("elsewhere"), "untouched\n");
  ASSERT_EQ(unlink(dir.file("real/record").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("real/record").c_str()), 0);
  EXPECT_EQ(append_log_write(log, why, "c\n"), -1);
  EXPECT_EQ(read_file(dir.file("elsewhere")), "untouched\n");
  append_log_close(log);
}

TEST(AppendLogPosix, AFileMovedAwayIsStartedAgain) {
  temp_dir dir;
  const std::string path = dir.file("record");
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, path.c_str(), 1000), 0) << why;
  ASSERT_EQ(append_log_write(log, why, "one\n"), 0) << why;
  ASSERT_EQ(rename(path.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(append_log_write(log, why, "two\n"), 0) << why;
  append_log_close(log);
  EXPECT_EQ(read_file(dir.file("moved")), "one\n");
  EXPECT_EQ(read_file(path), "two\n");
}

// A file-size limit cuts the second line short: what went in is taken back
// off the file, and the third follows the first once there is room again.
TEST(AppendLogPosix, ALineCutShortIsTakenBack) {
  temp_dir dir;
  const std::string path = dir.file("record");
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, path.c_str(), 1000), 0) << why;
  ASSERT_EQ(append_log_write(log, why, "first\n"), 0) << why;
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int cut = append_log_write(log, why, "second line\n");
  const std::string cut_why = why;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old_action, nullptr), 0);
  EXPECT_EQ(cut, -1);
  EXPECT_NE(cut_why.find("only 4 of 12 bytes"), std::string::npos) << cut_why;
  EXPECT_NE(cut_why.find("the partial line was removed"), std::string::npos) << cut_why;
  EXPECT_EQ(read_file(path), "first\n");
  ASSERT_EQ(append_log_write(log, why, "third\n"), 0) << why;
  append_log_close(log);
  EXPECT_EQ(read_file(path), "first\nthird\n");
}

// A full disk: a small file system fills up while lines go in. Every line
// in the file is whole (a reader such as jq reads them all), and once there
// is room again the record carries on.
TEST(AppendLogPosix, AFullDiskLeavesOnlyWholeLines) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  temp_dir dir;
  const std::string mnt = dir.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount("qbtest", mnt.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const std::string path = mnt + "/record";
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, path.c_str(), 1 << 20), 0) << why;
  // Lines of 100 bytes do not divide the pages: the last one that fails goes
  // in only in part.
  const std::string line = std::string(99, 'x') + "\n";
  int written = 0;
  std::string failure;
  for (int i = 0; i < 1000; ++i) {
    if (append_log_write(log, why, line) != 0) {
      failure = why;
      break;
    }
    ++written;
  }
  EXPECT_GT(written, 0);
  EXPECT_NE(failure.find("the partial line was removed"), std::string::npos) << failure;
  EXPECT_EQ(read_file(path), [&] {
    std::string all;
    for (int i = 0; i < written; ++i) all += line;
    return all;
  }());
  // Room again: the next line follows the last whole one.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(append_log_write(log, why, "after\n"), 0) << why;
  append_log_close(log);
  EXPECT_EQ(read_file(path), "after\n");
  EXPECT_EQ(umount(mnt.c_str()), 0);
}

}  // namespace
