// Time as the program measures it: one monotonic clock for every time-out,
// deadline and activity time, and a pause that lasts as long as asked. Part
// of the platform layer, which keeps every difference between the systems
// behind small headers like this one (one implementation file per system,
// chosen by the build), so that the code above it holds no platform branches.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock (unaffected by changes to the wall
// clock); only differences between two readings mean anything.
int64_t monotonic_ms();

// The same clock in microseconds, as finely as the system keeps it (whole
// milliseconds on Windows).
int64_t monotonic_us();

// Pauses the calling thread for `ms` milliseconds in all (none for 0 or
// less); a signal arriving meanwhile does not cut the pause short.
void clock_sleep_ms(int ms);
