// SHA-1, for the one place the WebSocket handshake needs it: the server's
// Sec-WebSocket-Accept answer. It protects nothing; the Noise session does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t sha1_hash_len = 20;
inline constexpr size_t sha1_block_len = 64;

struct sha1_state {
  uint32_t h[5];
  uint64_t length;  // bytes absorbed so far
  uint8_t buf[sha1_block_len];
  size_t buflen;  // bytes held in buf
};

void sha1_init(sha1_state& s);
// Absorbs `data`; any length, in any number of calls.
void sha1_update(sha1_state& s, std::span<const uint8_t> data);
// Writes the digest to `out`; the state is spent.
void sha1_final(sha1_state& s, std::span<uint8_t, sha1_hash_len> out);
// One-shot SHA-1 of `data`.
void sha1(std::span<uint8_t, sha1_hash_len> out, std::span<const uint8_t> data);
