// Confinement on Windows: asking for it is refused with the reason, and
// nothing counts as confined.
#include <gtest/gtest.h>

#include <string>

#include "platform/confine.h"

namespace {

TEST(ConfineWindows, IsRefusedWithItsReason) {
  char why[confine_why_size] = {};
  EXPECT_EQ(confine_setup(why, "C:\\work"), -1);
  EXPECT_NE(std::string(why).find("Windows does not have"), std::string::npos) << why;
  EXPECT_FALSE(confine_active());
  EXPECT_EQ(confine_dir_count(), 0u);
  EXPECT_STREQ(confine_temp_dir(), "");
}

}  // namespace
