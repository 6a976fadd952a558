#include "crypto/blake2b.h"

#include <gtest/gtest.h>

#include "vectors.h"

using crypto_test::bytes;
using crypto_test::from_hex;
using crypto_test::load_vectors;
using crypto_test::to_hex;

namespace {

std::string hash_hex(const bytes& in) {
  uint8_t out[blake2b_hash_len];
  blake2b(out, in);
  return to_hex(out);
}

TEST(Blake2b, KnownAnswersUnkeyed) {
  auto v = load_vectors("blake2b_kat.json");
  int checked = 0;
  for (const auto& row : v.items) {
    if (row["hash"].str() != "blake2b" || !row["key"].str().empty()) continue;
    EXPECT_EQ(hash_hex(from_hex(row["in"].str())), row["out"].str()) << row["in"].str();
    ++checked;
  }
  EXPECT_EQ(checked, 256);
}

TEST(Blake2b, RfcVectors) {
  auto v = load_vectors("rfc_and_derived.json");
  ASSERT_EQ(v["blake2b_512"].size(), 2u);
  for (const auto& row : v["blake2b_512"].items)
    EXPECT_EQ(hash_hex(from_hex(row["in"].str())), row["out"].str());
}

TEST(Blake2b, EverySplitPointMatchesOneShot) {
  bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t len :
       {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{300}}) {
    std::span<const uint8_t> whole(data.data(), len);
    uint8_t want[blake2b_hash_len];
    blake2b(want, whole);
    for (size_t cut = 0; cut <= len; ++cut) {
      blake2b_state s;
      blake2b_init(s);
      blake2b_update(s, whole.first(cut));
      blake2b_update(s, {});
      blake2b_update(s, whole.subspan(cut));
      uint8_t got[blake2b_hash_len];
      blake2b_final(s, got);
      ASSERT_EQ(to_hex(got), to_hex(want)) << "length " << len << " cut " << cut;
    }
  }
  // Byte by byte across several blocks.
  blake2b_state s;
  blake2b_init(s);
  for (uint8_t b : data) blake2b_update(s, std::span<const uint8_t>(&b, 1));
  uint8_t got[blake2b_hash_len], want[blake2b_hash_len];
  blake2b_final(s, got);
  blake2b(want, data);
  EXPECT_EQ(to_hex(got), to_hex(want));
}

TEST(Blake2b, FinalWipesState) {
  blake2b_state s;
  blake2b_init(s);
  const uint8_t abc[] = {'a', 'b', 'c'};
  blake2b_update(s, abc);
  uint8_t out[blake2b_hash_len];
  blake2b_final(s, out);
  const auto* p = reinterpret_cast<const uint8_t*>(&s);
  EXPECT_TRUE(std::all_of(p, p + sizeof s, [](uint8_t b) { return b == 0; }));
}

TEST(HmacBlake2b, KnownAnswers) {
  auto v = load_vectors("rfc_and_derived.json");
  for (const auto& row : v["hmac_blake2b_512"].items) {
    auto key = crypto_test::fixed_hex<64>(row["key"].str());
    uint8_t out[blake2b_hash_len];
    hmac_blake2b(out, key, from_hex(row["data"].str()));
    EXPECT_EQ(to_hex(out), row["out"].str());
  }
  // The keyed BLAKE2 rows are a different construction (BLAKE2's own keying),
  // so they must NOT match the HMAC: a check that keying is not confused.
  auto kat = load_vectors("blake2b_kat.json");
  const auto& row = kat.items.back();
  ASSERT_EQ(row["key"].str().size(), 128u);
  auto key = crypto_test::fixed_hex<64>(row["key"].str());
  uint8_t out[blake2b_hash_len];
  hmac_blake2b(out, key, from_hex(row["in"].str()));
  EXPECT_NE(to_hex(out), row["out"].str());
}

// HKDF as Noise defines it, rebuilt here from HMAC, with empty and non-empty
// input key material, and with the first output written over the chaining key.
TEST(NoiseHkdf, MatchesDefinitionAndAllowsAliasing) {
  for (size_t ikm_len : {0, 32, 200}) {
    uint8_t ck[64];
    for (int i = 0; i < 64; ++i) ck[i] = static_cast<uint8_t>(0xa0 + i);
    bytes ikm(ikm_len, 0x5a);
    uint8_t temp[64], want1[64], want2[64];
    hmac_blake2b(temp, ck, ikm);
    const uint8_t one[1] = {1};
    hmac_blake2b(want1, temp, one);
    bytes buf(want1, want1 + 64);
    buf.push_back(2);
    hmac_blake2b(want2, temp, buf);

    uint8_t out1[64], out2[64];
    noise_hkdf(out1, out2, ck, ikm);
    EXPECT_EQ(to_hex(out1), to_hex(want1));
    EXPECT_EQ(to_hex(out2), to_hex(want2));
    noise_hkdf(ck, out2, ck, ikm);
    EXPECT_EQ(to_hex(ck), to_hex(want1));
    EXPECT_EQ(to_hex(out2), to_hex(want2));
  }
}

}  // namespace

// A vector file that is not there fails with its path and the reason, not with
// a parser error at offset 0.
TEST(VectorFiles, MissingFileIsNamed) {
  try {
    (void)load_vectors("no-such-vectors.json");
    FAIL() << "a missing vector file loaded";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("no-such-vectors.json"), std::string::npos) << what;
    EXPECT_NE(what.find("cannot be opened"), std::string::npos) << what;
  }
}
