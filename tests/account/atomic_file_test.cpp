// The lock file and the replacing write, on real files in a temporary
// directory; these run on Windows (under Wine) as well.
#include "account/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileLock, ASecondHolderWaitsItsBoundAndThenGetsTheFreedLock) {
  temp_dir dir;
  const std::string path = dir.file("store.lock");
  atomic_file_lock first;
  ASSERT_EQ(atomic_file_lock_take(first, path.c_str(), 0), 0);
  EXPECT_TRUE(std::filesystem::exists(path));

  // Another open of the lock file, as another process has it: refused after
  // the wait, without giving up early.
  atomic_file_lock second;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(atomic_file_lock_take(second, path.c_str(), 300), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
  EXPECT_EQ(second.handle, -1);

  atomic_file_lock_release(first);
  EXPECT_EQ(first.handle, -1);
  EXPECT_EQ(atomic_file_lock_take(second, path.c_str(), 0), 0);
  // The lock file stays for the next holder.
  atomic_file_lock_release(second);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Released by going out of scope too.
  {
    atomic_file_lock scoped;
    ASSERT_EQ(atomic_file_lock_take(scoped, path.c_str(), 0), 0);
  }
  EXPECT_EQ(atomic_file_lock_take(first, path.c_str(), 0), 0);
}

TEST(AtomicFileLock, ALockFileThatCannotBeOpenedIsAnError) {
  temp_dir dir;
  std::filesystem::create_directories(dir.file("taken/x"));  // a directory in its place
  atomic_file_lock lock;
  EXPECT_EQ(atomic_file_lock_take(lock, dir.file("taken").c_str(), 100), -2);
  EXPECT_EQ(atomic_file_lock_take(lock, dir.file("missing/store.lock").c_str(), 100), -2);
  EXPECT_EQ(lock.handle, -1);
}

TEST(AtomicFile, CommitReplacesTheTargetWholeAndLeavesNothingElse) {
  temp_dir dir;
  const std::string target = dir.file("store.json");
  write_file(target, "old contents that are longer than the new ones\n");
  // What a crashed writer of another scheme left: not ours to touch.
  write_file(target + ".tmp", "leftover");

  atomic_file f;
  ASSERT_EQ(atomic_file_begin(f, target.c_str()), 0);
  ASSERT_NE(f.stream, nullptr);
  const std::string temp = f.temp_path;
  EXPECT_EQ(temp.rfind(target + ".", 0), 0u) << temp;
  EXPECT_EQ(temp.size(), target.size() + 1 + 16 + 4) << temp;
  EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
  // Until the commit the target is the old file.
  EXPECT_EQ(read_file(target), "old contents that are longer than the new ones\n");
  ASSERT_GE(std::fputs("{\n}\n", f.stream), 0);
  ASSERT_EQ(atomic_file_commit(f), 0);
  EXPECT_EQ(f.stream, nullptr);

  // Written in text mode: Windows ends its lines with CR LF on disk.
#ifdef _WIN32
  EXPECT_EQ(read_file(target), "{\r\n}\r\n");
#else
  EXPECT_EQ(read_file(target), "{\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  EXPECT_EQ(read_file(target + ".tmp"), "leftover");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"store.json", "store.json.tmp"}));
}

TEST(AtomicFile, EachWriterGetsATemporaryFileOfItsOwn) {
  temp_dir dir;
  const std::string target = dir.file("store.json");
  atomic_file a;
  atomic_file b;
  ASSERT_EQ(atomic_file_begin(a, target.c_str()), 0);
  ASSERT_EQ(atomic_file_begin(b, target.c_str()), 0);
  EXPECT_STRNE(a.temp_path, b.temp_path);
  ASSERT_GE(std::fputs("a", a.stream), 0);
  ASSERT_GE(std::fputs("b", b.stream), 0);
  // Abandoning one leaves the target and the other writer alone.
  const std::string a_temp = a.temp_path;
  ASSERT_TRUE(std::filesystem::exists(a_temp));
  atomic_file_abort(a);
  EXPECT_FALSE(std::filesystem::exists(a_temp));
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_EQ(atomic_file_commit(b), 0);
  EXPECT_EQ(read_file(target), "b");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"store.json"}));
}

TEST(AtomicFile, AFailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  temp_dir dir;
  // A non-empty directory where the file should go cannot be replaced.
  const std::string target = dir.file("store.json");
  std::filesystem::create_directories(target + "/inside");
  atomic_file f;
  ASSERT_EQ(atomic_file_begin(f, target.c_str()), 0);
  ASSERT_GE(std::fputs("new", f.stream), 0);
  EXPECT_EQ(atomic_file_commit(f), -1);
  EXPECT_TRUE(std::filesystem::is_directory(target + "/inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"store.json"}));

  // A directory that does not exist: nothing can be created.
  atomic_file g;
  EXPECT_EQ(atomic_file_begin(g, dir.file("missing/store.json").c_str()), -1);
  EXPECT_EQ(g.stream, nullptr);
}

}  // namespace
