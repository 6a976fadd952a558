#include "util/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(HexEncode, LowerCaseWithTerminatorOrNothing) {
  const uint8_t data[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  char out[13];
  ASSERT_EQ(hex_encode(out, data), 12u);
  EXPECT_STREQ(out, "00017f80abff");
  char tight[12];
  std::fill(std::begin(tight), std::end(tight), '#');
  EXPECT_EQ(hex_encode(tight, data), 0u);
  EXPECT_EQ(std::string(tight, sizeof tight), std::string(12, '#'));
  char empty[1] = {'#'};
  EXPECT_EQ(hex_encode(empty, std::span<const uint8_t>()), 0u);
  EXPECT_EQ(empty[0], '\0');
}

TEST(HexDecode, ExactLengthEitherCase) {
  struct hex_case {
    std::string text;
    size_t size;
    int rc;
    std::vector<uint8_t> want;
  };
  const hex_case cases[] = {
      {"00017f80abff", 6, 0, {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}},
      {"ABcdEF", 3, 0, {0xab, 0xcd, 0xef}},
      {"", 0, 0, {}},
      {"abc", 2, -1, {}},   // odd length
      {"abcd", 1, -1, {}},  // longer than the output
      {"ab", 2, -1, {}},    // shorter than the output
      {"0g", 1, -1, {}},
      {"0x", 1, -1, {}},
      {" 0", 1, -1, {}},
      {"+1", 1, -1, {}},
      {"\xc3\xa9", 1, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.size, 0x5a);
    ASSERT_EQ(hex_decode(out, c.text), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>(c.size, 0x5a)) << "output untouched: " << c.text;
    }
  }
}

TEST(HexDecode, RoundTripsA32ByteKey) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
  char text[65];
  ASSERT_EQ(hex_encode(text, key), 64u);
  uint8_t back[32] = {};
  ASSERT_EQ(hex_decode(back, std::string_view(text, 64)), 0);
  EXPECT_EQ(std::memcmp(back, key, sizeof key), 0);
  EXPECT_EQ(hex_decode(back, std::string_view(text, 63)), -1);
}

TEST(HexDigitValue, EveryByte) {
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(static_cast<char>(c)), want) << c;
  }
}

}  // namespace
