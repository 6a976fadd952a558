// The awaiting-input probe on Windows: the shell's job and the system's
// thread list (see job_probe.cpp).
#include "platform/input_wait.h"

#include "platform/windows/pty_windows.h"

// The shell's job holds every process of the session: one of them with a
// thread waiting for the console is waiting for input.
int input_wait_probe(long& found, const pty_process& proc, bool) {
  return pty_job_waiting_for_input(found, proc);
}
