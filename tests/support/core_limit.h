// For tests that check which core limit the bridge's children get: run in a
// forked child, it gives the process a core limit the user could have set,
// then lets it keep itself private as the bridge does (its own limit 0).
#pragma once

#include <sys/resource.h>

#include "platform/process.h"

namespace test_support {

// The nonzero limit the process was given before it made itself private, or
// 0 when a step failed (the limit could not be set, or was not dropped).
inline rlim_t keep_private_over_a_users_core_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_CORE, &lim) != 0) return 0;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 1048576 : lim.rlim_max;
  if (lim.rlim_cur == 0 || setrlimit(RLIMIT_CORE, &lim) != 0) return 0;
  const rlim_t users = lim.rlim_cur;
  process_keep_private();
  if (getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0) return 0;
  return users;
}

}  // namespace test_support
