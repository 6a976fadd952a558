// The reason texts' formatter, on every system.
#include "platform/reason.h"

#include <stdarg.h>

#include <cstdio>

void reason_say(std::span<char> why, const char* format, ...) {
  if (why.empty()) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(why.data(), why.size(), format, args);
  va_end(args);
}
