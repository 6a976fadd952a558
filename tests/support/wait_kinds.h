// The forms of the wait set this system has, for tests that run once per form.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wait.h"

namespace test_support {

// Linux keeps sets in the kernel and has the portable poll form beside it.
inline std::vector<wait_kind> wait_kinds() {
#ifdef __linux__
  return {wait_kind::best, wait_kind::portable};
#else
  return {wait_kind::best};
#endif
}

inline std::string wait_kind_name(const ::testing::TestParamInfo<wait_kind>& p) {
  return p.param == wait_kind::best ? "Best" : "Portable";
}

}  // namespace test_support
