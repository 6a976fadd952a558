#include "platform/posix/child.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

void child_reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void child_close_inherited() {
#ifdef __linux__
  if (close_range(3, ~0U, 0) == 0) return;
#endif
  rlimit lim{};
  long top = 1024;  // the usual limit, for a system that will not tell
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    top = static_cast<long>(lim.rlim_cur);
  }
  for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
}
