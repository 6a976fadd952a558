#include "crypto/noise.h"

#include <cstring>
#include <string_view>

#include "crypto/blake2b.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "crypto/x25519.h"

namespace {

constexpr std::string_view noise_protocol_name = "Noise_NX_25519_ChaChaPoly_BLAKE2b";
static_assert(noise_protocol_name.size() <= noise_hash_len,
              "a name up to HASHLEN bytes is used zero-padded, not hashed");

// Offsets inside message 2.
constexpr size_t msg2_re_at = 0;
constexpr size_t msg2_s_at = noise_key_len;
constexpr size_t msg2_s_len = noise_key_len + noise_tag_len;
constexpr size_t msg2_payload_at = msg2_s_at + msg2_s_len;

void mix_hash(noise_session& s, std::span<const uint8_t> data) {
  blake2b_state st;
  blake2b_init(st);
  blake2b_update(st, s.h);
  blake2b_update(st, data);
  blake2b_final(st, s.h);
}

void mix_key(noise_session& s, std::span<const uint8_t, noise_key_len> ikm) {
  uint8_t t[noise_hash_len];
  noise_hkdf(s.ck, t, s.ck, ikm);
  std::memcpy(s.cs.key, t, noise_key_len);
  s.cs.has_key = 1;
  s.cs.nonce = 0;
  secure_wipe(t, sizeof t);
}

// 1 when all 32 bytes are zero, looking at every byte.
int all_zero(const uint8_t (&k)[noise_key_len]) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return 1 & ((static_cast<unsigned>(acc) - 1) >> 8);
}

// X25519 followed by MixKey; an all-zero result (a low-order public key) fails.
int mix_dh(noise_session& s, std::span<const uint8_t, noise_key_len> pub) {
  uint8_t dh[noise_key_len];
  x25519(dh, s.e_private, pub);
  int rc = -1;
  if (!all_zero(dh)) {
    mix_key(s, dh);
    rc = 0;
  }
  secure_wipe(dh, sizeof dh);
  return rc;
}

ptrdiff_t decrypt_and_hash(noise_session& s, std::span<uint8_t> out,
                           std::span<const uint8_t> ciphertext) {
  ptrdiff_t n = noise_decrypt(s.cs, out, s.h, ciphertext);
  if (n < 0) return -1;
  mix_hash(s, ciphertext);
  return n;
}

}  // namespace

void noise_init_prologue(noise_session& s,
                         std::optional<std::span<const uint8_t, noise_key_len>> pinned_rs,
                         std::span<const uint8_t> prologue) {
  secure_wipe(&s, sizeof s);
  if (pinned_rs) {
    std::memcpy(s.rs, pinned_rs->data(), noise_key_len);
    s.rs_known = 1;
  }
  std::memcpy(s.h, noise_protocol_name.data(), noise_protocol_name.size());
  std::memcpy(s.ck, s.h, noise_hash_len);
  mix_hash(s, prologue);
}

void noise_init(noise_session& s,
                std::optional<std::span<const uint8_t, noise_key_len>> pinned_rs) {
  noise_init_prologue(s, pinned_rs, {});
}

int noise_write_message1_with(noise_session& s, std::span<uint8_t> out,
                              std::span<const uint8_t, noise_key_len> e_private,
                              std::span<const uint8_t> payload) {
  if (s.step != 0 || s.complete != 0) return -1;
  if (payload.size() > noise_payload_max || out.size() < noise_key_len + payload.size()) return -1;
  std::memcpy(s.e_private, e_private.data(), noise_key_len);
  x25519(s.e_public, s.e_private, x25519_base_point);
  std::memcpy(out.data(), s.e_public, noise_key_len);
  mix_hash(s, s.e_public);
  // No key yet: EncryptAndHash of the payload is the payload itself, hashed.
  if (!payload.empty()) std::memmove(out.data() + noise_key_len, payload.data(), payload.size());
  mix_hash(s, payload);
  s.step = 1;
  return static_cast<int>(noise_key_len + payload.size());
}

int noise_write_message1(noise_session& s, std::span<uint8_t, noise_message1_len> out) {
  if (s.step != 0 || s.complete != 0) return -1;
  uint8_t e[noise_key_len];
  if (random_bytes(e) != 0) {
    secure_wipe(e, sizeof e);
    return -1;
  }
  int n = noise_write_message1_with(s, out, e, {});
  secure_wipe(e, sizeof e);
  return n;
}

int noise_read_message2(noise_session& s, std::span<uint8_t, noise_payload_max> payload,
                        std::span<const uint8_t> message) {
  // Checked before anything moves, the upper bound included, so an oversized
  // message leaves the session as it was.
  if (s.complete != 0 || s.step != 1) return -1;
  if (message.size() < noise_message2_min_len || message.size() > noise_message2_max_len) return -1;

  // e
  std::memcpy(s.re, message.data() + msg2_re_at, noise_key_len);
  mix_hash(s, s.re);
  // ee
  if (mix_dh(s, s.re) != 0) return -1;
  // s
  uint8_t rs[noise_key_len];
  int rc = -1;
  if (decrypt_and_hash(s, rs, message.subspan(msg2_s_at, msg2_s_len)) ==
      static_cast<ptrdiff_t>(noise_key_len)) {
    if (s.rs_known) {
      uint8_t diff = 0;
      for (size_t i = 0; i < noise_key_len; ++i) diff |= rs[i] ^ s.rs[i];
      rc = diff == 0 ? 0 : noise_key_mismatch;
    } else {
      std::memcpy(s.rs, rs, noise_key_len);
      s.rs_known = 1;
      rc = 0;
    }
  }
  secure_wipe(rs, sizeof rs);
  if (rc != 0) return rc;
  // es
  if (mix_dh(s, s.rs) != 0) return -1;
  // payload
  ptrdiff_t n = decrypt_and_hash(s, payload, message.subspan(msg2_payload_at));
  if (n < 0) return -1;
  s.step = 2;
  s.complete = 1;
  return static_cast<int>(n);
}

int noise_split(cipher_pair& out, const noise_session& s) {
  if (s.complete != 1) return -1;
  uint8_t t1[noise_hash_len], t2[noise_hash_len];
  noise_hkdf(t1, t2, s.ck, {});
  std::memcpy(out.send.key, t1, noise_key_len);
  out.send.has_key = 1;
  out.send.nonce = 0;
  std::memcpy(out.recv.key, t2, noise_key_len);
  out.recv.has_key = 1;
  out.recv.nonce = 0;
  secure_wipe(t1, sizeof t1);
  secure_wipe(t2, sizeof t2);
  return 0;
}

ptrdiff_t noise_encrypt(cipher_state& cs, std::span<uint8_t> out,
                        std::span<const uint8_t> plaintext) {
  if (!cs.has_key) {
    if (out.size() < plaintext.size()) return -1;
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return static_cast<ptrdiff_t>(plaintext.size());
  }
  // A longer message would be unreadable to a peer that keeps Noise's bound.
  if (plaintext.size() > noise_plaintext_max) return -1;
  if (cs.nonce == noise_nonce_max) return -1;
  if (out.size() < plaintext.size() || out.size() - plaintext.size() < noise_tag_len) return -1;
  if (aead_seal(out, cs.key, cs.nonce, {}, plaintext) != 0) return -1;
  ++cs.nonce;
  return static_cast<ptrdiff_t>(plaintext.size() + noise_tag_len);
}

ptrdiff_t noise_decrypt(cipher_state& cs, std::span<uint8_t> out, std::span<const uint8_t> ad,
                        std::span<const uint8_t> ciphertext) {
  if (!cs.has_key) {
    if (out.size() < ciphertext.size()) return -1;
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return static_cast<ptrdiff_t>(ciphertext.size());
  }
  if (ciphertext.size() < noise_tag_len || cs.nonce == noise_nonce_max) return -1;
  if (out.size() < ciphertext.size() - noise_tag_len) return -1;
  if (aead_open(out, cs.key, cs.nonce, ad, ciphertext) != 0) return -1;
  ++cs.nonce;
  return static_cast<ptrdiff_t>(ciphertext.size() - noise_tag_len);
}
