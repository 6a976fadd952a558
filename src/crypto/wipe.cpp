#include "crypto/wipe.h"

#include <cstring>

void secure_wipe(void* data, size_t len) {
  if (len == 0) return;
  std::memset(data, 0, len);
#if defined(__GNUC__)
  // An empty asm that may read the memory: the stores above must happen, yet
  // no instruction is emitted.
  asm volatile("" : : "r"(data) : "memory");
#else
  // Other compilers: re-store through a volatile pointer, which they keep.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) p[i] = 0;
#endif
}
