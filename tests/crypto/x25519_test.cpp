#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "vectors.h"

using crypto_test::fixed_hex;
using crypto_test::load_vectors;
using crypto_test::to_hex;

namespace {

using key = std::array<uint8_t, 32>;

std::string dh_hex(const key& scalar, const key& u) {
  key out;
  x25519(out, scalar, u);
  return to_hex(out);
}

TEST(X25519, Rfc7748Vectors) {
  auto v = load_vectors("rfc_and_derived.json");
  for (const auto& row : v["x25519_rfc7748_5_2"].items)
    EXPECT_EQ(dh_hex(fixed_hex<32>(row["scalar"].str()), fixed_hex<32>(row["u"].str())),
              row["out"].str());

  // Iterated: k, u = X25519(k, u), k.
  const auto& it = v["x25519_rfc7748_5_2_iterated"];
  key k = fixed_hex<32>(it["start"].str()), u = k;
  for (int i = 1; i <= 1000; ++i) {
    key r;
    x25519(r, k, u);
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), it["after"]["1"].str());
    }
  }
  EXPECT_EQ(to_hex(k), it["after"]["1000"].str());

  const auto& dh = v["x25519_rfc7748_6_1"];
  key base{};
  std::copy(std::begin(x25519_base_point), std::end(x25519_base_point), base.begin());
  key a = fixed_hex<32>(dh["alice_private"].str()), b = fixed_hex<32>(dh["bob_private"].str());
  EXPECT_EQ(dh_hex(a, base), dh["alice_public"].str());
  EXPECT_EQ(dh_hex(b, base), dh["bob_public"].str());
  EXPECT_EQ(dh_hex(a, fixed_hex<32>(dh["bob_public"].str())), dh["shared"].str());
  EXPECT_EQ(dh_hex(b, fixed_hex<32>(dh["alice_public"].str())), dh["shared"].str());
}

// Every Wycheproof case, valid and acceptable alike (non-canonical and twist
// inputs, low-order points giving an all-zero result).
TEST(X25519, WycheproofEveryCase) {
  auto v = load_vectors("wycheproof_x25519_test.json");
  int cases = 0, all_zero = 0;
  for (const auto& group : v["testGroups"].items) {
    for (const auto& t : group["tests"].items) {
      std::string got = dh_hex(fixed_hex<32>(t["private"].str()), fixed_hex<32>(t["public"].str()));
      EXPECT_EQ(got, t["shared"].str()) << "tcId " << t["tcId"].text;
      if (got == std::string(64, '0')) ++all_zero;
      ++cases;
    }
  }
  EXPECT_EQ(cases, 518);
  EXPECT_EQ(all_zero, 31);
}

TEST(X25519, ZeroInputGivesZeroAndOutputMayAliasInput) {
  key scalar{};
  scalar.fill(0x42);
  key zero{};
  EXPECT_EQ(dh_hex(scalar, zero), std::string(64, '0'));

  auto v = load_vectors("rfc_and_derived.json");
  const auto& row = v["x25519_rfc7748_5_2"][0];
  key k = fixed_hex<32>(row["scalar"].str()), u = fixed_hex<32>(row["u"].str());
  x25519(u, k, u);
  EXPECT_EQ(to_hex(u), row["out"].str());
}

}  // namespace
