// Constant-time check, run under valgrind's memcheck: the secret inputs are
// marked undefined, so any branch or memory index that depends on them is
// reported as a use of uninitialised data and fails the run.
//
//   crypto_ct_check               X25519, seal and open on secret inputs,
//                                 seal and open with each ChaCha20 code the
//                                 machine runs (portable, AVX2)
//   crypto_ct_check --must-fail   branches on a secret on purpose, proving
//                                 that the harness does catch such a branch
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/chacha20poly1305.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace {

template <typename T>
void mark_secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof v);
}
template <typename T>
void mark_public(T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
}

int fill(std::span<uint8_t> b) {
  return random_bytes(b);
}

// Seal and open of a `len`-byte secret message with the selected ChaCha20
// code. Returns 0, or the exit status naming what went wrong.
int check_aead(size_t len) {
  constexpr size_t max_len = 1500;
  uint8_t key[32], msg[max_len], ad[13];
  uint8_t sealed[max_len + aead_tag_len], opened[max_len];
  if (len > max_len || fill(key) || fill(msg) || fill(ad)) return 2;
  const std::span<const uint8_t> m(msg, len);
  const std::span<uint8_t> s(sealed, len + aead_tag_len), o(opened, len);

  // Seal: secret key and plaintext; the ciphertext and tag are public.
  mark_secret(key);
  mark_secret(msg);
  if (aead_seal(s, key, 42, ad, m) != 0) return 2;
  mark_public(sealed);

  // Open, accepted: only the verdict may leave the secret domain.
  if (aead_open(o, key, 42, ad, s) != 0) return 3;
  // Open, refused: a tampered tag takes the other path.
  sealed[len + aead_tag_len - 1] ^= 1;
  if (aead_open(o, key, 42, ad, s) == 0) return 4;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint8_t scalar[32], peer[32], shared[32], pub[32];
  if (fill(scalar) || fill(peer)) {
    std::fprintf(stderr, "ct_check: no random bytes\n");
    return 2;
  }

  if (argc > 1 && std::strcmp(argv[1], "--must-fail") == 0) {
    mark_secret(scalar);
    if (scalar[0] & 1) std::puts("odd");  // a secret-dependent branch
    return 0;
  }

  // X25519 with a secret scalar, from the base point and from a secret point.
  mark_secret(scalar);
  x25519(pub, scalar, x25519_base_point);
  mark_secret(peer);
  x25519(shared, scalar, peer);

  // Each ChaCha20 code this machine runs, on a message within the first
  // group and on one with whole groups of eight blocks and a tail.
  const struct {
    chacha20_impl impl;
    const char* name;
  } impls[] = {{chacha20_impl::portable, "portable"}, {chacha20_impl::avx2, "avx2"}};
  for (const auto& i : impls) {
    if (chacha20_impl_select(i.impl) != 0) {
      std::printf("ct_check: %s not run here, skipped\n", i.name);
      continue;
    }
    for (size_t len : {size_t{150}, size_t{1500}}) {
      if (int rc = check_aead(len); rc != 0) {
        std::fprintf(stderr, "ct_check: %s, %zu bytes: failed (%d)\n", i.name, len, rc);
        return rc;
      }
    }
    std::printf("ct_check: %s checked\n", i.name);
  }

  mark_public(pub);
  mark_public(shared);
  std::printf("ct_check: done (%02x%02x)\n", pub[0], shared[0]);
  return 0;
}
