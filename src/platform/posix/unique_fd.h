// An owned POSIX file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

struct unique_fd {
  int fd = -1;
  explicit unique_fd(int f) : fd(f) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  // Closes the descriptor now (if any); the owner then holds none.
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};
