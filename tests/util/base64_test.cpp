#include "util/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The encoders this machine runs; the encoding tests run once with each of
// them selected.
std::vector<base64_impl> impls_here() {
  std::vector<base64_impl> here;
  for (base64_impl i : {base64_impl::portable, base64_impl::avx2})
    if (base64_impl_available(i)) here.push_back(i);
  return here;
}
std::string impl_name(const testing::TestParamInfo<base64_impl>& info) {
  return info.param == base64_impl::avx2 ? "avx2" : "portable";
}

class Base64Encode : public testing::TestWithParam<base64_impl> {
 protected:
  void SetUp() override {
    before_ = base64_impl_selected();
    ASSERT_EQ(base64_impl_select(GetParam()), 0);
    ASSERT_EQ(base64_impl_selected(), GetParam());
  }
  void TearDown() override { EXPECT_EQ(base64_impl_select(before_), 0); }

 private:
  base64_impl before_ = base64_impl::portable;
};
INSTANTIATE_TEST_SUITE_P(EachImpl, Base64Encode, testing::ValuesIn(impls_here()), impl_name);

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The encoding the slow way, six bits at a time, to check both encoders
// against something that shares no code or table with them.
std::string reference_encode(std::span<const uint8_t> data) {
  std::string text;
  uint32_t bits = 0;
  int have = 0;
  for (uint8_t b : data) {
    bits = bits << 8 | b;
    have += 8;
    while (have >= 6) {
      have -= 6;
      text += alphabet[bits >> have & 0x3F];
    }
  }
  if (have > 0) text += alphabet[bits << (6 - have) & 0x3F];
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Packs the 6-bit values `digits` (a multiple of four of them) into bytes.
std::string pack_digits(const std::vector<int>& digits) {
  std::string out;
  for (size_t i = 0; i + 4 <= digits.size(); i += 4) {
    uint32_t v = uint32_t(digits[i]) << 18 | uint32_t(digits[i + 1]) << 12 |
                 uint32_t(digits[i + 2]) << 6 | uint32_t(digits[i + 3]);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  return out;
}

// The AVX2 encoder is offered exactly where the compiler's own run-time check
// (which also asks the OS whether it saves the 256-bit registers) says AVX2
// runs, and chosen by default there; elsewhere asking for it changes nothing.
TEST(Base64Impl, Avx2ExactlyWhereTheSystemRunsIt) {
#if defined(__x86_64__) || defined(_M_X64)
  const bool system_runs_avx2 = __builtin_cpu_supports("avx2") != 0;
#else
  const bool system_runs_avx2 = false;
#endif
  EXPECT_TRUE(base64_impl_available(base64_impl::portable));
  EXPECT_EQ(base64_impl_available(base64_impl::avx2), system_runs_avx2);
  EXPECT_EQ(base64_impl_selected(), system_runs_avx2 ? base64_impl::avx2 : base64_impl::portable);
  if (!system_runs_avx2) {
    EXPECT_EQ(base64_impl_select(base64_impl::avx2), -1);
    EXPECT_EQ(base64_impl_selected(), base64_impl::portable);
  }
}

TEST_P(Base64Encode, StandardVectors) {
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
// byte less nothing at all is written. The lengths reach past two vector
// steps, so a refusal is made before any step writes.
TEST_P(Base64Encode, NeedsRoomForTheTerminator) {
  for (size_t n = 0; n <= 100; ++n) {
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

// Every letter of the alphabet at every place of a group, and in runs long
// enough for the vector steps: the 48 bytes whose encoding is the alphabet
// itself, and the same with the digits turned so each starts a group at each
// of its four places; all zeros and all ones.
TEST_P(Base64Encode, EveryLetterAtEveryPlace) {
  for (int turn = 0; turn < 4; ++turn) {
    std::vector<int> digits;
    std::string want;
    for (int rep = 0; rep < 3; ++rep) {
      for (int i = 0; i < 64; ++i) {
        digits.push_back((i + turn) % 64);
        want += alphabet[(i + turn) % 64];
      }
    }
    EXPECT_EQ(encode(pack_digits(digits)), want) << turn;
  }
  EXPECT_EQ(encode(std::string(96, '\0')), std::string(128, 'A'));
  EXPECT_EQ(encode(std::string(96, '\xff')), std::string(128, '/'));
  EXPECT_EQ(encode(std::string(97, '\xff')), std::string(128, '/') + "/w==");
  EXPECT_EQ(encode(std::string(98, '\xff')), std::string(128, '/') + "//8=");
}

// Random bytes of every length up to a few hundred (every remainder of a
// vector step and of a group) and of a few large ones, at every alignment of
// input and output: the text is the reference's, the return value its
// length, the terminator follows it, and nothing before or after is written.
// Input and output sit at the very ends of blocks of exactly their size, so a
// read or write past either shows under the sanitizer.
TEST_P(Base64Encode, MatchesTheReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(20270101);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {4096, 4097, 4098, 32768, 32769, 32770, 65535}) lengths.push_back(n);
  constexpr size_t offsets = 32;  // every placement against a 32-byte vector
  for (size_t n : lengths) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string want = reference_encode(data);
    const size_t len = base64_encoded_length(n);
    ASSERT_EQ(want.size(), len);
    // Large inputs at a few alignments, short ones at all.
    const size_t step = n > 300 ? 7 : 1;
    for (size_t in_off = 0; in_off < offsets; in_off += step) {
      const size_t out_off = (in_off * 5 + n) % offsets;
      std::unique_ptr<uint8_t[]> in(new uint8_t[in_off + n]);
      std::copy(data.begin(), data.end(), in.get() + in_off);
      std::unique_ptr<char[]> out(new char[out_off + len + 1]);
      std::memset(out.get(), '#', out_off + len + 1);
      const size_t got = base64_encode(std::span<char>(out.get() + out_off, len + 1),
                                       std::span<const uint8_t>(in.get() + in_off, n));
      ASSERT_EQ(got, len) << n << " at " << in_off << "/" << out_off;
      ASSERT_EQ(std::string(out.get() + out_off, len), want) << n << " at " << in_off;
      ASSERT_EQ(out[out_off + len], '\0') << n;
      ASSERT_EQ(std::string(out.get(), out_off), std::string(out_off, '#')) << n;
    }
  }
}

// The two encoders against each other on the same bytes and buffers: the same
// text, the same return value, the same bytes left in a larger buffer around
// it, and the same refusal of a buffer one byte short.
TEST(Base64Impl, BothEncodersGiveTheSameBytes) {
  if (!base64_impl_available(base64_impl::avx2)) GTEST_SKIP() << "no AVX2 on this machine";
  const base64_impl before = base64_impl_selected();
  std::mt19937 rng(4648);
  auto run = [](base64_impl impl, std::span<char> out, std::span<const uint8_t> in) {
    EXPECT_EQ(base64_impl_select(impl), 0);
    return base64_encode(out, in);
  };
  constexpr size_t room = 64;  // spare bytes after the terminator, kept unwritten
  for (size_t n = 0; n <= 1000; ++n) {
    std::vector<uint8_t> data(n + 31);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const size_t in_off = rng() % 32;
    const size_t out_off = rng() % 32;
    const auto in = std::span<const uint8_t>(data).subspan(in_off, n);
    const size_t len = base64_encoded_length(n);
    std::vector<char> a(out_off + len + 1 + room, '#'), b(a);
    const size_t got_a =
        run(base64_impl::portable, std::span<char>(a).subspan(out_off, len + 1 + room), in);
    const size_t got_b =
        run(base64_impl::avx2, std::span<char>(b).subspan(out_off, len + 1 + room), in);
    ASSERT_EQ(got_a, len) << n;
    ASSERT_EQ(got_b, got_a) << n;
    ASSERT_EQ(b, a) << n << " at " << in_off << "/" << out_off;
    // One byte short of the terminator: both refuse and leave it all alone.
    std::vector<char> c(len + 1, '#'), d(c);
    EXPECT_EQ(run(base64_impl::portable, std::span<char>(c).first(len), in), 0u) << n;
    EXPECT_EQ(run(base64_impl::avx2, std::span<char>(d).first(len), in), 0u) << n;
    ASSERT_EQ(c, std::vector<char>(len + 1, '#')) << n;
    ASSERT_EQ(d, c) << n;
  }
  EXPECT_EQ(base64_impl_select(before), 0);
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
