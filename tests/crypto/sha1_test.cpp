#include "crypto/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"

using crypto_test::bytes;
using crypto_test::load_vectors;
using crypto_test::to_hex;

namespace {

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sha1, PublishedVectorsInOneCallAndPiecewise) {
  auto v = load_vectors("sha1_rfc3174.json");
  ASSERT_EQ(v["sha1"].size(), 5u);
  for (const auto& row : v["sha1"].items) {
    const std::string& text = row["text"].str();
    const uint64_t repeat = row["repeat"].u64();
    std::string whole;
    for (uint64_t i = 0; i < repeat; ++i) whole += text;
    uint8_t out[sha1_hash_len];
    sha1(out, as_bytes(whole));
    EXPECT_EQ(to_hex(out), row["out"].str()) << text;
    // The same bytes absorbed one repetition at a time (and in uneven pieces
    // for the single ones) give the same digest.
    sha1_state s;
    sha1_init(s);
    if (repeat == 1) {
      for (size_t at = 0; at < whole.size(); at += 7)
        sha1_update(s, as_bytes(whole.substr(at, 7)));
    } else {
      for (uint64_t i = 0; i < repeat; ++i) sha1_update(s, as_bytes(text));
    }
    uint8_t piecewise[sha1_hash_len];
    sha1_final(s, piecewise);
    EXPECT_EQ(to_hex(piecewise), row["out"].str()) << text;
  }
}

TEST(Sha1, EveryPaddingLengthMatchesSplitAbsorption) {
  // Lengths around the block and the length field's boundary (55, 56, 63, 64)
  // each hashed whole and split at every point agree.
  for (size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 13 + 1);
    uint8_t whole[sha1_hash_len];
    sha1(whole, as_bytes(data));
    for (size_t cut = 0; cut <= n; ++cut) {
      sha1_state s;
      sha1_init(s);
      sha1_update(s, as_bytes(data.substr(0, cut)));
      sha1_update(s, as_bytes(data.substr(cut)));
      uint8_t split[sha1_hash_len];
      sha1_final(s, split);
      ASSERT_EQ(to_hex(split), to_hex(whole)) << n << " cut at " << cut;
    }
  }
}

}  // namespace
