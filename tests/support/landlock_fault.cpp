// Runs a program on a kernel that seems to lack something of Landlock:
//
//   landlock_fault <call> <errno> <program> [args...]
//
// installs a seccomp filter under which the system call numbered <call>
// (444 landlock_create_ruleset, 446 landlock_restrict_self) fails with
// <errno> and every other call goes through, then executes the program. The
// filter is inherited by everything the program starts, so the bridge meets
// the same kernel at start-up and in every child. Linux only.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: landlock_fault <call> <errno> <program> [args...]\n");
    return 2;
  }
  const unsigned call = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const unsigned error = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const unsigned arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this processor"
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("landlock_fault: seccomp");
    return 2;
  }
  execv(argv[3], argv + 3);
  std::perror("landlock_fault: exec");
  return 2;
}
