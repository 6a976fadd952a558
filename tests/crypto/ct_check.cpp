// Constant-time check, run under valgrind's memcheck: the secret inputs are
// marked undefined, so any branch or memory index that depends on them is
// reported as a use of uninitialised data and fails the run.
//
//   crypto_ct_check               X25519, seal and open on secret inputs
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

}  // namespace

int main(int argc, char** argv) {
  uint8_t scalar[32], peer[32], shared[32], pub[32];
  uint8_t key[32];
  uint8_t msg[300], ad[13];
  uint8_t sealed[sizeof msg + aead_tag_len], opened[sizeof msg];
  if (fill(scalar) || fill(peer) || fill(key) || fill(msg) || fill(ad)) {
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

  // Seal: secret key and plaintext; the ciphertext and tag are public.
  mark_secret(key);
  mark_secret(msg);
  if (aead_seal(sealed, key, 42, ad, msg) != 0) return 2;
  mark_public(sealed);

  // Open, accepted: only the verdict may leave the secret domain.
  if (aead_open(opened, key, 42, ad, sealed) != 0) return 3;
  // Open, refused: a tampered tag takes the other path.
  sealed[sizeof sealed - 1] ^= 1;
  if (aead_open(opened, key, 42, ad, sealed) == 0) return 4;

  mark_public(pub);
  mark_public(shared);
  std::printf("ct_check: done (%02x%02x)\n", pub[0], shared[0]);
  return 0;
}
