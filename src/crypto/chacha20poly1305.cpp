#include "crypto/chacha20poly1305.h"

#include <cstring>

#include "crypto/wipe.h"

// The constant-time check under valgrind builds this file with QB_CT_VALGRIND:
// the one value that may leave the secret domain, whether a tag matched, is
// then marked as defined before it is branched on. Normal builds get nothing.
#ifdef QB_CT_VALGRIND
#include <valgrind/memcheck.h>
#define QB_CT_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define QB_CT_DECLASSIFY(p, n) ((void)0)
#endif

namespace {

using u32 = uint32_t;
using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr size_t chacha_block_len = 64;
// Blocks computed side by side: lane loops of this width vectorise on every
// target with 128-bit vectors (SSE2, NEON) without target-specific code.
constexpr size_t chacha_lanes = 4;
constexpr size_t chacha_group_len = chacha_block_len * chacha_lanes;
constexpr int chacha_double_rounds = 10;
// "expand 32-byte k" as four little-endian words.
constexpr u32 chacha_sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

constexpr size_t poly_block_len = 16;
constexpr size_t poly_key_len = 32;
constexpr u64 mask44 = (u64{1} << 44) - 1;
constexpr u64 mask42 = (u64{1} << 42) - 1;
// 2^130 in the top limb (bit 128 of the block, set on every full block).
constexpr u64 poly_hibit = u64{1} << 40;
// 2^130 = 5 (mod 2^130 - 5): the weight of a carry out of the top limb.
constexpr u64 poly_fold = 5;

inline u32 load32_le(const uint8_t* p) {
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}
inline u64 load64_le(const uint8_t* p) {
  return u64{load32_le(p)} | (u64{load32_le(p + 4)} << 32);
}
inline void store32_le(uint8_t* p, u32 v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void store64_le(uint8_t* p, u64 v) {
  store32_le(p, static_cast<u32>(v));
  store32_le(p + 4, static_cast<u32>(v >> 32));
}
inline u32 rotl32(u32 x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The ChaCha20 state of one call: constants, key, counter, nonce.
void chacha_setup(u32 st[16], const uint8_t* key, u64 nonce, u64 counter) {
  for (int i = 0; i < 4; ++i) st[i] = chacha_sigma[i];
  for (int i = 0; i < 8; ++i) st[4 + i] = load32_le(key + 4 * i);
  st[12] = static_cast<u32>(counter);
  st[13] = static_cast<u32>(counter >> 32);
  st[14] = static_cast<u32>(nonce);
  st[15] = static_cast<u32>(nonce >> 32);
}

#define QB_CHACHA_QR(a, b, c, d)              \
  for (size_t l = 0; l < chacha_lanes; ++l) { \
    x[a][l] += x[b][l];                       \
    x[d][l] = rotl32(x[d][l] ^ x[a][l], 16);  \
    x[c][l] += x[d][l];                       \
    x[b][l] = rotl32(x[b][l] ^ x[c][l], 12);  \
    x[a][l] += x[b][l];                       \
    x[d][l] = rotl32(x[d][l] ^ x[a][l], 8);   \
    x[c][l] += x[d][l];                       \
    x[b][l] = rotl32(x[b][l] ^ x[c][l], 7);   \
  }

// out = in XOR keystream (or the keystream when in is null) from state st,
// four blocks at a time. The working state lives in locals of this function
// only, so the compiler can keep it in vector registers.
void chacha_stream(uint8_t* out, const uint8_t* in, size_t len, u32 st[16]) {
  uint8_t ks[chacha_group_len];
  u32 x[16][chacha_lanes];
  u32 init[16][chacha_lanes];
  u64 counter = u64{st[12]} | (u64{st[13]} << 32);
  for (int w = 0; w < 16; ++w)
    for (size_t l = 0; l < chacha_lanes; ++l) init[w][l] = st[w];
  while (len > 0) {
    for (size_t l = 0; l < chacha_lanes; ++l) {
      init[12][l] = static_cast<u32>(counter + l);
      init[13][l] = static_cast<u32>((counter + l) >> 32);
    }
    for (int w = 0; w < 16; ++w)
      for (size_t l = 0; l < chacha_lanes; ++l) x[w][l] = init[w][l];
    for (int i = 0; i < chacha_double_rounds; ++i) {
      QB_CHACHA_QR(0, 4, 8, 12)
      QB_CHACHA_QR(1, 5, 9, 13)
      QB_CHACHA_QR(2, 6, 10, 14)
      QB_CHACHA_QR(3, 7, 11, 15)
      QB_CHACHA_QR(0, 5, 10, 15)
      QB_CHACHA_QR(1, 6, 11, 12)
      QB_CHACHA_QR(2, 7, 8, 13)
      QB_CHACHA_QR(3, 4, 9, 14)
    }
    for (int w = 0; w < 16; ++w)
      for (size_t l = 0; l < chacha_lanes; ++l) x[w][l] += init[w][l];
    for (size_t l = 0; l < chacha_lanes; ++l)
      for (int w = 0; w < 16; ++w) store32_le(ks + chacha_block_len * l + 4 * w, x[w][l]);
    size_t n = len < chacha_group_len ? len : chacha_group_len;
    if (in) {
      for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ ks[i];
      in += n;
    } else {
      std::memcpy(out, ks, n);
    }
    out += n;
    len -= n;
    counter += chacha_lanes;
  }
  secure_wipe(ks, sizeof ks);
  secure_wipe(x, sizeof x);
  secure_wipe(init, sizeof init);
}

#undef QB_CHACHA_QR

// Poly1305 in radix 2^44 (three limbs) with 128-bit products.
struct poly1305 {
  u64 r[3];
  u64 h[3];
  u64 pad[2];
};

void poly_init(poly1305& p, const uint8_t key[poly_key_len]) {
  const u64 t0 = load64_le(key), t1 = load64_le(key + 8);
  // r is clamped as Poly1305 requires (the masks fold the clamp into the split).
  p.r[0] = t0 & 0xffc0fffffffULL;
  p.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
  p.r[2] = (t1 >> 24) & 0x00ffffffc0fULL;
  p.h[0] = p.h[1] = p.h[2] = 0;
  p.pad[0] = load64_le(key + 16);
  p.pad[1] = load64_le(key + 24);
}

// Absorbs whole 16-byte blocks; a partial tail is zero-padded to a full block,
// which is exactly the AEAD's padding to a multiple of 16.
void poly_blocks(poly1305& p, const uint8_t* m, size_t len) {
  const u64 r0 = p.r[0], r1 = p.r[1], r2 = p.r[2];
  const u64 s1 = r1 * (poly_fold << 2), s2 = r2 * (poly_fold << 2);
  u64 h0 = p.h[0], h1 = p.h[1], h2 = p.h[2];
  uint8_t last[poly_block_len];
  while (len > 0) {
    const uint8_t* b = m;
    if (len < poly_block_len) {
      std::memset(last, 0, sizeof last);
      std::memcpy(last, m, len);
      b = last;
    }
    const u64 t0 = load64_le(b), t1 = load64_le(b + 8);
    h0 += t0 & mask44;
    h1 += ((t0 >> 44) | (t1 << 20)) & mask44;
    h2 += ((t1 >> 24) & mask42) | poly_hibit;
    u128 d0 = (u128)h0 * r0 + (u128)h1 * s2 + (u128)h2 * s1;
    u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s2;
    u128 d2 = (u128)h0 * r2 + (u128)h1 * r1 + (u128)h2 * r0;
    u64 c = static_cast<u64>(d0 >> 44);
    h0 = static_cast<u64>(d0) & mask44;
    d1 += c;
    c = static_cast<u64>(d1 >> 44);
    h1 = static_cast<u64>(d1) & mask44;
    d2 += c;
    c = static_cast<u64>(d2 >> 42);
    h2 = static_cast<u64>(d2) & mask42;
    h0 += c * poly_fold;
    c = h0 >> 44;
    h0 &= mask44;
    h1 += c;
    size_t step = len < poly_block_len ? len : poly_block_len;
    m += step;
    len -= step;
  }
  p.h[0] = h0, p.h[1] = h1, p.h[2] = h2;
  secure_wipe(last, sizeof last);
}

// Final reduction mod 2^130 - 5 without branches, plus the pad, into the tag.
void poly_finish(poly1305& p, uint8_t tag[aead_tag_len]) {
  u64 h0 = p.h[0], h1 = p.h[1], h2 = p.h[2], c;
  c = h1 >> 44, h1 &= mask44, h2 += c;
  c = h2 >> 42, h2 &= mask42, h0 += c * poly_fold;
  c = h0 >> 44, h0 &= mask44, h1 += c;
  c = h1 >> 44, h1 &= mask44, h2 += c;
  c = h2 >> 42, h2 &= mask42, h0 += c * poly_fold;
  c = h0 >> 44, h0 &= mask44, h1 += c;
  // g = h + 5 - 2^130; keep g when it did not go negative (h >= p).
  u64 g0 = h0 + poly_fold;
  c = g0 >> 44, g0 &= mask44;
  u64 g1 = h1 + c;
  c = g1 >> 44, g1 &= mask44;
  u64 g2 = h2 + c - (u64{1} << 42);
  const u64 keep_g = (g2 >> 63) - 1;
  h0 = (h0 & ~keep_g) | (g0 & keep_g);
  h1 = (h1 & ~keep_g) | (g1 & keep_g);
  h2 = (h2 & ~keep_g) | (g2 & keep_g);
  const u64 t0 = p.pad[0], t1 = p.pad[1];
  h0 += t0 & mask44;
  c = h0 >> 44, h0 &= mask44;
  h1 += (((t0 >> 44) | (t1 << 20)) & mask44) + c;
  c = h1 >> 44, h1 &= mask44;
  h2 += ((t1 >> 24) & mask42) + c;
  h2 &= mask42;
  store64_le(tag, h0 | (h1 << 44));
  store64_le(tag + 8, (h1 >> 20) | (h2 << 24));
  secure_wipe(&p, sizeof p);
}

// Tag over ad, padding, ciphertext, padding and both lengths (RFC 8439 2.8),
// keyed from keystream block 0 of state st.
void aead_tag(uint8_t tag[aead_tag_len], u32 st[16], u64 first_block, std::span<const uint8_t> ad,
              const uint8_t* ct, size_t ct_len) {
  uint8_t poly_key[poly_key_len];
  st[12] = static_cast<u32>(first_block);
  st[13] = static_cast<u32>(first_block >> 32);
  chacha_stream(poly_key, nullptr, sizeof poly_key, st);
  poly1305 p;
  poly_init(p, poly_key);
  poly_blocks(p, ad.data(), ad.size());
  poly_blocks(p, ct, ct_len);
  uint8_t lens[poly_block_len];
  store64_le(lens, ad.size());
  store64_le(lens + 8, ct_len);
  poly_blocks(p, lens, sizeof lens);
  poly_finish(p, tag);
  secure_wipe(poly_key, sizeof poly_key);
}

// The core of both nonce forms: block counter starts at `first_block` for the
// one-time key and goes on from first_block + 1 for the data.
int seal_core(std::span<uint8_t> out, const uint8_t* key, u64 nonce, u64 first_block,
              std::span<const uint8_t> ad, std::span<const uint8_t> pt) {
  if (out.size() < pt.size() || out.size() - pt.size() < aead_tag_len) return -1;
  u32 st[16];
  chacha_setup(st, key, nonce, first_block + 1);
  chacha_stream(out.data(), pt.data(), pt.size(), st);
  aead_tag(out.data() + pt.size(), st, first_block, ad, out.data(), pt.size());
  secure_wipe(st, sizeof st);
  return 0;
}

int open_core(std::span<uint8_t> out, const uint8_t* key, u64 nonce, u64 first_block,
              std::span<const uint8_t> ad, std::span<const uint8_t> sealed) {
  if (sealed.size() < aead_tag_len) return -1;
  const size_t ct_len = sealed.size() - aead_tag_len;
  if (out.size() < ct_len) return -1;
  u32 st[16];
  chacha_setup(st, key, nonce, first_block);
  uint8_t tag[aead_tag_len];
  aead_tag(tag, st, first_block, ad, sealed.data(), ct_len);
  // All 16 bytes are compared, differences ORed together: no early exit.
  u32 diff = 0;
  for (size_t i = 0; i < aead_tag_len; ++i) diff |= tag[i] ^ sealed[ct_len + i];
  // 1 when every byte matched, 0 otherwise, without a comparison on diff.
  u32 ok = 1 & ((diff - 1) >> 8);
  secure_wipe(tag, sizeof tag);
  QB_CT_DECLASSIFY(&ok, sizeof ok);
  if (!ok) {
    secure_wipe(st, sizeof st);
    return -1;
  }
  st[12] = static_cast<u32>(first_block + 1);
  st[13] = static_cast<u32>((first_block + 1) >> 32);
  chacha_stream(out.data(), sealed.data(), ct_len, st);
  secure_wipe(st, sizeof st);
  return 0;
}

// The RFC 8439 nonce's first word sits where this cipher keeps the high half
// of the block counter; the other eight bytes are the 64-bit nonce.
void split_nonce96(const uint8_t* nonce, u64& first_block, u64& nonce64) {
  first_block = u64{load32_le(nonce)} << 32;
  nonce64 = load64_le(nonce + 4);
}

}  // namespace

void chacha20_xor(uint8_t* out, const uint8_t* in, size_t len,
                  std::span<const uint8_t, chacha20_key_len> key, uint64_t nonce,
                  uint64_t counter) {
  u32 st[16];
  chacha_setup(st, key.data(), nonce, counter);
  chacha_stream(out, in, len, st);
  secure_wipe(st, sizeof st);
}

int aead_seal(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key, uint64_t n,
              std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) {
  return seal_core(out, key.data(), n, 0, ad, plaintext);
}

int aead_open(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key, uint64_t n,
              std::span<const uint8_t> ad, std::span<const uint8_t> sealed) {
  return open_core(out, key.data(), n, 0, ad, sealed);
}

int aead_seal_nonce96(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key,
                      std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> plaintext) {
  if (nonce.size() != aead_nonce96_len) return -1;
  u64 first_block, nonce64;
  split_nonce96(nonce.data(), first_block, nonce64);
  return seal_core(out, key.data(), nonce64, first_block, ad, plaintext);
}

int aead_open_nonce96(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key,
                      std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> sealed) {
  if (nonce.size() != aead_nonce96_len) return -1;
  u64 first_block, nonce64;
  split_nonce96(nonce.data(), first_block, nonce64);
  return open_core(out, key.data(), nonce64, first_block, ad, sealed);
}
