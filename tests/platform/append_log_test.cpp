// Record files on every system: lines appended to what is there, the file
// moved to "<path>.1" (replacing the older one) when a line would take it
// past its limit, and only regular files opened.
#include "platform/append_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;

// A line of `n` bytes, its line feed included, made of `c`.
std::string line_of(size_t n, char c) {
  return std::string(n - 1, c) + "\n";
}

TEST(AppendLog, AddsToWhatIsThere) {
  temp_dir dir;
  const std::string path = dir.file("record");
  test_support::write_file(path, "older\n");
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, path.c_str(), 1000), 0) << why;
  ASSERT_EQ(append_log_write(log, why, "one\n"), 0) << why;
  ASSERT_EQ(append_log_write(log, why, "two\n"), 0) << why;
  append_log_close(log);
  append_log_close(log);  // again: nothing
  EXPECT_EQ(read_file(path), "older\none\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

// Lines of 40 bytes under a limit of 100: two fit, the third starts a new
// file; the next rotation replaces the previous file.
TEST(AppendLog, RotatesAtItsLimitKeepingOnePreviousFile) {
  temp_dir dir;
  const std::string path = dir.file("record");
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, path.c_str(), 100), 0) << why;
  const std::string lines[] = {line_of(40, 'a'), line_of(40, 'b'), line_of(40, 'c'),
                               line_of(40, 'd'), line_of(40, 'e')};
  struct after_line {
    std::string current;
    std::string previous;  // "-": none
  };
  const after_line expected[] = {
      {lines[0], "-"},
      {lines[0] + lines[1], "-"},
      {lines[2], lines[0] + lines[1]},
      {lines[2] + lines[3], lines[0] + lines[1]},
      {lines[4], lines[2] + lines[3]},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(append_log_write(log, why, lines[i]), 0) << why;
    EXPECT_EQ(read_file(path), expected[i].current);
    if (expected[i].previous == "-")
      EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    else
      EXPECT_EQ(read_file(path + ".1"), expected[i].previous);
  }
  append_log_close(log);
}

// A line longer than the limit still goes in whole, alone in its file.
TEST(AppendLog, ALineLongerThanTheLimitGoesInWhole) {
  temp_dir dir;
  const std::string path = dir.file("record");
  append_log log;
  char why[append_log_why_size] = {};
  ASSERT_EQ(append_log_open(log, why, path.c_str(), 10), 0) << why;
  const std::string big = line_of(50, 'x');
  ASSERT_EQ(append_log_write(log, why, big), 0) << why;
  EXPECT_EQ(read_file(path), big);
  ASSERT_EQ(append_log_write(log, why, "small\n"), 0) << why;
  EXPECT_EQ(read_file(path), "small\n");
  EXPECT_EQ(read_file(path + ".1"), big);
  append_log_close(log);
}

TEST(AppendLog, OpensOnlyARegularFileInADirectoryThatExists) {
  temp_dir dir;
  std::filesystem::create_directory(dir.file("a-directory"));
  struct open_case {
    const char* name;
    std::string path;
  };
  const open_case cases[] = {
      {"a directory", dir.file("a-directory")},
      {"a file in a directory that does not exist", dir.file("missing/record")},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    append_log log;
    char why[append_log_why_size] = {};
    EXPECT_EQ(append_log_open(log, why, c.path.c_str(), 100), -1);
    EXPECT_NE(why[0], '\0');
    EXPECT_EQ(log.fd, -1);
    char again[append_log_why_size] = {};
    EXPECT_EQ(append_log_write(log, again, "x\n"), -1);
  }
}

}  // namespace
