#include "util/console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/param_name.h"
#include "support/test_support.h"

namespace {

struct strip_case {
  const char* name;
  std::string format;
  std::string plain;
};

class ColourStrip : public ::testing::TestWithParam<strip_case> {};

TEST_P(ColourStrip, LeavesOutOnlySelectGraphicRenditionSequences) {
  EXPECT_EQ(console_strip_colours(GetParam().format), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColourStrip,
    ::testing::Values(strip_case{"EveryColourOfTheProgram",
                                 std::string(console_bold) + "b" + console_dim + "d" + console_red +
                                     "r" + console_green + "g" + console_yellow + "y" +
                                     console_cyan + "c" + console_reset + "\n",
                                 "bdrgyc\n"},
                      strip_case{"CombinedAndEmptyParameters", "\x1b[1;32mok\x1b[m %s", "ok %s"},
                      strip_case{"OtherEscapesKept", "\x1b[2Jclear\x1b(B\x1b]0;t\x07",
                                 "\x1b[2Jclear\x1b(B\x1b]0;t\x07"},
                      strip_case{"UnfinishedSequenceKept", "tail\x1b[12", "tail\x1b[12"},
                      strip_case{"LoneEscapeKept", "a\x1b", "a\x1b"},
                      strip_case{"NoSequence", "plain %s 100%%\n", "plain %s 100%%\n"}),
    test_support::row_name());

struct safe_case {
  const char* name;
  std::string text;
  size_t room;  // the size of the output buffer
  std::string shown;
};

class ConsoleSafe : public ::testing::TestWithParam<safe_case> {};

TEST_P(ConsoleSafe, ReplacesControlsAndBrokenUtf8KeepsTheRest) {
  const safe_case& c = GetParam();
  std::string out(c.room, 'Z');
  EXPECT_EQ(std::string(console_safe(out, c.text)), c.shown);
  // In place, over the text itself, where nothing has to be cut.
  if (c.room > c.text.size()) {
    std::string in_place = c.text + '\0';
    EXPECT_EQ(
        std::string(console_safe(in_place, std::string_view(in_place).substr(0, c.text.size()))),
        c.shown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleSafe,
    ::testing::Values(
        safe_case{"Plain", "peer closed connection", 64, "peer closed connection"},
        safe_case{"TitleAndClearScreen", "\x1b]0;owned\x07\x1b[2Jbye", 64, "?]0;owned??[2Jbye"},
        safe_case{"EveryC0ByteAndDel", std::string("a\0b\t\n\r\x1f\x7f", 8) + "c", 64, "a?b?????c"},
        safe_case{"Utf8Kept", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91 \xE2\x80\x94", 64,
                  "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91 \xE2\x80\x94"},
        safe_case{"C1ControlsEncoded",
                  "a\xC2\x9B"
                  "31mb\xC2\x80\xC2\x9F\xC2\xA0",
                  64, "a?31mb??\xC2\xA0"},
        safe_case{"LoneC1Byte",
                  "a\x9B"
                  "2Jb",
                  64, "a?2Jb"},
        safe_case{"BrokenSequences",
                  "\xC0\xAF|\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x9C|\xFF", 64,
                  "??|???|???|????|??|?"},
        safe_case{"TruncatedAtTheEnd", "ok\xF0\x9F\x94", 64, "ok???"},
        safe_case{"CutBeforeACharacterThatDoesNotFit", "ab\xE2\x9C\x93", 5, "ab"},
        safe_case{"CutAfterACharacterThatFits", "ab\xE2\x9C\x93z", 6, "ab\xE2\x9C\x93"},
        safe_case{"ReplacementsCountOneByteEach", "\x1b\x1b\x1bxyz", 3, "??"},
        safe_case{"NoRoomButTheTerminator", "abc", 1, ""}),
    test_support::row_name());

}  // namespace

namespace {

struct colour_rule_case {
  const char* name;
  bool terminal;
  const char* no_color;
  const char* force_color;
  const char* clicolor_force;
  const char* term;
  bool on;
};

std::optional<std::string> setting(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class ColourRules : public ::testing::TestWithParam<colour_rule_case> {};

// Colours go only to a terminal that is not "dumb"; NO_COLOR always wins, and
// FORCE_COLOR or CLICOLOR_FORCE put them on anywhere else.
TEST_P(ColourRules, FollowTheStreamAndTheEnvironment) {
  const colour_rule_case& c = GetParam();
  test_support::scoped_env no_color("NO_COLOR", setting(c.no_color));
  test_support::scoped_env force("FORCE_COLOR", setting(c.force_color));
  test_support::scoped_env clicolor("CLICOLOR_FORCE", setting(c.clicolor_force));
  test_support::scoped_env term("TERM", setting(c.term));
  console_set_terminals(false, c.terminal);
  EXPECT_EQ(console_colours_on(stderr), c.on);
  EXPECT_FALSE(console_colours_on(stdout) && !c.on);
  console_set_terminals(false, false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColourRules,
    ::testing::Values(
        colour_rule_case{"Terminal", true, nullptr, nullptr, nullptr, "xterm", true},
        colour_rule_case{"TerminalNoTerm", true, nullptr, nullptr, nullptr, nullptr, true},
        colour_rule_case{"DumbTerminal", true, nullptr, nullptr, nullptr, "dumb", false},
        colour_rule_case{"Pipe", false, nullptr, nullptr, nullptr, "xterm", false},
        colour_rule_case{"PipeForced", false, nullptr, "1", nullptr, "xterm", true},
        colour_rule_case{"PipeForcedEmpty", false, nullptr, "", nullptr, "xterm", false},
        colour_rule_case{"PipeForcedZero", false, nullptr, "0", nullptr, "xterm", false},
        colour_rule_case{"PipeClicolorForce", false, nullptr, nullptr, "1", "dumb", true},
        colour_rule_case{"NoColorOnATerminal", true, "1", nullptr, nullptr, "xterm", false},
        colour_rule_case{"NoColorBeatsForce", false, "1", "1", "1", "xterm", false},
        colour_rule_case{"EmptyNoColorIsUnset", true, "", nullptr, nullptr, "xterm", true}),
    test_support::row_name());

}  // namespace
