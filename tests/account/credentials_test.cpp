#include "account/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Restores the default profile after a test that selects another.
struct profile_guard {
  ~profile_guard() { (void)select_profile("default"); }
};

TEST(ProfileName, AcceptsAndRejects) {
  struct row {
    std::string name;
    bool ok;
  };
  const row rows[] = {
      {"", true},
      {"work", true},
      {"A-z_0.9", true},
      {std::string(127, 'a'), true},
      {std::string(128, 'a'), false},
      {"has space", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"quote'", false},
  };
  for (const auto& r : rows) EXPECT_EQ(profile_name_ok(r.name.c_str()), r.ok) << r.name;
  EXPECT_TRUE(profile_name_ok(nullptr));
}

TEST(ProfileName, SelectSetsCurrentAndRefusesBadNames) {
  profile_guard guard;
  EXPECT_STREQ(current_profile(), "default");
  ASSERT_EQ(select_profile("work"), 0);
  EXPECT_STREQ(current_profile(), "work");

  testing::internal::CaptureStderr();
  EXPECT_EQ(select_profile("a/b"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: invalid profile name 'a/b' (allowed: A-Z a-z 0-9 . _ -)\n");
  EXPECT_STREQ(current_profile(), "work");

  const std::string longest(127, 'x');
  ASSERT_EQ(select_profile(longest.c_str()), 0);
  EXPECT_EQ(current_profile(), longest);

  ASSERT_EQ(select_profile(""), 0);
  EXPECT_STREQ(current_profile(), "default");
  ASSERT_EQ(select_profile(nullptr), 0);
  EXPECT_STREQ(current_profile(), "default");
}

}  // namespace
