// The reason a platform call failed, written into the caller's buffer: the
// one formatter behind the texts of the record file and the confinement (not
// for callers outside the layer).
#pragma once

#include <span>

// Writes the formatted reason into `why` (cut to fit; nothing when it is empty).
[[gnu::format(gnu_printf, 2, 3)]] void reason_say(std::span<char> why, const char* format, ...);
