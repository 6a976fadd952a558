#include "crypto/noise.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/x25519.h"
#include "vectors.h"

using crypto_test::bytes;
using crypto_test::fixed_hex;
using crypto_test::from_hex;
using crypto_test::jvalue;
using crypto_test::load_vectors;
using crypto_test::to_hex;

namespace {

using key = std::array<uint8_t, 32>;
constexpr uint8_t untouched = 0xee;

key public_of(const key& priv) {
  key pub;
  x25519(pub, priv, x25519_base_point);
  return pub;
}

bytes raw(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return bytes(b, b + n);
}

// Runs the initiator through a published vector: both handshake messages and
// every transport message, byte for byte.
void replay(const jvalue& v, bool pin) {
  key rs = public_of(fixed_hex<32>(v["resp_static"].str()));
  const auto& msgs = v["messages"];
  noise_session s;
  std::optional<std::span<const uint8_t, 32>> pinned;
  if (pin) pinned = rs;
  noise_init_prologue(s, pinned, from_hex(v["init_prologue"].str()));

  bytes p0 = from_hex(msgs[0]["payload"].str());
  bytes m1(32 + p0.size());
  ASSERT_EQ(noise_write_message1_with(s, m1, fixed_hex<32>(v["init_ephemeral"].str()), p0),
            static_cast<int>(m1.size()));
  EXPECT_EQ(to_hex(m1), msgs[0]["ciphertext"].str());

  uint8_t payload[noise_payload_max];
  bytes m2 = from_hex(msgs[1]["ciphertext"].str());
  bytes p1 = from_hex(msgs[1]["payload"].str());
  ASSERT_EQ(noise_read_message2(s, payload, m2), static_cast<int>(p1.size()));
  EXPECT_EQ(raw(payload, p1.size()), p1);
  EXPECT_EQ(s.rs_known, 1);
  EXPECT_EQ(raw(s.rs, 32), bytes(rs.begin(), rs.end()));
  EXPECT_EQ(to_hex(s.re), to_hex(public_of(fixed_hex<32>(v["resp_ephemeral"].str()))));
  if (v.has("handshake_hash")) {
    EXPECT_EQ(to_hex(s.h), v["handshake_hash"].str());
  }

  cipher_pair cp;
  ASSERT_EQ(noise_split(cp, s), 0);
  for (size_t i = 2; i < msgs.size(); ++i) {
    bytes pt = from_hex(msgs[i]["payload"].str());
    bytes ct = from_hex(msgs[i]["ciphertext"].str());
    if (i % 2 == 0) {  // initiator to responder
      bytes out(pt.size() + noise_tag_len);
      ASSERT_EQ(noise_encrypt(cp.send, out, pt), static_cast<ptrdiff_t>(out.size()));
      EXPECT_EQ(out, ct) << "message " << i;
    } else {
      bytes out(ct.size() - noise_tag_len);
      ASSERT_EQ(noise_decrypt(cp.recv, out, {}, ct), static_cast<ptrdiff_t>(out.size()));
      EXPECT_EQ(out, pt) << "message " << i;
    }
  }
  EXPECT_EQ(cp.send.nonce, (msgs.size() - 1) / 2);
  EXPECT_EQ(cp.recv.nonce, (msgs.size() - 2) / 2);
}

TEST(Noise, ReplaysEveryVector) {
  int replayed = 0;
  for (const char* file :
       {"noise_nx_public.json", "noise_nx_empty_prologue.json", "noise_nx_empty_payloads.json"}) {
    auto doc = load_vectors(file);
    for (const auto& v : doc["vectors"].items) {
      SCOPED_TRACE(file);
      replay(v, false);
      replay(v, true);
      ++replayed;
    }
  }
  EXPECT_EQ(replayed, 5);
}

// A session driven up to message 2 of the vector the program's shape uses.
struct nx_fixture {
  jvalue v = load_vectors("noise_nx_empty_payloads.json")["vectors"][0];
  noise_session s;
  bytes m2 = from_hex(v["messages"][1]["ciphertext"].str());
  key rs = public_of(fixed_hex<32>(v["resp_static"].str()));

  explicit nx_fixture(std::optional<std::span<const uint8_t, 32>> pin = std::nullopt) {
    noise_init(s, pin);
    uint8_t m1[32];
    if (noise_write_message1_with(s, m1, fixed_hex<32>(v["init_ephemeral"].str()), {}) != 32)
      throw std::runtime_error("message 1 failed");
  }
};

TEST(Noise, OwnPathWritesOnly32BytesOnceAndSplitNeedsMessage2) {
  noise_session s;
  noise_init(s, std::nullopt);
  cipher_pair cp;
  std::memset(&cp, untouched, sizeof cp);
  EXPECT_EQ(noise_split(cp, s), -1);
  uint8_t m1[32];
  ASSERT_EQ(noise_write_message1(s, m1), 32);
  EXPECT_EQ(s.step, 1u);
  EXPECT_EQ(to_hex(m1), to_hex(s.e_public));
  key priv;
  std::memcpy(priv.data(), s.e_private, 32);
  EXPECT_EQ(to_hex(public_of(priv)), to_hex(m1));
  EXPECT_EQ(noise_write_message1(s, m1), -1);
  EXPECT_EQ(noise_split(cp, s), -1);
  EXPECT_EQ(raw(&cp, sizeof cp), bytes(sizeof cp, untouched));

  // Two sessions never draw the same ephemeral key.
  noise_session s2;
  noise_init(s2, std::nullopt);
  uint8_t m1b[32];
  ASSERT_EQ(noise_write_message1(s2, m1b), 32);
  EXPECT_NE(to_hex(m1), to_hex(m1b));

  // Reading message 2 before message 1 is out of order.
  noise_session fresh;
  noise_init(fresh, std::nullopt);
  uint8_t payload[noise_payload_max];
  bytes m2(96, 0);
  EXPECT_EQ(noise_read_message2(fresh, payload, m2), -1);
}

TEST(Noise, Message2LengthsAreCheckedFirst) {
  for (size_t len : {size_t{0}, size_t{95}, size_t{161}, size_t{400}}) {
    nx_fixture f;
    bytes m2 = f.m2;
    m2.resize(len, 0);
    noise_session before = f.s;
    uint8_t payload[noise_payload_max];
    EXPECT_EQ(noise_read_message2(f.s, payload, m2), -1) << len;
    EXPECT_EQ(raw(&before, sizeof before), raw(&f.s, sizeof f.s)) << len;
  }
}

TEST(Noise, PinnedKeyMustMatch) {
  key other = public_of(fixed_hex<32>(std::string(64, '7')));
  nx_fixture wrong(other);
  uint8_t payload[noise_payload_max];
  // Told apart from a corrupt message: the key proven is another one.
  EXPECT_EQ(noise_read_message2(wrong.s, payload, wrong.m2), noise_key_mismatch);
  EXPECT_EQ(wrong.s.complete, 0u);
  cipher_pair cp;
  EXPECT_EQ(noise_split(cp, wrong.s), -1);

  nx_fixture learn;
  ASSERT_EQ(noise_read_message2(learn.s, payload, learn.m2), 0);
  EXPECT_EQ(to_hex(learn.s.rs), to_hex(learn.rs));
  EXPECT_EQ(learn.s.step, 2u);
  EXPECT_EQ(noise_read_message2(learn.s, payload, learn.m2), -1);  // only once
}

TEST(Noise, LowOrderResponderEphemeralFails) {
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* re : low_order) {
    nx_fixture f;
    bytes m2 = f.m2;
    bytes point = from_hex(re);
    std::copy(point.begin(), point.end(), m2.begin());
    uint8_t payload[noise_payload_max];
    EXPECT_EQ(noise_read_message2(f.s, payload, m2), -1) << re;
    EXPECT_EQ(f.s.complete, 0u);
  }
}

TEST(Noise, AlteredMessage2Fails) {
  for (size_t at : {size_t{40}, size_t{79}, size_t{90}}) {
    nx_fixture f;
    bytes m2 = f.m2;
    m2[at] ^= 1;
    uint8_t payload[noise_payload_max];
    EXPECT_EQ(noise_read_message2(f.s, payload, m2), -1) << at;
  }
}

TEST(Noise, TransportNoncesAreStrict) {
  nx_fixture f;
  uint8_t payload[noise_payload_max];
  ASSERT_EQ(noise_read_message2(f.s, payload, f.m2), 0);
  cipher_pair cp;
  ASSERT_EQ(noise_split(cp, f.s), 0);
  bytes ct = from_hex(f.v["messages"][3]["ciphertext"].str());
  bytes out(ct.size(), untouched);
  ASSERT_EQ(noise_decrypt(cp.recv, out, {}, ct), static_cast<ptrdiff_t>(ct.size() - 16));
  EXPECT_EQ(cp.recv.nonce, 1u);
  bytes again(ct.size(), untouched);
  EXPECT_EQ(noise_decrypt(cp.recv, again, {}, ct), -1);  // replay
  EXPECT_EQ(cp.recv.nonce, 1u);
  EXPECT_EQ(again, bytes(ct.size(), untouched));

  // 15 bytes cannot hold a tag; 16 bytes are an empty message.
  cipher_state a = cp.send, b = cp.send;
  bytes sealed(16);
  ASSERT_EQ(noise_encrypt(a, sealed, {}), 16);
  EXPECT_EQ(noise_decrypt(b, again, {}, std::span<const uint8_t>(sealed).first(15)), -1);
  EXPECT_EQ(b.nonce, 0u);
  EXPECT_EQ(noise_decrypt(b, std::span<uint8_t>(), {}, sealed), 0);
  EXPECT_EQ(b.nonce, 1u);
}

TEST(Noise, CapacityAndSpentNonce) {
  cipher_state cs{};
  std::memset(cs.key, 0x11, sizeof cs.key);
  cs.has_key = 1;
  bytes pt(10, 0x61);
  bytes small(25, untouched);
  EXPECT_EQ(noise_encrypt(cs, small, pt), -1);
  EXPECT_EQ(cs.nonce, 0u);
  EXPECT_EQ(small, bytes(25, untouched));

  bytes sealed(26);
  ASSERT_EQ(noise_encrypt(cs, sealed, pt), 26);
  cipher_state rx{};
  std::memcpy(rx.key, cs.key, 32);
  rx.has_key = 1;
  bytes out9(9, untouched);
  EXPECT_EQ(noise_decrypt(rx, out9, {}, sealed), -1);
  EXPECT_EQ(out9, bytes(9, untouched));
  bytes out(10);
  EXPECT_EQ(noise_decrypt(rx, out, {}, sealed), 10);
  EXPECT_EQ(out, pt);

  cs.nonce = noise_nonce_max;
  rx.nonce = noise_nonce_max;
  EXPECT_EQ(noise_encrypt(cs, sealed, pt), -1);
  EXPECT_EQ(noise_decrypt(rx, out, {}, sealed), -1);
  EXPECT_EQ(cs.nonce, noise_nonce_max);
  cs.nonce = noise_nonce_max - 1;  // the last usable nonce
  EXPECT_EQ(noise_encrypt(cs, sealed, pt), 26);
  EXPECT_EQ(cs.nonce, noise_nonce_max);
}

TEST(Noise, NoTransportMessageIsSealedPastTheNoiseBound) {
  cipher_state cs{};
  std::memset(cs.key, 0x22, sizeof cs.key);
  cs.has_key = 1;
  bytes out(70000, untouched);
  // 65519 bytes of plaintext seal to 65535, the longest Noise message; one
  // byte more is refused, however large the output, with the nonce kept.
  EXPECT_EQ(noise_encrypt(cs, out, bytes(65519, 0x41)), 65535);
  EXPECT_EQ(cs.nonce, 1u);
  bytes after = out;
  EXPECT_EQ(noise_encrypt(cs, out, bytes(65520, 0x41)), -1);
  EXPECT_EQ(cs.nonce, 1u);
  EXPECT_EQ(out, after);
}

TEST(Noise, WithoutKeyDataIsCopied) {
  cipher_state cs{};
  bytes pt = {1, 2, 3};
  bytes out(3);
  EXPECT_EQ(noise_encrypt(cs, out, pt), 3);
  EXPECT_EQ(out, pt);
  EXPECT_EQ(noise_decrypt(cs, out, {}, pt), 3);
  bytes two(2, untouched);
  EXPECT_EQ(noise_encrypt(cs, two, pt), -1);
  EXPECT_EQ(noise_decrypt(cs, two, {}, pt), -1);
  EXPECT_EQ(two, bytes(2, untouched));
  EXPECT_EQ(cs.nonce, 0u);
}

}  // namespace
