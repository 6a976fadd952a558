// BLAKE2b-512 (unkeyed), HMAC over it, and the two-output HKDF of Noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t blake2b_hash_len = 64;    // digest length (Noise HASHLEN)
inline constexpr size_t blake2b_block_len = 128;  // compression block (Noise BLOCKLEN)

// One running hash; lives wherever the caller puts it (usually the stack).
struct blake2b_state {
  uint64_t h[8];                   // chain value
  uint64_t t[2];                   // bytes compressed so far, low word first
  uint8_t buf[blake2b_block_len];  // bytes not yet compressed
  uint64_t buflen;                 // bytes held in buf
  uint64_t outlen;                 // always 64
};

// Prepares `s` for BLAKE2b-512 with no key, salt or personalisation.
void blake2b_init(blake2b_state& s);
// Absorbs `data`; any length, in any number of calls.
void blake2b_update(blake2b_state& s, std::span<const uint8_t> data);
// Writes the 64-byte digest to `out` and wipes the whole state.
void blake2b_final(blake2b_state& s, std::span<uint8_t, blake2b_hash_len> out);
// One-shot BLAKE2b-512 of `data`.
void blake2b(std::span<uint8_t, blake2b_hash_len> out, std::span<const uint8_t> data);

// HMAC-BLAKE2b-512 of `data` with a 64-byte key. `out` may alias `key`.
void hmac_blake2b(std::span<uint8_t, blake2b_hash_len> out,
                  std::span<const uint8_t, blake2b_hash_len> key, std::span<const uint8_t> data);

// Noise HKDF with two outputs from chaining key `ck` and input key material
// `ikm` (may be empty). `out1` may alias `ck`.
void noise_hkdf(std::span<uint8_t, blake2b_hash_len> out1,
                std::span<uint8_t, blake2b_hash_len> out2,
                std::span<const uint8_t, blake2b_hash_len> ck, std::span<const uint8_t> ikm);
