#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string encode(const std::string& data) {
  std::vector<char> out(base64_encoded_length(data.size()) + 1);
  size_t n = base64_encode(out, bytes_of(data));
  return std::string(out.data(), n);
}

TEST(Base64Encode, StandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the last two alphabet letters, never - or _
      {"\0\0\0"s, "AAAA"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(encode(data), want) << want;
}

// Each length needs exactly its encoded length plus the terminator; with one
// byte less nothing at all is written.
TEST(Base64Encode, NeedsRoomForTheTerminator) {
  for (size_t n = 0; n <= 10; ++n) {
    std::string data(n, 'x');
    size_t len = base64_encoded_length(n);
    std::vector<char> out(len + 2, '#');
    EXPECT_EQ(base64_encode(std::span<char>(out.data(), len), bytes_of(data)), 0u) << n;
    EXPECT_EQ(std::string(out.data(), len + 2), std::string(len + 2, '#')) << n;
    ASSERT_EQ(base64_encode(std::span<char>(out.data(), len + 1), bytes_of(data)), len) << n;
    EXPECT_EQ(out[len], '\0');
    EXPECT_EQ(out[len + 1], '#');
  }
  char four[4];
  EXPECT_EQ(base64_encode(four, bytes_of("abc")), 0u);
  char five[5];
  EXPECT_EQ(base64_encode(five, bytes_of("abc")), 4u);
  EXPECT_STREQ(five, "YWJj");
}

// A decode of `text` held in a block of exactly its size, so any read past the
// end shows under the sanitizer.
struct decoded {
  size_t n;
  std::string bytes;
};
decoded decode(const std::string& text, size_t capacity) {
  std::unique_ptr<char[]> exact(new char[text.size() + 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  std::vector<uint8_t> out(capacity + 1, '#');
  size_t n = base64_decode(std::span<uint8_t>(out.data(), capacity),
                           std::string_view(exact.get(), text.size()));
  return {n, std::string(out.begin(), out.end() - 1)};
}

TEST(Base64, RoundTripsEveryShortLengthWithAndWithoutPadding) {
  std::mt19937 rng(20240611);
  for (size_t n = 0; n <= 72; ++n) {
    for (int rep = 0; rep < 4; ++rep) {
      std::string data(n, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      std::string text = encode(data);
      ASSERT_EQ(text.size(), base64_encoded_length(n));
      decoded d = decode(text, n);
      ASSERT_EQ(d.n, n);
      EXPECT_EQ(d.bytes, data);
      // Without padding, and wrapped with line ends every 8 characters.
      std::string bare = text.substr(0, text.find('='));
      EXPECT_EQ(decode(bare, n).bytes, data);
      std::string wrapped;
      for (size_t i = 0; i < text.size(); ++i) {
        wrapped += text[i];
        if (i % 8 == 7) wrapped += "\r\n";
      }
      EXPECT_EQ(decode(wrapped, n).bytes, data);
      if (n > 0) {
        EXPECT_EQ(decode(text, n - 1).n, 0u) << "one byte too small must fail";
      }
    }
  }
}

TEST(Base64Decode, LenientAboutSpacingAndPaddingStrictAboutTheAlphabet) {
  struct decode_case {
    std::string text;
    bool ok;  // false: the decoder returns 0
    std::string want;
  };
  const decode_case cases[] = {
      {"aGVsbG8=", true, "hello"},
      {"aGVsbG8", true, "hello"},
      {"aGVs bG8=\n", true, "hello"},
      {" \taGVs\r\nbG8 ", true, "hello"},
      {"aGVsbG8=garbage", true, "hello"},
      {"aGVsbG8=!!-_\x80", true, "hello"},  // nothing after the first = is looked at
      {"aGVsbG8==", true, "hello"},
      {"aGVsbG8====", true, "hello"},  // padding count is not checked
      {"Zg", true, "f"},
      {"Zh==", true, "f"},  // unused low bits are ignored
      {"Zm8", true, "fo"},
      {"Zm9", true, "fo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"aGVsbG8-", false, ""},
      {"aGVsbG8_", false, ""},
      {"-_-_", false, ""},
      {"a", false, ""},
      {"aGVsb", false, ""},  // one leftover digit
      {"Z===", false, ""},
      {"aGVs\x80", false, ""},
      {"aGVs\xff", false, ""},
      {"aGVs\0bG8="s, false, ""},
      {"aGVs\vbG8=", false, ""},  // vertical tab is not spacing
      {"aGVs\fbG8=", false, ""},
      {"aGVs.bG8=", false, ""},
      {"====", false, ""},
      {"=", false, ""},
      {" \n", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    decoded d = decode(c.text, 64);
    EXPECT_EQ(d.n, c.want.size()) << c.text;
    EXPECT_EQ(d.bytes.substr(0, d.n), c.want) << c.text;
    if (!c.ok) {
      EXPECT_EQ(d.bytes, std::string(64, '#')) << "output untouched: " << c.text;
    }
  }
}

TEST(Base64Decode, OutputNeedsNoRoomForATerminator) {
  decoded small = decode("aGVsbG8=", 4);
  EXPECT_EQ(small.n, 0u);
  EXPECT_EQ(small.bytes, "####") << "a failed decode writes nothing";
  decoded exact = decode("aGVsbG8=", 5);
  EXPECT_EQ(exact.n, 5u);
  EXPECT_EQ(exact.bytes, "hello");
  EXPECT_EQ(decode("Zg==", 0).n, 0u);
  EXPECT_EQ(decode("Zg==", 1).bytes, "f");
}

}  // namespace
