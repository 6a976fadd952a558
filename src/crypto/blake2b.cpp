#include "crypto/blake2b.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

constexpr uint64_t blake2b_iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Parameter block word 0: digest length 64, key length 0, fanout 1, depth 1.
constexpr uint64_t blake2b_param0 = 0x01010000ULL | blake2b_hash_len;

constexpr uint8_t blake2b_sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// HMAC pads: the key block XORed with these bytes (RFC 2104).
constexpr uint8_t hmac_ipad = 0x36;
constexpr uint8_t hmac_opad = 0x5c;

inline uint64_t load64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void store64_le(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

inline uint64_t rotr64(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

// The G mixing function on four state words and two message words.
#define QB_B2B_G(r, i, a, b, c, d)              \
  do {                                          \
    a = a + b + m[blake2b_sigma[r][2 * i]];     \
    d = rotr64(d ^ a, 32);                      \
    c = c + d;                                  \
    b = rotr64(b ^ c, 24);                      \
    a = a + b + m[blake2b_sigma[r][2 * i + 1]]; \
    d = rotr64(d ^ a, 16);                      \
    c = c + d;                                  \
    b = rotr64(b ^ c, 63);                      \
  } while (0)

#define QB_B2B_ROUND(r)               \
  do {                                \
    QB_B2B_G(r, 0, v0, v4, v8, v12);  \
    QB_B2B_G(r, 1, v1, v5, v9, v13);  \
    QB_B2B_G(r, 2, v2, v6, v10, v14); \
    QB_B2B_G(r, 3, v3, v7, v11, v15); \
    QB_B2B_G(r, 4, v0, v5, v10, v15); \
    QB_B2B_G(r, 5, v1, v6, v11, v12); \
    QB_B2B_G(r, 6, v2, v7, v8, v13);  \
    QB_B2B_G(r, 7, v3, v4, v9, v14);  \
  } while (0)

// Compresses one 128-byte block into h. `last` is all ones for the final block.
// The state lives in named locals, so the compiler keeps it in registers and
// does not try (and fail) to vectorise it.
void blake2b_compress(uint64_t h[8], const uint64_t t[2], uint64_t last, const uint8_t* block) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64_le(block + 8 * i);
  uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  uint64_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint64_t v8 = blake2b_iv[0], v9 = blake2b_iv[1], v10 = blake2b_iv[2], v11 = blake2b_iv[3];
  uint64_t v12 = blake2b_iv[4] ^ t[0], v13 = blake2b_iv[5] ^ t[1];
  uint64_t v14 = blake2b_iv[6] ^ last, v15 = blake2b_iv[7];
  QB_B2B_ROUND(0);
  QB_B2B_ROUND(1);
  QB_B2B_ROUND(2);
  QB_B2B_ROUND(3);
  QB_B2B_ROUND(4);
  QB_B2B_ROUND(5);
  QB_B2B_ROUND(6);
  QB_B2B_ROUND(7);
  QB_B2B_ROUND(8);
  QB_B2B_ROUND(9);
  QB_B2B_ROUND(10);
  QB_B2B_ROUND(11);
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
  secure_wipe(m, sizeof m);
}

#undef QB_B2B_ROUND
#undef QB_B2B_G

inline void blake2b_count(blake2b_state& s, uint64_t n) {
  s.t[0] += n;
  s.t[1] += (s.t[0] < n) ? 1 : 0;
}

}  // namespace

void blake2b_init(blake2b_state& s) {
  for (int i = 0; i < 8; ++i) s.h[i] = blake2b_iv[i];
  s.h[0] ^= blake2b_param0;
  s.t[0] = s.t[1] = 0;
  std::memset(s.buf, 0, sizeof s.buf);
  s.buflen = 0;
  s.outlen = blake2b_hash_len;
}

void blake2b_update(blake2b_state& s, std::span<const uint8_t> data) {
  const uint8_t* in = data.data();
  size_t len = data.size();
  if (len == 0) return;
  // The last block, even a full one, stays buffered until final: only then
  // is it known to be last.
  size_t room = blake2b_block_len - s.buflen;
  if (len > room) {
    std::memcpy(s.buf + s.buflen, in, room);
    blake2b_count(s, blake2b_block_len);
    blake2b_compress(s.h, s.t, 0, s.buf);
    s.buflen = 0;
    in += room;
    len -= room;
    while (len > blake2b_block_len) {
      blake2b_count(s, blake2b_block_len);
      blake2b_compress(s.h, s.t, 0, in);
      in += blake2b_block_len;
      len -= blake2b_block_len;
    }
  }
  std::memcpy(s.buf + s.buflen, in, len);
  s.buflen += len;
}

void blake2b_final(blake2b_state& s, std::span<uint8_t, blake2b_hash_len> out) {
  blake2b_count(s, s.buflen);
  std::memset(s.buf + s.buflen, 0, blake2b_block_len - s.buflen);
  blake2b_compress(s.h, s.t, ~0ULL, s.buf);
  for (int i = 0; i < 8; ++i) store64_le(out.data() + 8 * i, s.h[i]);
  secure_wipe(&s, sizeof s);
}

void blake2b(std::span<uint8_t, blake2b_hash_len> out, std::span<const uint8_t> data) {
  blake2b_state s;
  blake2b_init(s);
  blake2b_update(s, data);
  blake2b_final(s, out);
}

void hmac_blake2b(std::span<uint8_t, blake2b_hash_len> out,
                  std::span<const uint8_t, blake2b_hash_len> key, std::span<const uint8_t> data) {
  // The key is exactly 64 bytes, shorter than the block: it is zero-padded to
  // 128 bytes, never hashed first.
  uint8_t ipad[blake2b_block_len];
  uint8_t opad[blake2b_block_len];
  uint8_t inner[blake2b_hash_len];
  for (size_t i = 0; i < blake2b_block_len; ++i) {
    uint8_t k = i < blake2b_hash_len ? key[i] : 0;
    ipad[i] = k ^ hmac_ipad;
    opad[i] = k ^ hmac_opad;
  }
  blake2b_state s;
  blake2b_init(s);
  blake2b_update(s, ipad);
  blake2b_update(s, data);
  blake2b_final(s, inner);
  blake2b_init(s);
  blake2b_update(s, opad);
  blake2b_update(s, inner);
  blake2b_final(s, out);
  secure_wipe(ipad, sizeof ipad);
  secure_wipe(opad, sizeof opad);
  secure_wipe(inner, sizeof inner);
}

void noise_hkdf(std::span<uint8_t, blake2b_hash_len> out1,
                std::span<uint8_t, blake2b_hash_len> out2,
                std::span<const uint8_t, blake2b_hash_len> ck, std::span<const uint8_t> ikm) {
  constexpr uint8_t first_counter = 0x01;
  constexpr uint8_t second_counter = 0x02;
  uint8_t temp_key[blake2b_hash_len];
  hmac_blake2b(temp_key, ck, ikm);
  // ck is not read after this point, so out1 may be the caller's ck.
  const uint8_t c1[1] = {first_counter};
  hmac_blake2b(out1, temp_key, c1);
  uint8_t buf[blake2b_hash_len + 1];
  std::memcpy(buf, out1.data(), blake2b_hash_len);
  buf[blake2b_hash_len] = second_counter;
  hmac_blake2b(out2, temp_key, buf);
  secure_wipe(buf, sizeof buf);
  secure_wipe(temp_key, sizeof temp_key);
}
