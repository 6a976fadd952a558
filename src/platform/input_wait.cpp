// The processor family and its read system call, on every system; the /proc
// building blocks where there is no /proc to read.
#include "platform/input_wait.h"

#include <span>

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

input_wait_call input_wait_call_of(input_wait_arch arch, long number) {
  struct numbered {
    long number;
    input_wait_call call;
  };
  // The kernel's own tables (arch/x86/entry/syscalls/syscall_64.tbl and the
  // generic include/uapi/asm-generic/unistd.h that AArch64 uses).
  static constexpr numbered x86_64[] = {
      {0, input_wait_call::read},      // read
      {7, input_wait_call::poll},      // poll
      {23, input_wait_call::select},   // select
      {232, input_wait_call::epoll},   // epoll_wait
      {270, input_wait_call::select},  // pselect6
      {271, input_wait_call::poll},    // ppoll
      {281, input_wait_call::epoll},   // epoll_pwait
      {441, input_wait_call::epoll},   // epoll_pwait2
  };
  static constexpr numbered aarch64[] = {
      {22, input_wait_call::epoll},   // epoll_pwait
      {63, input_wait_call::read},    // read
      {72, input_wait_call::select},  // pselect6
      {73, input_wait_call::poll},    // ppoll
      {441, input_wait_call::epoll},  // epoll_pwait2
  };
  std::span<const numbered> table;
  if (arch == input_wait_arch::x86_64) table = x86_64;
  if (arch == input_wait_arch::aarch64) table = aarch64;
  for (const numbered& n : table)
    if (n.number == number) return n.call;
  return input_wait_call::none;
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
