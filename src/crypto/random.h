// The one source of randomness: the operating system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Fills `out` from the system generator. Returns 0 when every byte was filled,
// -1 on failure; bytes not yet filled then keep their previous contents.
// Safe to call from any thread.
[[nodiscard]] int random_bytes(std::span<uint8_t> out);
