// The processor family and its read system call, on every system; the /proc
// building blocks where there is no /proc to read.
#include "platform/input_wait.h"

input_wait_arch input_wait_target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return input_wait_arch::x86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return input_wait_arch::aarch64;
#else
  return input_wait_arch::other;
#endif
}

long input_wait_read_syscall(input_wait_arch arch) {
  // The kernel's numbers: x86-64 keeps its historic table, AArch64 uses the
  // generic one, where read is 63.
  constexpr long read_x86_64 = 0;
  constexpr long read_aarch64 = 63;
  switch (arch) {
    case input_wait_arch::x86_64:
      return read_x86_64;
    case input_wait_arch::aarch64:
      return read_aarch64;
    case input_wait_arch::other:
      break;
  }
  return -1;
}

#ifndef __linux__

// Without /proc no process is seen blocked on its terminal.
int tty_input_wait_at(std::string_view, long, bool) {
  return 0;
}
long input_wait_scan_group(std::string_view, long, bool) {
  return 0;
}

#endif
