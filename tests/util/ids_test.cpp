#include "util/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace std::string_literals;

TEST(IdOk, LettersDigitsAndThreePunctuationMarks) {
  struct id_case {
    std::string text;
    bool ok;
  };
  const id_case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"x", true},
      {"Block_1.2-3", true},
      {"ABCXYZabcxyz0189", true},
      {"-.", true},
      {"a/b", false},
      {"a b", false},
      {"a:b", false},
      {"a\\b", false},
      {"..", true},  // only the characters are checked here
      {"a\0b"s, false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
      {"a+b", false},
      {"a@b", false},
      {"a\"b", false},
      {"a%2Fb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(id_ok(c.text), c.ok) << c.text;
}

TEST(UuidOk, ShapeOnly) {
  struct uuid_case {
    std::string text;
    bool ok;
  };
  const std::string good = "123e4567-e89b-42d3-a456-426614174000";
  std::string no_dash_23 = good;
  no_dash_23[23] = 'a';
  std::string dash_moved = good;
  dash_moved[8] = 'a';
  dash_moved[9] = '-';
  const uuid_case cases[] = {
      {good, true},
      {"123E4567-E89B-42D3-A456-426614174000", true},  // upper case
      {"123e4567-e89b-12d3-a456-426614174000", true},  // version 1
      {"123e4567-e89b-42d3-0456-426614174000", true},  // any variant
      {no_dash_23, false},
      {dash_moved, false},
      {good.substr(0, 35), false},
      {good + "0", false},
      {"", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a456-42661417400 ", false},
      {"123e4567-e89b-42d3-a456-4266141740\xc3\xa9", false},
      {"123e4567-e89b-42d3-a456-42661417400-", false},
      {"123e4567ae89b-42d3-a456-426614174000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid_ok(c.text), c.ok) << c.text;
}

TEST(UuidNew, FreshVersion4InLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char out[uuid_text_size];
    ASSERT_EQ(uuid_new(out), 0);
    std::string s(out);
    ASSERT_EQ(s.size(), uuid_text_length);
    EXPECT_TRUE(uuid_ok(s)) << s;
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(s.find_first_of("ABCDEF"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
