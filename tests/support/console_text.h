// What a terminal's output shows, without its control sequences: CSI (ESC [
// ... final byte), OSC (ESC ] ... BEL or ESC \) and two-byte escapes. A
// Windows pseudo console paints its screen with them (cursor hidden and
// shown around each frame, lines cleared), so the tests look for text in this.
#pragma once

#include <string>

namespace test_support {

inline std::string console_text(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\x1b') {
      out += raw[i];
      continue;
    }
    if (i + 1 >= raw.size()) break;
    const char kind = raw[++i];
    if (kind == '[') {
      while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
      ++i;
    } else if (kind == ']') {
      while (i + 1 < raw.size() && raw[i + 1] != '\x07' &&
             !(raw[i + 1] == '\x1b' && i + 2 < raw.size() && raw[i + 2] == '\\'))
        ++i;
      i += i + 1 < raw.size() && raw[i + 1] == '\x07' ? 1 : 2;
    }
  }
  return out;
}

}  // namespace test_support
