// ChaCha20 (RFC 8439 block function, 64-bit counter and 64-bit nonce) and the
// ChaCha20-Poly1305 AEAD with the Noise nonce encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t chacha20_key_len = 32;
inline constexpr size_t aead_tag_len = 16;
inline constexpr size_t aead_nonce96_len = 12;  // the RFC 8439 nonce, for the internal form

// Writes len bytes to `out`: `in` XOR the keystream, or the raw keystream when
// `in` is null. State words 12-13 hold `counter`, 14-15 `nonce`, low word first.
// `out` may equal `in`.
void chacha20_xor(uint8_t* out, const uint8_t* in, size_t len,
                  std::span<const uint8_t, chacha20_key_len> key, uint64_t nonce, uint64_t counter);

// AEAD_CHACHA20_POLY1305 with the 96-bit nonce of four zero bytes followed by
// n little-endian. Writes the ciphertext and then the 16-byte tag to `out`
// (at least plaintext length + 16). Returns 0, or -1 (nothing written) when
// `out` is too small. `out` may start at the plaintext (in place).
[[nodiscard]] int aead_seal(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key,
                            uint64_t n, std::span<const uint8_t> ad,
                            std::span<const uint8_t> plaintext);

// Checks the tag of `sealed` (ciphertext then tag) and only then decrypts into
// `out` (at least sealed length - 16). Returns 0, or -1 with `out` untouched
// when the input is shorter than a tag, `out` is too small or the tag differs.
[[nodiscard]] int aead_open(std::span<uint8_t> out, std::span<const uint8_t, chacha20_key_len> key,
                            uint64_t n, std::span<const uint8_t> ad,
                            std::span<const uint8_t> sealed);

// Internal forms taking a whole RFC 8439 nonce, used to replay published
// vectors. A nonce that is not 12 bytes long is refused (-1, nothing written).
[[nodiscard]] int aead_seal_nonce96(std::span<uint8_t> out,
                                    std::span<const uint8_t, chacha20_key_len> key,
                                    std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                    std::span<const uint8_t> plaintext);
[[nodiscard]] int aead_open_nonce96(std::span<uint8_t> out,
                                    std::span<const uint8_t, chacha20_key_len> key,
                                    std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                    std::span<const uint8_t> sealed);

// Which ChaCha20 code every call above runs: the portable one (four blocks at
// a time in 128-bit vectors) or eight blocks at a time with AVX2, which is
// chosen at first use when both the processor and the operating system
// support it (the OS must save the 256-bit registers). Both give the same
// bytes; the choice exists for speed, and for tests and benchmarks to run each.
enum class chacha20_impl { portable, avx2 };

// Whether `impl` can run on this machine (portable: always).
bool chacha20_impl_available(chacha20_impl impl);

// The implementation the calls use now.
chacha20_impl chacha20_impl_selected();

// Makes `impl` the one later calls use, in every thread. Returns 0, or -1
// (selection unchanged) when it cannot run here. For tests and benchmarks.
[[nodiscard]] int chacha20_impl_select(chacha20_impl impl);
