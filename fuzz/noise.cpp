// Noise message 2 and transport decryption with bytes from the input: a
// handshake (pinned or learning) that reads the input as message 2, out of
// order reads, decryption under input-chosen keys and nonces, and an
// encrypt/decrypt round trip whose ciphertext the input then corrupts.
// Checked: results in range, nothing written and no nonce moved on failure.
#include "crypto/noise.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>

#include "fuzz_support.h"

namespace {

constexpr uint8_t fill = 0xC3;

void handshake(FuzzedDataProvider& input) {
  const bool pinned = input.ConsumeBool();
  const bool write_first = input.ConsumeIntegralInRange<int>(0, 15) != 0;
  std::array<uint8_t, noise_key_len> key{};
  input.ConsumeData(key.data(), key.size());
  noise_session s;
  if (pinned) {
    noise_init(s, std::span<const uint8_t, noise_key_len>(key));
  } else {
    noise_init(s, std::nullopt);
  }
  if (write_first) {
    std::array<uint8_t, noise_message1_len> m1;
    FUZZ_CHECK(noise_write_message1(s, m1) == static_cast<int>(noise_message1_len));
  }
  std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();
  std::array<uint8_t, noise_payload_max> payload;
  payload.fill(fill);
  const int n = noise_read_message2(s, payload, message);
  FUZZ_CHECK(n >= noise_key_mismatch && n <= static_cast<int>(noise_payload_max));
  if (!write_first) FUZZ_CHECK(n == -1);
  cipher_pair pair;
  std::memset(&pair, fill, sizeof pair);
  if (n < 0) {
    FUZZ_CHECK(!s.complete);
    // No transport keys come out of a failed handshake.
    FUZZ_CHECK(noise_split(pair, s) == -1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&pair);
    for (size_t i = 0; i < sizeof pair; ++i) FUZZ_CHECK(bytes[i] == fill);
  } else {
    FUZZ_CHECK(message.size() == noise_message2_min_len + static_cast<size_t>(n));
    FUZZ_CHECK(noise_split(pair, s) == 0);
  }
}

void decrypt(FuzzedDataProvider& input) {
  cipher_state cs{};
  input.ConsumeData(cs.key, sizeof cs.key);
  cs.has_key = input.ConsumeIntegralInRange<int>(0, 7) != 0;
  cs.nonce = input.ConsumeBool() ? noise_nonce_max - input.ConsumeIntegralInRange<uint64_t>(0, 2)
                                 : input.ConsumeIntegral<uint64_t>();
  std::vector<uint8_t> ad =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));
  const bool short_out = input.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::vector<uint8_t> ciphertext = input.ConsumeRemainingBytes<uint8_t>();
  const size_t capacity =
      short_out && !ciphertext.empty() ? ciphertext.size() / 2 : ciphertext.size();
  std::vector<uint8_t> out(capacity, fill);
  const cipher_state before = cs;
  const ptrdiff_t n = noise_decrypt(cs, out, ad, ciphertext);
  if (n < 0) {
    FUZZ_CHECK(n == -1);
    FUZZ_CHECK(cs.nonce == before.nonce);
    for (uint8_t b : out) FUZZ_CHECK(b == fill);
    return;
  }
  FUZZ_CHECK(static_cast<size_t>(n) <= capacity);
  if (before.has_key) {
    FUZZ_CHECK(before.nonce != noise_nonce_max);  // a spent state decrypts nothing
    FUZZ_CHECK(static_cast<size_t>(n) + noise_tag_len == ciphertext.size());
  } else {
    FUZZ_CHECK(static_cast<size_t>(n) == ciphertext.size());
  }
}

void round_trip(FuzzedDataProvider& input) {
  cipher_state sender{};
  input.ConsumeData(sender.key, sizeof sender.key);
  sender.has_key = 1;
  sender.nonce = input.ConsumeIntegralInRange<uint64_t>(0, 1000);
  const size_t flip = input.ConsumeIntegral<size_t>();
  const uint8_t bit = static_cast<uint8_t>(1u << input.ConsumeIntegralInRange<int>(0, 7));
  std::vector<uint8_t> plaintext = input.ConsumeRemainingBytes<uint8_t>();
  cipher_state receiver = sender;

  std::vector<uint8_t> ciphertext(plaintext.size() + noise_tag_len);
  const ptrdiff_t c = noise_encrypt(sender, ciphertext, plaintext);
  FUZZ_CHECK(c == static_cast<ptrdiff_t>(ciphertext.size()));

  std::vector<uint8_t> corrupt = ciphertext;
  corrupt[flip % corrupt.size()] ^= bit;
  std::vector<uint8_t> out(plaintext.size(), fill);
  FUZZ_CHECK(noise_decrypt(receiver, out, {}, corrupt) == -1);
  for (uint8_t b : out) FUZZ_CHECK(b == fill);

  FUZZ_CHECK(noise_decrypt(receiver, out, {}, ciphertext) ==
             static_cast<ptrdiff_t>(plaintext.size()));
  FUZZ_CHECK(out == plaintext);
  FUZZ_CHECK(receiver.nonce == sender.nonce);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      handshake(input);
      break;
    case 1:
      decrypt(input);
      break;
    default:
      round_trip(input);
      break;
  }
  return 0;
}
