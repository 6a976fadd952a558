// Prints the speed of BLAKE2b, X25519, ChaCha20-Poly1305 and a complete Noise
// initiator handshake; with libsodium present, the same operations from it in
// the same run and the ratio ours/libsodium (above 1: ours is faster).
//
//   crypto_bench [seconds per measurement, default 1.0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/blake2b.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/noise.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

#ifdef QB_HAVE_SODIUM
#include <sodium.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int repeats = 9;  // best of: hides the odd interruption on a busy machine
double budget_s = 1.0;

// Keeps results alive so the optimiser cannot drop the work.
volatile uint8_t sink;

// Operations per second of one timed run of `op`.
double one_run(const std::function<void()>& op) {
  long n = 0;
  long batch = 1;
  double elapsed = 0;
  auto start = clock_type::now();
  while (elapsed < budget_s / repeats) {
    for (long i = 0; i < batch; ++i) op();
    n += batch;
    batch *= 2;
    elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  }
  return n / elapsed;
}

// Best rates of `ours` and `theirs` (when given), their runs interleaved so a
// change in machine load hits both alike.
std::pair<double, double> rates(const std::function<void()>& ours,
                                const std::function<void()>& theirs = nullptr) {
  double best_ours = 0, best_theirs = 0;
  for (int r = 0; r < repeats; ++r) {
    best_ours = std::max(best_ours, one_run(ours));
    if (theirs) best_theirs = std::max(best_theirs, one_run(theirs));
  }
  return {best_ours, best_theirs};
}

void report(const char* name, double bytes_per_op, double ours, double theirs) {
  std::printf("%-44s", name);
  if (bytes_per_op > 0)
    std::printf(" ours %9.1f MB/s", ours * bytes_per_op / 1e6);
  else
    std::printf(" ours %9.0f op/s", ours);
  std::printf(" (%8.2f us)", 1e6 / ours);
  if (theirs > 0) {
    if (bytes_per_op > 0)
      std::printf("  libsodium %9.1f MB/s", theirs * bytes_per_op / 1e6);
    else
      std::printf("  libsodium %9.0f op/s", theirs);
    std::printf("  ratio %.2f", ours / theirs);
  }
  std::printf("\n");
}

// The hex string following the n-th occurrence of `"name": "` in `text`.
std::vector<uint8_t> hex_field(const std::string& text, const std::string& name, int nth) {
  std::string needle = "\"" + name + "\": \"";
  size_t at = 0;
  for (int i = 0; i <= nth; ++i) {
    at = text.find(needle, at);
    if (at == std::string::npos) return {};
    at += needle.size();
  }
  std::vector<uint8_t> out;
  for (size_t i = at; i + 1 < text.size() && text[i] != '"'; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __linux__
  // Stay on one CPU: a migration in the middle of a run skews that run alone.
  cpu_set_t one;
  CPU_ZERO(&one);
  int cpu = sched_getcpu();
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
#endif
  if (argc > 1) budget_s = std::atof(argv[1]) > 0 ? std::atof(argv[1]) : budget_s;
#ifdef QB_HAVE_SODIUM
  if (sodium_init() < 0) return 1;
#else
  std::printf("libsodium not found: our figures only\n");
#endif

  std::vector<uint8_t> mib(1 << 20), small(64), out(64);
  if (random_bytes(mib) != 0 || random_bytes(small) != 0) return 1;
  std::function<void()> theirs;

  // BLAKE2b-512.
  for (auto* data : {&mib, &small}) {
    auto ours = [&] {
      blake2b(std::span<uint8_t, 64>(out.data(), 64), *data);
      sink = out[0];
    };
#ifdef QB_HAVE_SODIUM
    theirs = [&] {
      crypto_generichash(out.data(), 64, data->data(), data->size(), nullptr, 0);
      sink = out[0];
    };
#endif
    auto [a, b] = rates(ours, theirs);
    report(data == &mib ? "BLAKE2b-512 of 1 MiB" : "BLAKE2b-512 of 64 bytes",
           static_cast<double>(data->size()), a, b);
  }

  // X25519 shared secret, a new scalar each time like real key exchanges.
  {
    uint8_t sk[32], pk[32], shared[32];
    if (random_bytes(sk) != 0) return 1;
    x25519(pk, sk, x25519_base_point);
    auto ours = [&] {
      x25519(shared, sk, pk);
      sk[0] ^= shared[0];
    };
#ifdef QB_HAVE_SODIUM
    theirs = [&] {
      if (crypto_scalarmult(shared, sk, pk) == 0) sk[0] ^= shared[0];
    };
#endif
    auto [a, b] = rates(ours, theirs);
    report("X25519 shared secret", 0, a, b);
  }

  // ChaCha20-Poly1305 and ChaCha20 alone with each ChaCha20 code this machine
  // runs (the default is the fastest), libsodium's figures measured beside each.
  const struct {
    chacha20_impl impl;
    const char* name;
  } impls[] = {{chacha20_impl::portable, "portable"}, {chacha20_impl::avx2, "avx2"}};
  const chacha20_impl chosen = chacha20_impl_selected();
  for (const auto& impl : impls) {
    if (chacha20_impl_select(impl.impl) != 0) {
      std::printf("ChaCha20 %s: not run on this machine\n", impl.name);
      continue;
    }
    // Seal of 4 KiB (about one streamed terminal event), 16 and 32 KiB; open of
    // 32 KiB (the tag is checked before anything is decrypted).
    const struct {
      size_t len;
      bool seal;
    } aead_cases[] = {{4 * 1024, true}, {16 * 1024, true}, {32 * 1024, true}, {32 * 1024, false}};
    for (const auto& c : aead_cases) {
      const size_t len = c.len;
      std::vector<uint8_t> pt(len), ct(len + aead_tag_len), opened(len);
      uint8_t key[32];
      if (random_bytes(pt) != 0 || random_bytes(key) != 0) return 1;
      if (aead_seal(ct, key, 0, {}, pt) != 0) return 1;
      uint64_t n = 0;
      std::function<void()> ours = [&] {
        if (aead_seal(ct, key, n++, {}, pt) == 0) sink = ct[0];
      };
      if (!c.seal) {
        // The same message every time, so every open verifies and decrypts.
        ours = [&] {
          if (aead_open(opened, key, 0, {}, ct) == 0) sink = opened[0];
        };
      }
#ifdef QB_HAVE_SODIUM
      uint8_t nonce[12] = {0};
      std::vector<uint8_t> sodium_ct(len + aead_tag_len);
      unsigned long long sealed_len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(sodium_ct.data(), &sealed_len, pt.data(), len,
                                                nullptr, 0, nullptr, nonce, key);
      theirs = [&] {
        unsigned long long clen = 0;
        std::memcpy(nonce + 4, &n, 8);
        ++n;
        crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &clen, pt.data(), len, nullptr, 0,
                                                  nullptr, nonce, key);
        sink = ct[0];
      };
      if (!c.seal) {
        std::memset(nonce, 0, sizeof nonce);
        theirs = [&] {
          unsigned long long mlen = 0;
          if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &mlen, nullptr,
                                                        sodium_ct.data(), sodium_ct.size(), nullptr,
                                                        0, nonce, key) == 0)
            sink = opened[0];
        };
      }
#endif
      auto [a, b] = rates(ours, theirs);
      const std::string name = std::string("ChaCha20-Poly1305 ") + (c.seal ? "seal" : "open") +
                               " of " + std::to_string(len / 1024) + " KiB (" + impl.name + ")";
      report(name.c_str(), static_cast<double>(len), a, b);
    }

    // ChaCha20 alone of 16 KiB, both with the 64-bit nonce and 64-bit counter.
    {
      constexpr size_t len = 16 * 1024;
      std::vector<uint8_t> pt(len), ct(len);
      uint8_t key[32];
      if (random_bytes(pt) != 0 || random_bytes(key) != 0) return 1;
      uint64_t n = 0;
      auto ours = [&] {
        chacha20_xor(ct.data(), pt.data(), len, key, n++, 1);
        sink = ct[0];
      };
#ifdef QB_HAVE_SODIUM
      theirs = [&] {
        uint8_t nonce[8];
        std::memcpy(nonce, &n, 8);
        ++n;
        crypto_stream_chacha20_xor_ic(ct.data(), pt.data(), len, nonce, 1, key);
        sink = ct[0];
      };
#endif
      auto [a, b] = rates(ours, theirs);
      const std::string name = std::string("ChaCha20 of 16 KiB (") + impl.name + ")";
      report(name.c_str(), len, a, b);
    }
  }
  if (chacha20_impl_select(chosen) != 0) return 1;

  // A complete initiator handshake: message 1 (with the random draw), message
  // 2 and Split, replaying a recorded responder message so every run does the
  // same work as a live one.
  {
    std::ifstream f(std::string(QB_TESTVECTORS_DIR) + "/noise_nx_empty_payloads.json");
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<uint8_t> e = hex_field(ss.str(), "init_ephemeral", 0);
    std::vector<uint8_t> m2 = hex_field(ss.str(), "ciphertext", 1);
    if (e.size() != 32 || m2.size() != noise_message2_min_len) {
      std::printf("initiator handshake: vector file not found, skipped\n");
      return 0;
    }
    bool ok = true;
    auto [ours, none] = rates([&] {
      noise_session s;
      cipher_pair cp;
      uint8_t m1[32], payload[noise_payload_max], drawn[32];
      noise_init(s, std::nullopt);
      ok &= random_bytes(drawn) == 0;
      ok &= noise_write_message1_with(s, m1, std::span<const uint8_t, 32>(e.data(), 32), {}) == 32;
      ok &= noise_read_message2(s, payload, m2) == 0;
      ok &= noise_split(cp, s) == 0;
      sink = cp.send.key[0];
    });
    (void)none;
    if (!ok) {
      std::printf("initiator handshake: FAILED\n");
      return 1;
    }
    report("Noise NX initiator handshake", 0, ours, 0);
  }
  return 0;
}
