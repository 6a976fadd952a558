// Wiping secrets: zeroing that the optimiser may not drop as a dead store.
#pragma once

#include <cstddef>

// Sets `len` bytes at `data` to zero, even when the memory is never read again.
void secure_wipe(void* data, size_t len);
