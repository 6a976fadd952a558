#include "crypto/chacha20poly1305.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "crypto/cpu.h"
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

// The eight-block AVX2 code exists on x86-64 only; elsewhere the portable
// code is all there is.
#if defined(__x86_64__) || defined(_M_X64)
#define QB_CHACHA_AVX2 1
#include <immintrin.h>
#endif

namespace {

using u32 = uint32_t;
using u64 = uint64_t;
using u128 = unsigned __int128;

// 128-bit vectors through the compiler's generic vector extension: SSE2 on
// x86-64, NEON on AArch64, without target-specific code.
using v4u = u32 __attribute__((vector_size(16)));
using v2q = u64 __attribute__((vector_size(16)));
using v8h = uint16_t __attribute__((vector_size(16)));
using v16b = uint8_t __attribute__((vector_size(16)));

#ifdef __clang__
#define QB_SHUFFLE2(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define QB_SHUFFLE2(a, b, ...) \
  __builtin_shuffle(a, b, std::remove_cvref_t<decltype(a)>{__VA_ARGS__})
#endif
#define QB_SHUFFLE1(a, ...) QB_SHUFFLE2(a, a, __VA_ARGS__)

constexpr bool host_le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr size_t chacha_block_len = 64;
// Four blocks side by side, one per vector lane: the state is 16 vectors, one
// per state word. More lanes would not fit the 16 registers of SSE2.
constexpr size_t chacha_lanes = 4;
constexpr size_t chacha_group_len = chacha_block_len * chacha_lanes;
constexpr int chacha_double_rounds = 10;
// "expand 32-byte k" as four little-endian words.
constexpr u32 chacha_sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

constexpr size_t poly_block_len = 16;
constexpr size_t poly_key_len = 32;
// Blocks absorbed per step with the powers r^4 .. r.
constexpr size_t poly_step_blocks = 4;
constexpr size_t poly_step_len = poly_block_len * poly_step_blocks;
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

// Byte order of each 32-bit word between memory (little-endian) and the host.
inline v4u word_bytes_le(v4u v) {
  if constexpr (host_le) return v;
  return (v4u)QB_SHUFFLE1((v16b)v, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}
inline v4u load_v(const uint8_t* p) {
  v4u v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_v(uint8_t* p, v4u v) {
  std::memcpy(p, &v, sizeof v);
}

template <int n>
inline v4u rotl(v4u x) {
  return (x << n) | (x >> (32 - n));
}
// By 16: swapping the halves of each word (pshuflw/pshufhw, rev32).
template <>
inline v4u rotl<16>(v4u x) {
  return (v4u)QB_SHUFFLE1((v8h)x, 1, 0, 3, 2, 5, 4, 7, 6);
}
#if (defined(__SSSE3__) || defined(__ARM_NEON)) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// By 8: one byte shuffle where the target has one (SSSE3, NEON); SSE2 alone
// has none, and an emulated one costs more than the shifts.
template <>
inline v4u rotl<8>(v4u x) {
  return (v4u)QB_SHUFFLE1((v16b)x, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
}
#endif

// A 4x4 transpose: four state words, one block a lane, to four words of
// each block.
inline void transpose4(v4u& a, v4u& b, v4u& c, v4u& d) {
  const v4u t0 = QB_SHUFFLE2(a, b, 0, 4, 1, 5), t1 = QB_SHUFFLE2(a, b, 2, 6, 3, 7);
  const v4u t2 = QB_SHUFFLE2(c, d, 0, 4, 1, 5), t3 = QB_SHUFFLE2(c, d, 2, 6, 3, 7);
  a = (v4u)QB_SHUFFLE2((v2q)t0, (v2q)t2, 0, 2);
  b = (v4u)QB_SHUFFLE2((v2q)t0, (v2q)t2, 1, 3);
  c = (v4u)QB_SHUFFLE2((v2q)t1, (v2q)t3, 0, 2);
  d = (v4u)QB_SHUFFLE2((v2q)t1, (v2q)t3, 1, 3);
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

// Two quarter rounds interleaved: enough independent work to hide latencies,
// and few enough live temporaries that SSE2's 16 registers hold the state with
// little spilling (four at once spilled more and ran slower).
#define QB_CHACHA_QR2(a0, b0, c0, d0, a1, b1, c1, d1) \
  a0 += b0, a1 += b1;                                 \
  d0 = rotl<16>(d0 ^ a0), d1 = rotl<16>(d1 ^ a1);     \
  c0 += d0, c1 += d1;                                 \
  b0 = rotl<12>(b0 ^ c0), b1 = rotl<12>(b1 ^ c1);     \
  a0 += b0, a1 += b1;                                 \
  d0 = rotl<8>(d0 ^ a0), d1 = rotl<8>(d1 ^ a1);       \
  c0 += d0, c1 += d1;                                 \
  b0 = rotl<7>(b0 ^ c0), b1 = rotl<7>(b1 ^ c1);

// The keystream of the four blocks from `counter` on, in block order:
// ks[4 * j + q] holds bytes 16q .. 16q + 15 of block j as host words.
// `between()` runs after double rounds 1, 3, 5, 7 and 9: the AEAD hands
// independent work to it (Poly1305 on earlier ciphertext, in the integer
// unit) that the processor overlaps with the rounds (in the vector unit).
template <typename Between>
[[gnu::always_inline]] inline void chacha_blocks4(v4u ks[16], const u32 st[16], u64 counter,
                                                  Between&& between) {
  v4u x0 = v4u{} + st[0], x1 = v4u{} + st[1], x2 = v4u{} + st[2], x3 = v4u{} + st[3];
  v4u x4 = v4u{} + st[4], x5 = v4u{} + st[5], x6 = v4u{} + st[6], x7 = v4u{} + st[7];
  v4u x8 = v4u{} + st[8], x9 = v4u{} + st[9], x10 = v4u{} + st[10], x11 = v4u{} + st[11];
  const u64 c1 = counter + 1, c2 = counter + 2, c3 = counter + 3;
  const v4u ctr_lo = {static_cast<u32>(counter), static_cast<u32>(c1), static_cast<u32>(c2),
                      static_cast<u32>(c3)};
  const v4u ctr_hi = {static_cast<u32>(counter >> 32), static_cast<u32>(c1 >> 32),
                      static_cast<u32>(c2 >> 32), static_cast<u32>(c3 >> 32)};
  v4u x12 = ctr_lo, x13 = ctr_hi, x14 = v4u{} + st[14], x15 = v4u{} + st[15];
  for (int i = 0; i < chacha_double_rounds; ++i) {
    QB_CHACHA_QR2(x0, x4, x8, x12, x1, x5, x9, x13)
    QB_CHACHA_QR2(x2, x6, x10, x14, x3, x7, x11, x15)
    QB_CHACHA_QR2(x0, x5, x10, x15, x1, x6, x11, x12)
    QB_CHACHA_QR2(x2, x7, x8, x13, x3, x4, x9, x14)
    if (i & 1) between();
  }
  x0 += st[0], x1 += st[1], x2 += st[2], x3 += st[3];
  x4 += st[4], x5 += st[5], x6 += st[6], x7 += st[7];
  x8 += st[8], x9 += st[9], x10 += st[10], x11 += st[11];
  x12 += ctr_lo, x13 += ctr_hi, x14 += st[14], x15 += st[15];
  transpose4(x0, x1, x2, x3);
  transpose4(x4, x5, x6, x7);
  transpose4(x8, x9, x10, x11);
  transpose4(x12, x13, x14, x15);
  ks[0] = x0, ks[1] = x4, ks[2] = x8, ks[3] = x12;
  ks[4] = x1, ks[5] = x5, ks[6] = x9, ks[7] = x13;
  ks[8] = x2, ks[9] = x6, ks[10] = x10, ks[11] = x14;
  ks[12] = x3, ks[13] = x7, ks[14] = x11, ks[15] = x15;
}

// The portable group: four blocks in 128-bit vectors.
struct chacha_x4 {
  static constexpr size_t lanes = chacha_lanes;
  static constexpr size_t group_len = chacha_group_len;

  // out = in XOR the keystream of the group from `counter`, or the raw
  // keystream when `in` is null; `between()` as in chacha_blocks4. The
  // keystream only ever sits in registers (and the compiler's spill slots).
  template <typename Between>
  [[gnu::always_inline]] static void group(uint8_t* out, const uint8_t* in, const u32 st[16],
                                           u64 counter, Between&& between) {
    v4u ks[16];
    chacha_blocks4(ks, st, counter, between);
    if (in) {
      for (int q = 0; q < 16; ++q)
        store_v(out + 16 * q, load_v(in + 16 * q) ^ word_bytes_le(ks[q]));
    } else {
      for (int q = 0; q < 16; ++q) store_v(out + 16 * q, word_bytes_le(ks[q]));
    }
  }
};

// out = in XOR ks for n bytes, or ks itself when `in` is null.
inline void xor_bytes(uint8_t* out, const uint8_t* in, size_t n, const uint8_t* ks) {
  if (!in) {
    std::memcpy(out, ks, n);
    return;
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) store_v(out + i, load_v(in + i) ^ load_v(ks + i));
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// The last, partial group (0 < len < L::group_len) of a stream: its
// keystream passes through `ks`, which the caller wipes.
template <typename L, typename Between>
[[gnu::always_inline]] inline void partial_group(uint8_t* out, const uint8_t* in, size_t len,
                                                 const u32 st[16], u64 counter,
                                                 uint8_t ks[L::group_len], Between&& between) {
  // A tail that four blocks cover costs only four.
  if constexpr (L::lanes > chacha_x4::lanes) {
    if (len <= chacha_x4::group_len) {
      chacha_x4::group(ks, nullptr, st, counter, between);
      xor_bytes(out, in, len, ks);
      return;
    }
  }
  L::group(ks, nullptr, st, counter, between);
  xor_bytes(out, in, len, ks);
}

#ifdef QB_CHACHA_AVX2
// Eight blocks side by side in AVX2's 256-bit registers, for processors and
// systems that have them (checked at run time). The functions carry the
// target themselves, so the rest of the program stays baseline x86-64. Their
// callers cannot be always_inline (a baseline function may not inline AVX2
// code), so each entry point is flattened instead: everything it calls is
// inlined into it and compiled for AVX2 there.
#define QB_AVX2 __attribute__((target("avx2")))
#define QB_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define QB_AVX2_ENTRY __attribute__((target("avx2"), flatten))

using v8u = u32 __attribute__((vector_size(32)));

QB_AVX2_INLINE v8u load_v8(const uint8_t* p) {
  v8u v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
QB_AVX2_INLINE void store_v8(uint8_t* p, v8u v) {
  std::memcpy(p, &v, sizeof v);
}
template <int n>
QB_AVX2_INLINE v8u rotl(v8u x) {
  return (x << n) | (x >> (32 - n));
}
// By 16 and by 8: one byte shuffle each (there is no vector rotate before
// AVX-512).
template <>
QB_AVX2_INLINE v8u rotl<16>(v8u x) {
  const __m256i by16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                        2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return (v8u)_mm256_shuffle_epi8((__m256i)x, by16);
}
template <>
QB_AVX2_INLINE v8u rotl<8>(v8u x) {
  const __m256i by8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,  //
                                       3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  return (v8u)_mm256_shuffle_epi8((__m256i)x, by8);
}

// The 4x4 transpose of transpose4 in each 128-bit half: afterwards a holds
// the four words of block 0 (low half) and block 4 (high half), b of 1 and 5,
// c of 2 and 6, d of 3 and 7.
QB_AVX2_INLINE void transpose4x2(v8u& a, v8u& b, v8u& c, v8u& d) {
  const __m256i t0 = _mm256_unpacklo_epi32((__m256i)a, (__m256i)b);
  const __m256i t1 = _mm256_unpackhi_epi32((__m256i)a, (__m256i)b);
  const __m256i t2 = _mm256_unpacklo_epi32((__m256i)c, (__m256i)d);
  const __m256i t3 = _mm256_unpackhi_epi32((__m256i)c, (__m256i)d);
  a = (v8u)_mm256_unpacklo_epi64(t0, t2);
  b = (v8u)_mm256_unpackhi_epi64(t0, t2);
  c = (v8u)_mm256_unpacklo_epi64(t1, t3);
  d = (v8u)_mm256_unpackhi_epi64(t1, t3);
}

// 32 bytes of output at `at`: in XOR ks, or ks when `in` is null.
QB_AVX2_INLINE void put32(uint8_t* out, const uint8_t* in, size_t at, __m256i ks) {
  store_v8(out + at, in ? load_v8(in + at) ^ (v8u)ks : (v8u)ks);
}

// Blocks j and j + 4 from the transposed rows holding their words 0-3, 4-7,
// 8-11 and 12-15: the low halves are block j, the high halves block j + 4.
QB_AVX2_INLINE void put_blocks(uint8_t* out, const uint8_t* in, size_t j, v8u w0, v8u w4, v8u w8,
                               v8u w12) {
  const __m256i a = (__m256i)w0, b = (__m256i)w4, c = (__m256i)w8, d = (__m256i)w12;
  put32(out, in, chacha_block_len * j, _mm256_permute2x128_si256(a, b, 0x20));
  put32(out, in, chacha_block_len * j + 32, _mm256_permute2x128_si256(c, d, 0x20));
  put32(out, in, chacha_block_len * (j + 4), _mm256_permute2x128_si256(a, b, 0x31));
  put32(out, in, chacha_block_len * (j + 4) + 32, _mm256_permute2x128_si256(c, d, 0x31));
}

struct chacha_x8 {
  static constexpr size_t lanes = 8;
  static constexpr size_t group_len = chacha_block_len * lanes;

  // As chacha_x4::group for eight blocks; `between()` runs after every double
  // round (the AEAD uses eight of the ten, one group of ciphertext).
  template <typename Between>
  QB_AVX2 static void group(uint8_t* out, const uint8_t* in, const u32 st[16], u64 counter,
                            Between&& between) {
    v8u x0 = v8u{} + st[0], x1 = v8u{} + st[1], x2 = v8u{} + st[2], x3 = v8u{} + st[3];
    v8u x4 = v8u{} + st[4], x5 = v8u{} + st[5], x6 = v8u{} + st[6], x7 = v8u{} + st[7];
    v8u x8 = v8u{} + st[8], x9 = v8u{} + st[9], x10 = v8u{} + st[10], x11 = v8u{} + st[11];
    u32 lo[lanes], hi[lanes];
    for (size_t j = 0; j < lanes; ++j) {
      lo[j] = static_cast<u32>(counter + j);
      hi[j] = static_cast<u32>((counter + j) >> 32);
    }
    v8u ctr_lo, ctr_hi;
    std::memcpy(&ctr_lo, lo, sizeof ctr_lo);
    std::memcpy(&ctr_hi, hi, sizeof ctr_hi);
    v8u x12 = ctr_lo, x13 = ctr_hi, x14 = v8u{} + st[14], x15 = v8u{} + st[15];
    for (int i = 0; i < chacha_double_rounds; ++i) {
      QB_CHACHA_QR2(x0, x4, x8, x12, x1, x5, x9, x13)
      QB_CHACHA_QR2(x2, x6, x10, x14, x3, x7, x11, x15)
      QB_CHACHA_QR2(x0, x5, x10, x15, x1, x6, x11, x12)
      QB_CHACHA_QR2(x2, x7, x8, x13, x3, x4, x9, x14)
      between();
    }
    x0 += st[0], x1 += st[1], x2 += st[2], x3 += st[3];
    x4 += st[4], x5 += st[5], x6 += st[6], x7 += st[7];
    x8 += st[8], x9 += st[9], x10 += st[10], x11 += st[11];
    x12 += ctr_lo, x13 += ctr_hi, x14 += st[14], x15 += st[15];
    transpose4x2(x0, x1, x2, x3);
    transpose4x2(x4, x5, x6, x7);
    transpose4x2(x8, x9, x10, x11);
    transpose4x2(x12, x13, x14, x15);
    put_blocks(out, in, 0, x0, x4, x8, x12);
    put_blocks(out, in, 1, x1, x5, x9, x13);
    put_blocks(out, in, 2, x2, x6, x10, x14);
    put_blocks(out, in, 3, x3, x7, x11, x15);
  }
};
#endif

#undef QB_CHACHA_QR2

constexpr auto no_work = [] {};

// out = in XOR keystream (or the keystream when in is null) from state st
// (counter in words 12-13), in groups of L.
template <typename L>
[[gnu::always_inline]] inline void stream_with(uint8_t* out, const uint8_t* in, size_t len,
                                               const u32 st[16]) {
  if (len == 0) return;
  u64 counter = u64{st[12]} | (u64{st[13]} << 32);
  for (; len >= L::group_len; len -= L::group_len, counter += L::lanes) {
    L::group(out, in, st, counter, no_work);
    if (in) in += L::group_len;
    out += L::group_len;
  }
  if (len > 0) {
    uint8_t tail[L::group_len];
    partial_group<L>(out, in, len, st, counter, tail, no_work);
    secure_wipe(tail, sizeof tail);
  }
}

// Poly1305 in radix 2^44 (three limbs) with 128-bit products. Powers r^1 ..
// r^4 let four blocks be multiplied independently and summed, one carry
// chain per four blocks: h' = (h + m0) r^4 + m1 r^3 + m2 r^2 + m3 r.
struct poly1305 {
  u64 r[poly_step_blocks][3];  // r[k] = r^(k+1), limbs below 2^44 (2^42 the top)
  u64 s[poly_step_blocks][2];  // 20 r[k][1], 20 r[k][2]: the weights of wrapped products
  u64 h[3];
  u64 pad[2];
};

// The three 128-bit limb sums of a * (r, s); no carries yet.
struct poly_acc {
  u128 d0, d1, d2;
};
[[gnu::always_inline]] inline void poly_mul_add(poly_acc& a, u64 h0, u64 h1, u64 h2, const u64 r[3],
                                                const u64 s[2]) {
  a.d0 += (u128)h0 * r[0] + (u128)h1 * s[1] + (u128)h2 * s[0];
  a.d1 += (u128)h0 * r[1] + (u128)h1 * r[0] + (u128)h2 * s[1];
  a.d2 += (u128)h0 * r[2] + (u128)h1 * r[1] + (u128)h2 * r[0];
}
// Carries the sums back into limbs of 44, 44 and 42 bits (the middle one may
// exceed by a few bits, which the next product absorbs).
[[gnu::always_inline]] inline void poly_carry(const poly_acc& a, u64& h0, u64& h1, u64& h2) {
  u64 c = static_cast<u64>(a.d0 >> 44);
  h0 = static_cast<u64>(a.d0) & mask44;
  const u128 d1 = a.d1 + c;
  c = static_cast<u64>(d1 >> 44);
  h1 = static_cast<u64>(d1) & mask44;
  const u128 d2 = a.d2 + c;
  c = static_cast<u64>(d2 >> 42);
  h2 = static_cast<u64>(d2) & mask42;
  h0 += c * poly_fold;
  c = h0 >> 44;
  h0 &= mask44;
  h1 += c;
}
// The limbs of the 16-byte block at b plus the 2^128 bit.
[[gnu::always_inline]] inline void poly_load(const uint8_t* b, u64& m0, u64& m1, u64& m2) {
  const u64 t0 = load64_le(b), t1 = load64_le(b + 8);
  m0 = t0 & mask44;
  m1 = ((t0 >> 44) | (t1 << 20)) & mask44;
  m2 = ((t1 >> 24) & mask42) | poly_hibit;
}

void poly_init(poly1305& p, const uint8_t key[poly_key_len]) {
  const u64 t0 = load64_le(key), t1 = load64_le(key + 8);
  // r is clamped as Poly1305 requires (the masks fold the clamp into the split).
  p.r[0][0] = t0 & 0xffc0fffffffULL;
  p.r[0][1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
  p.r[0][2] = (t1 >> 24) & 0x00ffffffc0fULL;
  for (size_t k = 0;; ++k) {
    p.s[k][0] = p.r[k][1] * (poly_fold << 2);
    p.s[k][1] = p.r[k][2] * (poly_fold << 2);
    if (k + 1 == poly_step_blocks) break;
    poly_acc a{};
    poly_mul_add(a, p.r[k][0], p.r[k][1], p.r[k][2], p.r[0], p.s[0]);
    poly_carry(a, p.r[k + 1][0], p.r[k + 1][1], p.r[k + 1][2]);
  }
  p.h[0] = p.h[1] = p.h[2] = 0;
  p.pad[0] = load64_le(key + 16);
  p.pad[1] = load64_le(key + 24);
}

// One step of four whole blocks at m into the accumulator h (a local of the
// caller, so it stays in registers across steps).
[[gnu::always_inline]] inline void poly_step4(const poly1305& p, u64 h[3], const uint8_t* m) {
  u64 m0, m1, m2;
  poly_load(m, m0, m1, m2);
  poly_acc a{};
  poly_mul_add(a, h[0] + m0, h[1] + m1, h[2] + m2, p.r[3], p.s[3]);
  poly_load(m + 16, m0, m1, m2);
  poly_mul_add(a, m0, m1, m2, p.r[2], p.s[2]);
  poly_load(m + 32, m0, m1, m2);
  poly_mul_add(a, m0, m1, m2, p.r[1], p.s[1]);
  poly_load(m + 48, m0, m1, m2);
  poly_mul_add(a, m0, m1, m2, p.r[0], p.s[0]);
  poly_carry(a, h[0], h[1], h[2]);
}

// One block at m with the plain Horner step h = (h + m) r.
[[gnu::always_inline]] inline void poly_step1(const poly1305& p, u64 h[3], const uint8_t* m) {
  u64 m0, m1, m2;
  poly_load(m, m0, m1, m2);
  poly_acc a{};
  poly_mul_add(a, h[0] + m0, h[1] + m1, h[2] + m2, p.r[0], p.s[0]);
  poly_carry(a, h[0], h[1], h[2]);
}

// Absorbs whole 16-byte blocks; a partial tail is zero-padded to a full block,
// which is exactly the AEAD's padding to a multiple of 16. What Poly1305 reads
// here is public (associated data, ciphertext, lengths), so the padded copy
// of a partial block needs no wipe.
void poly_blocks(poly1305& p, const uint8_t* m, size_t len) {
  u64 h[3] = {p.h[0], p.h[1], p.h[2]};
  for (; len >= poly_step_len; m += poly_step_len, len -= poly_step_len) poly_step4(p, h, m);
  for (; len >= poly_block_len; m += poly_block_len, len -= poly_block_len) poly_step1(p, h, m);
  if (len > 0) {
    uint8_t last[poly_block_len] = {};
    std::memcpy(last, m, len);
    poly_step1(p, h, last);
  }
  p.h[0] = h[0], p.h[1] = h[1], p.h[2] = h[2];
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

// The AEAD's first group of four blocks from `first_block`: block 0 keys
// Poly1305, blocks 1-3 encrypt the first data bytes, so short messages cost
// one group of ChaCha20 and none of it is thrown away.
constexpr size_t aead_prefix_len = chacha_group_len - chacha_block_len;
struct aead_first {
  uint8_t poly_key[chacha_block_len];
  uint8_t ks[aead_prefix_len];
};
void aead_first_group(aead_first& f, const u32 st[16], u64 first_block) {
  v4u k[16];
  chacha_blocks4(k, st, first_block, no_work);
  for (int q = 0; q < 4; ++q) store_v(f.poly_key + 16 * q, word_bytes_le(k[q]));
  for (int q = 4; q < 16; ++q) store_v(f.ks + 16 * (q - 4), word_bytes_le(k[q]));
  secure_wipe(k, sizeof k);
}

// What seal and open share first: the cipher state, the first group (the
// one-time Poly1305 key and the keystream of the first data blocks), and the
// associated data absorbed.
void aead_begin(u32 st[16], aead_first& f, poly1305& p, const uint8_t* key, u64 nonce,
                u64 first_block, std::span<const uint8_t> ad) {
  chacha_setup(st, key, nonce, first_block);
  aead_first_group(f, st, first_block);
  poly_init(p, f.poly_key);
  poly_blocks(p, ad.data(), ad.size());
}

// The lengths block that closes the tag (RFC 8439 2.8).
void poly_lengths(poly1305& p, size_t ad_len, size_t ct_len) {
  uint8_t lens[poly_block_len];
  store64_le(lens, ad_len);
  store64_le(lens + 8, ct_len);
  poly_blocks(p, lens, sizeof lens);
}

// The core of both nonce forms, in groups of L: block counter starts at
// `first_block` for the one-time key and goes on from first_block + 1 for
// the data.
template <typename L>
[[gnu::always_inline]] inline int seal_with(std::span<uint8_t> out, const uint8_t* key, u64 nonce,
                                            u64 first_block, std::span<const uint8_t> ad,
                                            std::span<const uint8_t> pt) {
  if (out.size() < pt.size() || out.size() - pt.size() < aead_tag_len) return -1;
  u32 st[16];
  aead_first f;
  poly1305 p;
  aead_begin(st, f, p, key, nonce, first_block, ad);

  const uint8_t* in = pt.data();
  uint8_t* ct = out.data();
  size_t len = pt.size();
  const size_t n0 = len < aead_prefix_len ? len : aead_prefix_len;
  if (n0 > 0) xor_bytes(ct, in, n0, f.ks);
  // Ciphertext written but not yet absorbed: Poly1305 takes it in during the
  // rounds of the next group, one step of four blocks each time the rounds
  // offer room, so one group's ciphertext per group.
  const uint8_t* pending = ct;
  size_t pending_len = n0;
  in += n0, ct += n0, len -= n0;
  u64 counter = first_block + chacha_lanes;
  u64 h[3] = {p.h[0], p.h[1], p.h[2]};
  const auto absorb = [&] {
    if (pending_len >= poly_step_len) {
      poly_step4(p, h, pending);
      pending += poly_step_len;
      pending_len -= poly_step_len;
    }
  };
  uint8_t tail[L::group_len];
  while (len > 0) {
    if (len < L::group_len) {
      partial_group<L>(ct, in, len, st, counter, tail, absorb);
      break;
    }
    L::group(ct, in, st, counter, absorb);
    pending = ct, pending_len = L::group_len;
    in += L::group_len, ct += L::group_len, len -= L::group_len;
    counter += L::lanes;
  }
  // What the rounds did not take, then a partial group's ciphertext.
  p.h[0] = h[0], p.h[1] = h[1], p.h[2] = h[2];
  poly_blocks(p, pending, pending_len);
  if (len > 0) poly_blocks(p, ct, len);
  poly_lengths(p, ad.size(), pt.size());
  poly_finish(p, out.data() + pt.size());
  // The tail's keystream is wiped only when it was written.
  if (len > 0) secure_wipe(tail, sizeof tail);
  secure_wipe(&f, sizeof f);
  secure_wipe(h, sizeof h);
  secure_wipe(st, sizeof st);
  return 0;
}

template <typename L>
[[gnu::always_inline]] inline int open_with(std::span<uint8_t> out, const uint8_t* key, u64 nonce,
                                            u64 first_block, std::span<const uint8_t> ad,
                                            std::span<const uint8_t> sealed) {
  if (sealed.size() < aead_tag_len) return -1;
  const size_t ct_len = sealed.size() - aead_tag_len;
  if (out.size() < ct_len) return -1;
  u32 st[16];
  aead_first f;
  poly1305 p;
  aead_begin(st, f, p, key, nonce, first_block, ad);
  poly_blocks(p, sealed.data(), ct_len);
  poly_lengths(p, ad.size(), ct_len);
  uint8_t tag[aead_tag_len];
  poly_finish(p, tag);
  // All 16 bytes are compared, differences ORed together: no early exit.
  u32 diff = 0;
  for (size_t i = 0; i < aead_tag_len; ++i) diff |= tag[i] ^ sealed[ct_len + i];
  // 1 when every byte matched, 0 otherwise, without a comparison on diff.
  u32 ok = 1 & ((diff - 1) >> 8);
  secure_wipe(tag, sizeof tag);
  QB_CT_DECLASSIFY(&ok, sizeof ok);
  if (ok) {
    const size_t n0 = ct_len < aead_prefix_len ? ct_len : aead_prefix_len;
    if (n0 > 0) xor_bytes(out.data(), sealed.data(), n0, f.ks);
    if (ct_len > n0) {
      const u64 counter = first_block + chacha_lanes;
      st[12] = static_cast<u32>(counter);
      st[13] = static_cast<u32>(counter >> 32);
      stream_with<L>(out.data() + n0, sealed.data() + n0, ct_len - n0, st);
    }
  }
  secure_wipe(&f, sizeof f);
  secure_wipe(st, sizeof st);
  return ok ? 0 : -1;
}

// Each implementation's entry points, the only functions the selection
// below calls.
struct chacha_code {
  int (*seal)(std::span<uint8_t>, const uint8_t*, u64, u64, std::span<const uint8_t>,
              std::span<const uint8_t>);
  int (*open)(std::span<uint8_t>, const uint8_t*, u64, u64, std::span<const uint8_t>,
              std::span<const uint8_t>);
  void (*stream)(uint8_t*, const uint8_t*, size_t, const u32*);
};

constexpr chacha_code portable_code = {
    [](std::span<uint8_t> out, const uint8_t* key, u64 nonce, u64 first_block,
       std::span<const uint8_t> ad, std::span<const uint8_t> pt) {
      return seal_with<chacha_x4>(out, key, nonce, first_block, ad, pt);
    },
    [](std::span<uint8_t> out, const uint8_t* key, u64 nonce, u64 first_block,
       std::span<const uint8_t> ad, std::span<const uint8_t> sealed) {
      return open_with<chacha_x4>(out, key, nonce, first_block, ad, sealed);
    },
    [](uint8_t* out, const uint8_t* in, size_t len, const u32* st) {
      stream_with<chacha_x4>(out, in, len, st);
    },
};

#ifdef QB_CHACHA_AVX2
QB_AVX2_ENTRY int seal_avx2(std::span<uint8_t> out, const uint8_t* key, u64 nonce, u64 first_block,
                            std::span<const uint8_t> ad, std::span<const uint8_t> pt) {
  return seal_with<chacha_x8>(out, key, nonce, first_block, ad, pt);
}
QB_AVX2_ENTRY int open_avx2(std::span<uint8_t> out, const uint8_t* key, u64 nonce, u64 first_block,
                            std::span<const uint8_t> ad, std::span<const uint8_t> sealed) {
  return open_with<chacha_x8>(out, key, nonce, first_block, ad, sealed);
}
QB_AVX2_ENTRY void stream_avx2(uint8_t* out, const uint8_t* in, size_t len, const u32* st) {
  stream_with<chacha_x8>(out, in, len, st);
}
constexpr chacha_code avx2_code = {seal_avx2, open_avx2, stream_avx2};
#endif

const chacha_code& code_of(chacha20_impl impl) {
#ifdef QB_CHACHA_AVX2
  if (impl == chacha20_impl::avx2) return avx2_code;
#endif
  (void)impl;
  return portable_code;
}

// The selection, made once at first use; tests and benchmarks may change it.
std::atomic<chacha20_impl>& selection() {
  static std::atomic<chacha20_impl> selected{
      chacha20_impl_available(chacha20_impl::avx2) ? chacha20_impl::avx2 : chacha20_impl::portable};
  return selected;
}

const chacha_code& code() {
  return code_of(selection().load(std::memory_order_relaxed));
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
  code().stream(out, in, len, st);
  secure_wipe(st, sizeof st);
}

int aead_seal(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key, uint64_t n,
              std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) {
  return code().seal(out, key.data(), n, 0, ad, plaintext);
}

int aead_open(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key, uint64_t n,
              std::span<const uint8_t> ad, std::span<const uint8_t> sealed) {
  return code().open(out, key.data(), n, 0, ad, sealed);
}

int aead_seal_nonce96(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key,
                      std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> plaintext) {
  if (nonce.size() != aead_nonce96_len) return -1;
  u64 first_block, nonce64;
  split_nonce96(nonce.data(), first_block, nonce64);
  return code().seal(out, key.data(), nonce64, first_block, ad, plaintext);
}

int aead_open_nonce96(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key,
                      std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> sealed) {
  if (nonce.size() != aead_nonce96_len) return -1;
  u64 first_block, nonce64;
  split_nonce96(nonce.data(), first_block, nonce64);
  return code().open(out, key.data(), nonce64, first_block, ad, sealed);
}

bool chacha20_impl_available(chacha20_impl impl) {
  if (impl == chacha20_impl::portable) return true;
  return impl == chacha20_impl::avx2 && cpu_runs_avx2();
}

chacha20_impl chacha20_impl_selected() {
  return selection().load(std::memory_order_relaxed);
}

int chacha20_impl_select(chacha20_impl impl) {
  if (!chacha20_impl_available(impl)) return -1;
  selection().store(impl, std::memory_order_relaxed);
  return 0;
}
