#include "crypto/cpu.h"

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>

namespace {

// CPUID leaf 1 reports OSXSAVE and AVX, the XCR0 register (read with XGETBV,
// which OSXSAVE makes safe to run) has the SSE and AVX state bits the OS
// saves, and leaf 7 reports AVX2.
bool ask_avx2() {
  constexpr unsigned leaf1_osxsave = 1u << 27, leaf1_avx = 1u << 28;
  constexpr unsigned leaf7_avx2 = 1u << 5;
  constexpr uint32_t xcr0_sse_avx = 0x6;
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, a, b, c, d);
  if ((c & (leaf1_osxsave | leaf1_avx)) != (leaf1_osxsave | leaf1_avx)) return false;
  uint32_t xcr0, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  if ((xcr0 & xcr0_sse_avx) != xcr0_sse_avx) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & leaf7_avx2) != 0;
}

}  // namespace

bool cpu_runs_avx2() {
  static const bool avx2 = ask_avx2();
  return avx2;
}
#else
bool cpu_runs_avx2() {
  return false;
}
#endif
