#include "crypto/x25519.h"

#include <cstring>

#include "crypto/wipe.h"

// Field elements mod p = 2^255 - 19 in radix 2^51: five unsigned 64-bit limbs,
// with 128-bit products. Limbs are kept loosely reduced (below 2^54) between
// operations; only the final encoding produces the canonical value.
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 limb_mask = (u64{1} << 51) - 1;
// 2^255 = 19 (mod p): the weight of everything carried out of the top limb.
constexpr u64 top_fold = 19;
// 2p limb by limb, added before a subtraction so no limb goes negative.
constexpr u64 two_p0 = 0xfffffffffffdaULL;
constexpr u64 two_p1234 = 0xffffffffffffeULL;
// (A - 2) / 4 for Curve25519's A = 486662, as used by the RFC 7748 ladder.
constexpr u64 ladder_a24 = 121665;
// The ladder runs over bits 254 down to 0 of the clamped scalar.
constexpr int ladder_top_bit = 254;

struct fe {
  u64 v[5];
};

inline u64 load64_le(const uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

void fe_frombytes(fe& h, const uint8_t* s) {
  h.v[0] = load64_le(s) & limb_mask;
  h.v[1] = (load64_le(s + 6) >> 3) & limb_mask;
  h.v[2] = (load64_le(s + 12) >> 6) & limb_mask;
  h.v[3] = (load64_le(s + 19) >> 1) & limb_mask;
  h.v[4] = (load64_le(s + 24) >> 12) & limb_mask;  // drops bit 255
}

inline void fe_carry(fe& h) {
  u64 c;
  c = h.v[0] >> 51, h.v[0] &= limb_mask, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= limb_mask, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= limb_mask, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= limb_mask, h.v[4] += c;
  c = h.v[4] >> 51, h.v[4] &= limb_mask, h.v[0] += c * top_fold;
}

// Canonical little-endian encoding: fully reduced below p, without branches.
void fe_tobytes(uint8_t* s, const fe& f) {
  fe h = f;
  fe_carry(h);
  fe_carry(h);
  // Now h < 2^255 + small. q = 1 exactly when h >= p, i.e. h + 19 >= 2^255.
  u64 q = (h.v[0] + top_fold) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += top_fold * q;
  u64 c;
  c = h.v[0] >> 51, h.v[0] &= limb_mask, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= limb_mask, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= limb_mask, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= limb_mask, h.v[4] += c;
  h.v[4] &= limb_mask;  // the carry out is 2^255, subtracted with p
  u64 w[4] = {
      h.v[0] | (h.v[1] << 51),
      (h.v[1] >> 13) | (h.v[2] << 38),
      (h.v[2] >> 26) | (h.v[3] << 25),
      (h.v[3] >> 39) | (h.v[4] << 12),
  };
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) s[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  secure_wipe(&h, sizeof h);
  secure_wipe(w, sizeof w);
}

inline void fe_add(fe& h, const fe& f, const fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

inline void fe_sub(fe& h, const fe& f, const fe& g) {
  h.v[0] = f.v[0] + two_p0 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + two_p1234 - g.v[i];
  fe_carry(h);
}

// Carries five 128-bit column sums into h.
inline void fe_reduce_wide(fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  u64 c;
  r1 += static_cast<u64>(r0 >> 51);
  u64 h0 = static_cast<u64>(r0) & limb_mask;
  r2 += static_cast<u64>(r1 >> 51);
  u64 h1 = static_cast<u64>(r1) & limb_mask;
  r3 += static_cast<u64>(r2 >> 51);
  u64 h2 = static_cast<u64>(r2) & limb_mask;
  r4 += static_cast<u64>(r3 >> 51);
  u64 h3 = static_cast<u64>(r3) & limb_mask;
  c = static_cast<u64>(r4 >> 51);
  u64 h4 = static_cast<u64>(r4) & limb_mask;
  h0 += c * top_fold;
  c = h0 >> 51;
  h0 &= limb_mask;
  h1 += c;
  h.v[0] = h0, h.v[1] = h1, h.v[2] = h2, h.v[3] = h3, h.v[4] = h4;
}

inline void fe_mul(fe& h, const fe& f, const fe& g) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const u64 g1_19 = top_fold * g1, g2_19 = top_fold * g2, g3_19 = top_fold * g3,
            g4_19 = top_fold * g4;
  u128 r0 =
      (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(fe& h, const fe& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 f0_2 = 2 * f0, f1_2 = 2 * f1;
  const u64 f3_19 = top_fold * f3, f4_19 = top_fold * f4;
  u128 r0 = (u128)f0 * f0 + (u128)(2 * f1) * f4_19 + (u128)(2 * f2) * f3_19;
  u128 r1 = (u128)f0_2 * f1 + (u128)(2 * f2) * f4_19 + (u128)f3 * f3_19;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4_19;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// h = f^(2^n): n successive squarings.
inline void fe_sqn(fe& h, const fe& f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

inline void fe_mul_small(fe& h, const fe& f, u64 k) {
  fe_reduce_wide(h, (u128)f.v[0] * k, (u128)f.v[1] * k, (u128)f.v[2] * k, (u128)f.v[3] * k,
                 (u128)f.v[4] * k);
}

// Swaps f and g when swap is 1, leaves them when 0, with the same instructions.
inline void fe_cswap(fe& f, fe& g, u64 swap) {
  const u64 mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    u64 x = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= x;
    g.v[i] ^= x;
  }
}

// out = z^(p-2) = 1/z (0 for z = 0), by a fixed chain of squarings and products.
void fe_invert(fe& out, const fe& z) {
  fe t0, t1, t2, t3;
  fe_sq(t0, z);         // 2
  fe_sqn(t1, t0, 2);    // 8
  fe_mul(t1, z, t1);    // 9
  fe_mul(t0, t0, t1);   // 11
  fe_sq(t2, t0);        // 22
  fe_mul(t1, t1, t2);   // 2^5 - 1
  fe_sqn(t2, t1, 5);    //
  fe_mul(t1, t2, t1);   // 2^10 - 1
  fe_sqn(t2, t1, 10);   //
  fe_mul(t2, t2, t1);   // 2^20 - 1
  fe_sqn(t3, t2, 20);   //
  fe_mul(t2, t3, t2);   // 2^40 - 1
  fe_sqn(t2, t2, 10);   //
  fe_mul(t1, t2, t1);   // 2^50 - 1
  fe_sqn(t2, t1, 50);   //
  fe_mul(t2, t2, t1);   // 2^100 - 1
  fe_sqn(t3, t2, 100);  //
  fe_mul(t2, t3, t2);   // 2^200 - 1
  fe_sqn(t2, t2, 50);   //
  fe_mul(t1, t2, t1);   // 2^250 - 1
  fe_sqn(t1, t1, 5);    // 2^255 - 32
  fe_mul(out, t1, t0);  // 2^255 - 21 = p - 2
  secure_wipe(&t0, sizeof t0);
  secure_wipe(&t1, sizeof t1);
  secure_wipe(&t2, sizeof t2);
  secure_wipe(&t3, sizeof t3);
}

// Scalar clamping of RFC 7748 section 5.
constexpr uint8_t clamp_low_mask = 0xf8;   // clear the three low bits (cofactor 8)
constexpr uint8_t clamp_high_mask = 0x7f;  // clear bit 255
constexpr uint8_t clamp_high_bit = 0x40;   // set bit 254

}  // namespace

void x25519(std::span<uint8_t, x25519_key_len> out, std::span<const uint8_t, x25519_key_len> scalar,
            std::span<const uint8_t, x25519_key_len> u) {
  uint8_t k[x25519_key_len];
  std::memcpy(k, scalar.data(), sizeof k);
  k[0] &= clamp_low_mask;
  k[31] &= clamp_high_mask;
  k[31] |= clamp_high_bit;

  fe x1, x2, z2, x3, z3, a, b, c, d, e, aa, bb, da, cb;
  fe_frombytes(x1, u.data());
  x2 = fe{{1, 0, 0, 0, 0}};
  z2 = fe{{0, 0, 0, 0, 0}};
  x3 = x1;
  z3 = fe{{1, 0, 0, 0, 0}};

  u64 swap = 0;
  for (int pos = ladder_top_bit; pos >= 0; --pos) {
    const u64 bit = (k[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;

    fe_add(a, x2, z2);
    fe_sub(b, x2, z2);
    fe_add(c, x3, z3);
    fe_sub(d, x3, z3);
    fe_sq(aa, a);
    fe_sq(bb, b);
    fe_mul(da, d, a);
    fe_mul(cb, c, b);
    fe_sub(e, aa, bb);
    fe_add(x3, da, cb);
    fe_sq(x3, x3);
    fe_sub(z3, da, cb);
    fe_sq(z3, z3);
    fe_mul(z3, z3, x1);
    fe_mul(x2, aa, bb);
    fe_mul_small(z2, e, ladder_a24);
    fe_add(z2, z2, aa);
    fe_mul(z2, z2, e);
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);

  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  fe_tobytes(out.data(), x2);

  secure_wipe(k, sizeof k);
  secure_wipe(&swap, sizeof swap);
  for (fe* f : {&x1, &x2, &z2, &x3, &z3, &a, &b, &c, &d, &e, &aa, &bb, &da, &cb})
    secure_wipe(f, sizeof *f);
}
