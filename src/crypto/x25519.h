// X25519 (RFC 7748): the Diffie-Hellman function on Curve25519.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t x25519_key_len = 32;  // scalars, u-coordinates and shared secrets

// The base point, u = 9, as 32 little-endian bytes.
inline constexpr uint8_t x25519_base_point[x25519_key_len] = {9};

// Writes scalar * u to `out` in canonical form. The scalar is stored unclamped
// and clamped on a copy here; the top bit of `u` is ignored. Constant time in
// the scalar and u. An all-zero result (low-order u) is for the caller to
// reject. `out` may alias either input.
void x25519(std::span<uint8_t, x25519_key_len> out, std::span<const uint8_t, x25519_key_len> scalar,
            std::span<const uint8_t, x25519_key_len> u);
