// The awaiting-input probe on Windows: the shell's job and the system's
// thread list (see job_probe.cpp); the /proc building blocks find nothing.
#include "platform/input_wait.h"

#include "platform/windows/pty_windows.h"

int tty_input_wait_at(std::string_view, long, bool) {
  return 0;
}
int tty_input_wait(long) {
  return 0;
}
long input_wait_scan_group(std::string_view, long, bool) {
  return 0;
}

// The shell's job holds every process of the session: one of them with a
// thread waiting for the console is waiting for input.
int input_wait_probe(long& found, const pty_process& proc, bool) {
  return pty_job_waiting_for_input(found, proc);
}
