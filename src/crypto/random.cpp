#include "crypto/random.h"

#ifdef _WIN32
#include <windows.h>
// RtlGenRandom is exported from advapi32 under this name.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

int random_bytes(std::span<uint8_t> out) {
#ifdef _WIN32
  if (out.empty()) return 0;
  return SystemFunction036(out.data(), static_cast<ULONG>(out.size())) ? 0 : -1;
#else
  size_t done = 0;
  while (done < out.size()) {
    // Flags 0: block until the kernel's generator is seeded. A negative result
    // (an interruption included) is a failure, never a silent retry loop.
    long n = syscall(SYS_getrandom, out.data() + done, out.size() - done, 0);
    if (n < 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
#endif
}
