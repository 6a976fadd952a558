#include "crypto/chacha20poly1305.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vectors.h"

using crypto_test::bytes;
using crypto_test::fixed_hex;
using crypto_test::from_hex;
using crypto_test::load_vectors;
using crypto_test::to_hex;

namespace {

using key = std::array<uint8_t, 32>;
constexpr uint8_t untouched = 0xee;  // fill of output buffers that must stay unwritten

// The implementations this machine runs; every test below runs once with
// each of them selected.
std::vector<chacha20_impl> impls_here() {
  std::vector<chacha20_impl> here;
  for (chacha20_impl i : {chacha20_impl::portable, chacha20_impl::avx2})
    if (chacha20_impl_available(i)) here.push_back(i);
  return here;
}
std::string impl_name(const testing::TestParamInfo<chacha20_impl>& info) {
  return info.param == chacha20_impl::avx2 ? "avx2" : "portable";
}

class ImplTest : public testing::TestWithParam<chacha20_impl> {
 protected:
  void SetUp() override {
    before_ = chacha20_impl_selected();
    ASSERT_EQ(chacha20_impl_select(GetParam()), 0);
    ASSERT_EQ(chacha20_impl_selected(), GetParam());
  }
  void TearDown() override { EXPECT_EQ(chacha20_impl_select(before_), 0); }

 private:
  chacha20_impl before_ = chacha20_impl::portable;
};
class Aead : public ImplTest {};
class Chacha20 : public ImplTest {};
INSTANTIATE_TEST_SUITE_P(EachImpl, Aead, testing::ValuesIn(impls_here()), impl_name);
INSTANTIATE_TEST_SUITE_P(EachImpl, Chacha20, testing::ValuesIn(impls_here()), impl_name);

// The AVX2 code is offered exactly where the compiler's own run-time check
// (which also asks the OS whether it saves the 256-bit registers) says AVX2
// runs, and chosen by default there; elsewhere asking for it changes nothing.
TEST(Chacha20Impl, Avx2ExactlyWhereTheSystemRunsIt) {
#if defined(__x86_64__) || defined(_M_X64)
  const bool system_runs_avx2 = __builtin_cpu_supports("avx2") != 0;
#else
  const bool system_runs_avx2 = false;
#endif
  EXPECT_TRUE(chacha20_impl_available(chacha20_impl::portable));
  EXPECT_EQ(chacha20_impl_available(chacha20_impl::avx2), system_runs_avx2);
  EXPECT_EQ(chacha20_impl_selected(),
            system_runs_avx2 ? chacha20_impl::avx2 : chacha20_impl::portable);
  if (!system_runs_avx2) {
    EXPECT_EQ(chacha20_impl_select(chacha20_impl::avx2), -1);
    EXPECT_EQ(chacha20_impl_selected(), chacha20_impl::portable);
  }
}

TEST_P(Aead, Rfc8439WithWholeNonce) {
  auto v = load_vectors("rfc_and_derived.json");
  const auto& t = v["aead_chacha20poly1305_rfc8439_2_8_2"];
  key k = fixed_hex<32>(t["key"].str());
  bytes nonce = from_hex(t["nonce96"].str()), ad = from_hex(t["aad"].str()),
        pt = from_hex(t["plaintext"].str());
  bytes sealed(pt.size() + aead_tag_len);
  ASSERT_EQ(aead_seal_nonce96(sealed, k, nonce, ad, pt), 0);
  EXPECT_EQ(to_hex(sealed), t["ciphertext_and_tag"].str());
  bytes opened(pt.size());
  ASSERT_EQ(aead_open_nonce96(opened, k, nonce, ad, sealed), 0);
  EXPECT_EQ(opened, pt);
}

TEST_P(Aead, NoiseNonceForm) {
  auto v = load_vectors("rfc_and_derived.json");
  ASSERT_EQ(v["aead_noise_nonce"].size(), 4u);
  for (const auto& t : v["aead_noise_nonce"].items) {
    key k = fixed_hex<32>(t["key"].str());
    uint64_t n = t["n"].u64();
    bytes ad = from_hex(t["aad"].str()), pt = from_hex(t["plaintext"].str());
    bytes sealed(pt.size() + aead_tag_len);
    ASSERT_EQ(aead_seal(sealed, k, n, ad, pt), 0);
    EXPECT_EQ(to_hex(sealed), t["ciphertext_and_tag"].str()) << "n " << n;
    bytes opened(pt.size());
    ASSERT_EQ(aead_open(opened, k, n, ad, sealed), 0);
    EXPECT_EQ(opened, pt);
    // In place, both ways.
    bytes buf = pt;
    buf.resize(pt.size() + aead_tag_len);
    ASSERT_EQ(aead_seal(buf, k, n, ad, std::span<const uint8_t>(buf.data(), pt.size())), 0);
    EXPECT_EQ(buf, sealed);
    ASSERT_EQ(aead_open(buf, k, n, ad, buf), 0);
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
  }
}

// Every Wycheproof case: valid ones seal and open byte for byte; every invalid
// one (tampered tag or ciphertext, wrong nonce size) is refused by open with
// the output untouched.
TEST_P(Aead, WycheproofEveryCase) {
  auto v = load_vectors("wycheproof_chacha20_poly1305_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : v["testGroups"].items) {
    for (const auto& t : group["tests"].items) {
      SCOPED_TRACE("tcId " + t["tcId"].text);
      key k = fixed_hex<32>(t["key"].str());
      bytes iv = from_hex(t["iv"].str()), ad = from_hex(t["aad"].str()),
            msg = from_hex(t["msg"].str()), ct = from_hex(t["ct"].str()),
            tag = from_hex(t["tag"].str());
      bytes sealed = ct;
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      bytes opened(ct.size(), untouched);
      int rc = aead_open_nonce96(opened, k, iv, ad, sealed);
      if (t["result"].str() == "valid") {
        ++valid;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(opened, msg);
        bytes out(msg.size() + aead_tag_len);
        ASSERT_EQ(aead_seal_nonce96(out, k, iv, ad, msg), 0);
        EXPECT_EQ(out, sealed);
      } else {
        ++invalid;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(opened, bytes(ct.size(), untouched));
      }
    }
  }
  EXPECT_EQ(valid, 256);
  EXPECT_EQ(invalid, 69);
}

TEST_P(Aead, AnyFlippedBitIsRefusedAndOutputUntouched) {
  key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  bytes ad = {1, 2, 3, 4, 5};
  bytes pt(37, 0x61);
  bytes sealed(pt.size() + aead_tag_len);
  ASSERT_EQ(aead_seal(sealed, k, 7, ad, pt), 0);
  bytes out(pt.size(), untouched);
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    bytes bad = sealed;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_EQ(aead_open(out, k, 7, ad, bad), -1) << "bit " << bit;
  }
  for (size_t bit = 0; bit < ad.size() * 8; ++bit) {
    bytes bad = ad;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_EQ(aead_open(out, k, 7, bad, sealed), -1) << "ad bit " << bit;
  }
  EXPECT_EQ(aead_open(out, k, 8, ad, sealed), -1);  // another nonce
  EXPECT_EQ(out, bytes(pt.size(), untouched));
  ASSERT_EQ(aead_open(out, k, 7, ad, sealed), 0);
  EXPECT_EQ(out, pt);
}

TEST_P(Aead, SizeChecks) {
  key k{};
  bytes pt(20, 1);
  bytes small(pt.size() + aead_tag_len - 1, untouched);
  EXPECT_EQ(aead_seal(small, k, 0, {}, pt), -1);
  EXPECT_EQ(small, bytes(small.size(), untouched));

  bytes sealed(pt.size() + aead_tag_len);
  ASSERT_EQ(aead_seal(sealed, k, 0, {}, pt), 0);
  bytes short_out(pt.size() - 1, untouched);
  EXPECT_EQ(aead_open(short_out, k, 0, {}, sealed), -1);
  EXPECT_EQ(short_out, bytes(short_out.size(), untouched));
  bytes fifteen(aead_tag_len - 1, 0);
  bytes out(4, untouched);
  EXPECT_EQ(aead_open(out, k, 0, {}, fifteen), -1);

  // An empty plaintext seals to the tag alone, which opens to nothing.
  bytes tag_only(aead_tag_len);
  ASSERT_EQ(aead_seal(tag_only, k, 0, {}, {}), 0);
  EXPECT_EQ(aead_open(std::span<uint8_t>(), k, 0, {}, tag_only), 0);
}

TEST_P(Chacha20, KeystreamPrefixesAgree) {
  auto v = load_vectors("rfc_and_derived.json");
  key k = fixed_hex<32>(v["aead_noise_nonce"][0]["key"].str());
  constexpr uint64_t nonce = 0x0706050403020100ULL;
  bytes full(1000);
  chacha20_xor(full.data(), nullptr, full.size(), k, nonce, 3);
  for (size_t len : {1, 63, 64, 65, 255, 256, 257, 999}) {
    bytes part(len);
    chacha20_xor(part.data(), nullptr, len, k, nonce, 3);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << len;
  }
  // Starting at a later counter gives the later blocks.
  bytes later(64);
  chacha20_xor(later.data(), nullptr, 64, k, nonce, 5);
  EXPECT_TRUE(std::equal(later.begin(), later.end(), full.begin() + 128));
  // XOR with input is input XOR keystream, in place included.
  bytes data(300, 0x5a), want(300);
  for (size_t i = 0; i < data.size(); ++i) want[i] = data[i] ^ full[i];
  chacha20_xor(data.data(), data.data(), data.size(), k, nonce, 3);
  EXPECT_EQ(data, want);
}

// The first keystream block of RFC 8439 section 2.3.2 (key 00..1f, nonce
// 000000090000004a00000000, counter 1), in the 64-bit counter layout: the
// nonce's first word is the counter's high half.
TEST_P(Chacha20, Rfc8439BlockFunction) {
  key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  const uint64_t counter = (uint64_t{0x09000000} << 32) | 1;
  const uint64_t nonce = 0x000000004a000000ULL;
  uint8_t block[64];
  chacha20_xor(block, nullptr, sizeof block, k, nonce, counter);
  EXPECT_EQ(to_hex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// A plain reference, one block and one 32-bit word at a time, kept apart from
// the library's vector lanes and Poly1305 powers so the two can be compared on
// lengths around every boundary the library's grouping has.
namespace ref {

uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
void put_le64(bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One ChaCha20 block, 64-bit counter in words 12-13, 64-bit nonce in 14-15.
void block(uint8_t out[64], const key& k, uint64_t nonce, uint64_t counter) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le32(k.data() + 4 * i);
  s[12] = static_cast<uint32_t>(counter), s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = static_cast<uint32_t>(nonce), s[15] = static_cast<uint32_t>(nonce >> 32);
  uint32_t x[16];
  std::copy(s, s + 16, x);
  auto qr = [&x](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>((x[i] + s[i]) >> (8 * j));
}

bytes xor_stream(const key& k, uint64_t nonce, uint64_t counter, const bytes& in) {
  bytes out(in.size());
  uint8_t ks[64];
  for (size_t i = 0; i < in.size(); ++i) {
    if (i % 64 == 0) block(ks, k, nonce, counter++);
    out[i] = in[i] ^ ks[i % 64];
  }
  return out;
}

// Poly1305 with five 26-bit limbs, one block per multiplication.
bytes poly1305(const uint8_t key32[32], const bytes& m) {
  const uint32_t r0 = le32(key32) & 0x3ffffff, r1 = (le32(key32 + 3) >> 2) & 0x3ffff03,
                 r2 = (le32(key32 + 6) >> 4) & 0x3ffc0ff, r3 = (le32(key32 + 9) >> 6) & 0x3f03fff,
                 r4 = (le32(key32 + 12) >> 8) & 0x00fffff;
  const uint64_t s1 = r1 * 5ULL, s2 = r2 * 5ULL, s3 = r3 * 5ULL, s4 = r4 * 5ULL;
  uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0;
  for (size_t at = 0; at < m.size(); at += 16) {
    uint8_t b[17] = {};
    const size_t n = std::min<size_t>(16, m.size() - at);
    std::copy(m.begin() + at, m.begin() + at + n, b);
    b[n] = 1;
    h0 += le32(b) & 0x3ffffff, h1 += (le32(b + 3) >> 2) & 0x3ffffff;
    h2 += (le32(b + 6) >> 4) & 0x3ffffff, h3 += (le32(b + 9) >> 6) & 0x3ffffff;
    h4 += (le32(b + 12) >> 8) | (uint64_t{b[16]} << 24);
    uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
    d1 += d0 >> 26, h0 = d0 & 0x3ffffff;
    d2 += d1 >> 26, h1 = d1 & 0x3ffffff;
    d3 += d2 >> 26, h2 = d2 & 0x3ffffff;
    d4 += d3 >> 26, h3 = d3 & 0x3ffffff;
    h0 += (d4 >> 26) * 5, h4 = d4 & 0x3ffffff;
    h1 += h0 >> 26, h0 &= 0x3ffffff;
  }
  // Full carry, then h - p when h >= p.
  for (int i = 0; i < 2; ++i) {
    h2 += h1 >> 26, h1 &= 0x3ffffff;
    h3 += h2 >> 26, h2 &= 0x3ffffff;
    h4 += h3 >> 26, h3 &= 0x3ffffff;
    h0 += (h4 >> 26) * 5, h4 &= 0x3ffffff;
    h1 += h0 >> 26, h0 &= 0x3ffffff;
  }
  uint64_t g0 = h0 + 5, g1 = h1 + (g0 >> 26), g2 = h2 + (g1 >> 26), g3 = h3 + (g2 >> 26),
           g4 = h4 + (g3 >> 26);
  if (g4 >> 26)
    h0 = g0 & 0x3ffffff, h1 = g1 & 0x3ffffff, h2 = g2 & 0x3ffffff, h3 = g3 & 0x3ffffff,
    h4 = g4 & 0x3ffffff;
  const unsigned __int128 h = h0 | (unsigned __int128)h1 << 26 | (unsigned __int128)h2 << 52 |
                              (unsigned __int128)h3 << 78 | (unsigned __int128)h4 << 104;
  unsigned __int128 pad = 0;
  for (int i = 15; i >= 0; --i) pad = pad << 8 | key32[16 + i];
  const unsigned __int128 t = h + pad;
  bytes tag(16);
  for (int i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(t >> (8 * i));
  return tag;
}

// Ciphertext and tag of the AEAD in the system's nonce form.
bytes seal(const key& k, uint64_t n, const bytes& ad, const bytes& pt) {
  uint8_t poly_key[64];
  block(poly_key, k, n, 0);
  bytes out = xor_stream(k, n, 1, pt);
  bytes mac = ad;
  mac.resize((ad.size() + 15) / 16 * 16);
  mac.insert(mac.end(), out.begin(), out.end());
  mac.resize((mac.size() + 15) / 16 * 16);
  put_le64(mac, ad.size());
  put_le64(mac, pt.size());
  bytes tag = poly1305(poly_key, mac);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

}  // namespace ref

bytes pattern(size_t len, uint8_t seed) {
  bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8));
  return b;
}

// Lengths on both sides of every grouping boundary: Poly1305 blocks (16) and
// steps (64), ChaCha20 blocks (64), groups of four (256) and of eight (512),
// the first group of four that also holds the one-time key (192 data bytes),
// the groups after it (192 + 256k, 192 + 512k) with tails of at most four
// blocks or more, and a long message.
// Seal, seal in place, open and a refused tag, each against the reference.
TEST_P(Aead, EveryGroupingBoundaryMatchesThePlainReference) {
  key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xa0 + 7 * i);
  const size_t lengths[] = {0,    1,    15,   16,   17,   63,   64,   65,   127, 128,
                            129,  191,  192,  193,  255,  256,  257,  447,  448, 449,
                            511,  512,  513,  703,  704,  705,  959,  960,  961, 1215,
                            1216, 1217, 1472, 1473, 4095, 4096, 4097, 16401};
  const size_t ad_lengths[] = {0, 5, 16, 64, 67, 300};
  size_t row = 0;
  for (size_t len : lengths) {
    for (size_t ad_len : {ad_lengths[row % 6], ad_lengths[(row + 3) % 6]}) {
      SCOPED_TRACE("length " + std::to_string(len) + ", ad " + std::to_string(ad_len));
      const uint64_t n = 0x0102030405060708ULL + row;
      const bytes pt = pattern(len, static_cast<uint8_t>(row)), ad = pattern(ad_len, 0x33);
      const bytes want = ref::seal(k, n, ad, pt);
      bytes sealed(len + aead_tag_len);
      ASSERT_EQ(aead_seal(sealed, k, n, ad, pt), 0);
      EXPECT_EQ(to_hex(sealed), to_hex(want));
      bytes buf = pt;
      buf.resize(len + aead_tag_len);
      ASSERT_EQ(aead_seal(buf, k, n, ad, std::span<const uint8_t>(buf.data(), len)), 0);
      EXPECT_EQ(buf, want);
      bytes opened(len, untouched);
      ASSERT_EQ(aead_open(opened, k, n, ad, want), 0);
      EXPECT_EQ(opened, pt);
      ASSERT_EQ(aead_open(buf, k, n, ad, buf), 0);
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
      bytes bad = want;
      bad[len + row % aead_tag_len] ^= 0x10;
      bytes refused(len, untouched);
      EXPECT_EQ(aead_open(refused, k, n, ad, bad), -1);
      EXPECT_EQ(refused, bytes(len, untouched));
    }
    ++row;
  }
}

// The keystream across a group boundary where the counter's low word wraps
// (the lanes of one group then differ in the high word: at the group's edge,
// or in the middle of a group of eight) and in lengths that end inside a
// group of four or of eight, against the reference.
TEST_P(Chacha20, CounterCarryAndPartialGroupsMatchThePlainReference) {
  key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(255 - i);
  constexpr uint64_t nonce = 0x1122334455667788ULL;
  for (uint64_t counter :
       {uint64_t{0xfffffffb}, uint64_t{0xfffffffe}, uint64_t{0xffffffff}, ~uint64_t{0} - 1}) {
    for (size_t len : {1, 64, 100, 255, 256, 257, 511, 512, 513, 767, 769, 1000, 1100}) {
      SCOPED_TRACE("counter " + std::to_string(counter) + ", length " + std::to_string(len));
      const bytes in = pattern(len, 9);
      bytes out(len);
      chacha20_xor(out.data(), in.data(), len, k, nonce, counter);
      EXPECT_EQ(to_hex(out), to_hex(ref::xor_stream(k, nonce, counter, in)));
    }
  }
}

}  // namespace
