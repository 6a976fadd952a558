#include "crypto/chacha20poly1305.h"

#include <gtest/gtest.h>

#include "vectors.h"

using crypto_test::bytes;
using crypto_test::fixed_hex;
using crypto_test::from_hex;
using crypto_test::load_vectors;
using crypto_test::to_hex;

namespace {

using key = std::array<uint8_t, 32>;
constexpr uint8_t untouched = 0xee;  // fill of output buffers that must stay unwritten

TEST(Aead, Rfc8439WithWholeNonce) {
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

TEST(Aead, NoiseNonceForm) {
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
TEST(Aead, WycheproofEveryCase) {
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

TEST(Aead, AnyFlippedBitIsRefusedAndOutputUntouched) {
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

TEST(Aead, SizeChecks) {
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

TEST(Chacha20, KeystreamPrefixesAgree) {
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
TEST(Chacha20, Rfc8439BlockFunction) {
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

}  // namespace
