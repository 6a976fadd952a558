// The initiator half of Noise_NX_25519_ChaChaPoly_BLAKE2b: message 1 (e),
// message 2 (e, ee, s, es), Split, and the transport cipher states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr size_t noise_key_len = 32;       // DH keys and cipher keys
inline constexpr size_t noise_hash_len = 64;      // HASHLEN of BLAKE2b
inline constexpr size_t noise_tag_len = 16;       // ChaChaPoly tag
inline constexpr size_t noise_message1_len = 32;  // e, with the empty payload
// Message 2: re (32), encrypted s (32 + tag), encrypted payload (0-64 + tag).
inline constexpr size_t noise_payload_max = 64;
inline constexpr size_t noise_message2_min_len = 2 * noise_key_len + 2 * noise_tag_len;
inline constexpr size_t noise_message2_max_len = noise_message2_min_len + noise_payload_max;
// The longest Noise message: no transport message is sealed longer, so a
// strict peer can read every one (the plaintext is the tag shorter).
inline constexpr size_t noise_message_max = 65535;
inline constexpr size_t noise_plaintext_max = noise_message_max - noise_tag_len;
// Nonce 2^64 - 1 is reserved by Noise: a state that reaches it is spent.
inline constexpr uint64_t noise_nonce_max = UINT64_MAX;

// A Noise CipherState. While has_key is 0, encryption and decryption copy data.
struct cipher_state {
  uint8_t key[noise_key_len];
  int32_t has_key;
  uint64_t nonce;  // next nonce; only grows
};

// What Split produces: the sending (initiator to responder) state first.
struct cipher_pair {
  cipher_state send;
  cipher_state recv;
};

// The HandshakeState with its SymmetricState; a plain value with no pointers.
struct noise_session {
  uint8_t ck[noise_hash_len];  // chaining key
  uint8_t h[noise_hash_len];   // handshake hash
  cipher_state cs;             // handshake cipher state
  uint8_t rs[noise_key_len];   // responder static key: pinned, or learned from message 2
  int32_t rs_known;            // 1 when rs holds a key
  uint8_t e_public[noise_key_len];
  uint8_t e_private[noise_key_len];  // 32 random bytes as drawn (clamped inside X25519)
  uint8_t re[noise_key_len];         // responder ephemeral key
  uint32_t step;                     // 0 new, 1 message 1 written, 2 message 2 read
  uint32_t complete;                 // 1 once message 2 was read
};

// Clears `s` and starts a handshake with the empty prologue. With `pinned_rs`
// the handshake succeeds only if the responder proves exactly that static key.
void noise_init(noise_session& s, std::optional<std::span<const uint8_t, noise_key_len>> pinned_rs);

// Draws the ephemeral key and writes message 1 (32 bytes) to `out`. Returns
// 32, or -1 when out of order or the random source failed (session unchanged).
[[nodiscard]] int noise_write_message1(noise_session& s,
                                       std::span<uint8_t, noise_message1_len> out);

// What noise_read_message2 returns when message 2 is sound but proves another
// static key than the pinned one: the backend's identity changed (or someone
// else answers), as against -1 for a message that is malformed or corrupt.
inline constexpr int noise_key_mismatch = -2;

// Reads message 2 and writes its payload (0-64 bytes) to `payload`. Returns the
// payload length, noise_key_mismatch, or -1. Afterwards rs holds the responder's proven key. A
// failure past the order and length checks leaves a session fit only to drop.
[[nodiscard]] int noise_read_message2(noise_session& s,
                                      std::span<uint8_t, noise_payload_max> payload,
                                      std::span<const uint8_t> message);

// Derives the transport states into `out` from a completed handshake. Returns
// 0, or -1 (out unchanged) before message 2 was read. `s` is left as it was.
[[nodiscard]] int noise_split(cipher_pair& out, const noise_session& s);

// Encrypts `plaintext` with empty associated data into `out` (ciphertext then
// tag; may start at the plaintext). Returns the length written (plaintext + 16;
// plaintext length without a key), or -1 with nothing written and the nonce
// unchanged when `out` is too small, the plaintext is over
// noise_plaintext_max or the nonce is spent.
[[nodiscard]] ptrdiff_t noise_encrypt(cipher_state& cs, std::span<uint8_t> out,
                                      std::span<const uint8_t> plaintext);

// Checks and decrypts `ciphertext` with associated data `ad` into `out`.
// Returns the plaintext length (ciphertext - 16; the input length without a
// key), or -1 with `out` untouched and the nonce unchanged on any failure.
[[nodiscard]] ptrdiff_t noise_decrypt(cipher_state& cs, std::span<uint8_t> out,
                                      std::span<const uint8_t> ad,
                                      std::span<const uint8_t> ciphertext);

// Internal forms for replaying published handshake vectors, which use a
// prologue, a chosen ephemeral key and a handshake payload. The program's own
// path is noise_init and noise_write_message1 above.
void noise_init_prologue(noise_session& s,
                         std::optional<std::span<const uint8_t, noise_key_len>> pinned_rs,
                         std::span<const uint8_t> prologue);
// Writes e followed by the (unencrypted) payload; returns 32 + payload length, or -1.
[[nodiscard]] int noise_write_message1_with(noise_session& s, std::span<uint8_t> out,
                                            std::span<const uint8_t, noise_key_len> e_private,
                                            std::span<const uint8_t> payload);
