// A descriptor limit for tests of what the bridge does when it can open
// nothing more. POSIX only, like the session tests that use it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace harness {

// While it is in force, this process can make no new descriptor: every one
// below the lowest free descriptor is taken, and the open-file limit is set
// there. restore() (or the end of its scope) puts the old limit back.
class descriptors_exhausted {
 public:
  descriptors_exhausted() {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    int lowest = dup(0);
    if (lowest < 0) return;
    close(lowest);
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    in_force_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~descriptors_exhausted() { restore(); }
  descriptors_exhausted(const descriptors_exhausted&) = delete;
  descriptors_exhausted& operator=(const descriptors_exhausted&) = delete;

  bool in_force() const { return in_force_; }
  // Whether the old limit is back.
  bool restore() {
    if (in_force_ && setrlimit(RLIMIT_NOFILE, &old_) == 0) in_force_ = false;
    return !in_force_;
  }

 private:
  rlimit old_{};
  bool in_force_ = false;
};

}  // namespace harness
