#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_name.h"

namespace {

constexpr long_option run_table[] = {
    {"help", 0, 'h'}, {"host", 1, 'H'}, {"port", 1, 'p'}, {"profile", 1, 'P'}, {nullptr, 0, 0}};
constexpr const char* run_short = "hH:p:P:";

constexpr long_option login_table[] = {
    {"help", 0, 'h'}, {"device-name", 1, 'n'}, {"token", 1, 't'}, {"host", 1, 'H'},
    {"port", 1, 'p'}, {"profile", 1, 'P'},     {nullptr, 0, 0}};
constexpr const char* login_short = "hn:t:H:p:P:";

// What one full parse produced: each option as "c" or "c=value", errors as
// "?word" / ":word" (the offending argument), then the reordered operands.
struct parse_trace {
  std::vector<std::string> options;
  std::vector<std::string> operands;
};

parse_trace parse_all(std::vector<std::string> words, const char* short_opts,
                      const long_option* table) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  parse_trace trace;
  option_cursor cur;
  for (int guard = 0; guard < 64; ++guard) {
    int c = parse_options(cur, argc, argv.data(), short_opts, table);
    if (c == -1) break;
    if (c == option_unknown || c == option_missing_value) {
      trace.options.push_back(std::string(1, static_cast<char>(c)) + argv[cur.scan_index]);
      return trace;
    }
    std::string entry(1, static_cast<char>(c));
    if (cur.value) entry += std::string("=") + cur.value;
    trace.options.push_back(entry);
  }
  for (int i = cur.next_index; i < argc; ++i) trace.operands.push_back(argv[i]);
  return trace;
}

struct parse_case {
  const char* name;
  std::vector<std::string> argv;  // argv[0] plays the program or command word
  bool login;                     // which table
  std::vector<std::string> options;
  std::vector<std::string> operands;
};

void PrintTo(const parse_case& pc, std::ostream* os) {
  for (const auto& a : pc.argv) *os << a << ' ';
}

class ParseOptions : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseOptions, ProducesOptionsAndOperandsInOrder) {
  const parse_case& pc = GetParam();
  parse_trace t =
      parse_all(pc.argv, pc.login ? login_short : run_short, pc.login ? login_table : run_table);
  EXPECT_EQ(t.options, pc.options);
  EXPECT_EQ(t.operands, pc.operands);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptions,
    ::testing::Values(
        // Values after "=" or as the next argument, long and short forms.
        parse_case{"LongValueAfterEquals", {"prog", "--port=8080"}, false, {"p=8080"}, {}},
        parse_case{"LongValueAsNextArgument", {"prog", "--port", "8080"}, false, {"p=8080"}, {}},
        parse_case{"ShortValueInSameWord", {"prog", "-p8080"}, false, {"p=8080"}, {}},
        parse_case{"ShortValueAsNextArgument", {"prog", "-p", "8080"}, false, {"p=8080"}, {}},
        // The next argument is taken as the value whatever it looks like.
        parse_case{
            "LongTakesOptionLikeValue", {"prog", "--host", "--port"}, false, {"H=--port"}, {}},
        parse_case{"ShortTakesOptionLikeValue", {"prog", "-P", "-h"}, false, {"P=-h"}, {}},
        // Abbreviations: unique prefix, exact match beats longer names.
        parse_case{"UniquePrefix", {"login", "--dev", "box"}, true, {"n=box"}, {}},
        parse_case{"UniquePrefixWithEquals", {"login", "--tok=abc"}, true, {"t=abc"}, {}},
        parse_case{
            "AmbiguousPrefixHelpHost", {"prog", "--h", "x"}, false, {"?--h"}, {}},  // help, host
        parse_case{"PrefixOfHost", {"prog", "--ho", "x"}, false, {"H=x"}, {}},
        parse_case{"AmbiguousPrefixPortProfile",
                   {"prog", "--p", "80"},
                   false,
                   {"?--p"},
                   {}},  // port, profile
        parse_case{"AmbiguousPrefixWithEquals", {"prog", "--p=80"}, false, {"?--p=80"}, {}},
        parse_case{"PrefixOfProfile", {"prog", "--pro", "x"}, false, {"P=x"}, {}},
        // A value after "=" is kept even where none is taken.
        parse_case{"ValueKeptWhereNoneIsTaken", {"prog", "--help=x"}, false, {"h=x"}, {}},
        // Unknown options and missing values name the word as typed.
        parse_case{"UnknownLong", {"prog", "--bogus"}, false, {"?--bogus"}, {}},
        parse_case{"UnknownShort", {"prog", "-x"}, false, {"?-x"}, {}},
        parse_case{"UnknownInCluster", {"prog", "-hx"}, false, {"h", "?-hx"}, {}},
        parse_case{"MissingLongValue", {"prog", "--port"}, false, {":--port"}, {}},
        parse_case{"MissingShortValue", {"prog", "-p"}, false, {":-p"}, {}},
        parse_case{"MissingTokenValue", {"login", "--token"}, true, {":--token"}, {}},
        parse_case{"ColonIsNoOption", {"prog", "-:"}, false, {"?-:"}, {}},
        // Clusters: letters continue in one word; a value ends the cluster.
        parse_case{"ClusterOfFlags", {"prog", "-hh"}, false, {"h", "h"}, {}},
        parse_case{"ClusterEndsInOptionWithValue", {"prog", "-hp", "80"}, false, {"h", "p=80"}, {}},
        parse_case{"ClusterEndsInValue", {"prog", "-hp80", "x"}, false, {"h", "p=80"}, {"x"}},
        // Permutation: options move before operands, both keep their order.
        parse_case{
            "OptionAfterOperand", {"whoami", "extra", "-P", "work"}, true, {"P=work"}, {"extra"}},
        parse_case{"OptionsAndOperandsInterleaved",
                   {"prog", "a", "-p", "1", "b", "--host=h", "c"},
                   false,
                   {"p=1", "H=h"},
                   {"a", "b", "c"}},
        parse_case{"LoneDashIsOperand", {"prog", "-", "-p", "1"}, false, {"p=1"}, {"-"}},
        // "--" ends the options; what follows is operands even if it looks like one.
        parse_case{
            "DoubleDashEndsOptions", {"prog", "a", "--", "-p", "1"}, false, {}, {"a", "-p", "1"}},
        parse_case{"DoubleDashAfterOption",
                   {"prog", "-p", "1", "--", "--host"},
                   false,
                   {"p=1"},
                   {"--host"}},
        // Repeated options are all reported; the caller keeps the last.
        parse_case{"RepeatedOption", {"prog", "-p", "1", "--port=2"}, false, {"p=1", "p=2"}, {}},
        parse_case{"NoArguments", {"prog"}, false, {}, {}}),
    test_support::row_name());

TEST(ParseOptions, ReportsLongIndexOfMatchedEntry) {
  std::string w0 = "login", w1 = "--device-name=x";
  char* argv[] = {w0.data(), w1.data(), nullptr};
  option_cursor cur;
  EXPECT_EQ(parse_options(cur, 2, argv, login_short, login_table), 'n');
  EXPECT_EQ(cur.long_index, 1);
  EXPECT_EQ(parse_options(cur, 2, argv, login_short, login_table), -1);
  EXPECT_EQ(cur.long_index, -1);
  EXPECT_EQ(cur.next_index, 2);
}

TEST(PrintUsage, WritesProgramNameAndSynopsis) {
  char buf[128] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  ASSERT_NE(f, nullptr);
  print_usage(f, "whoami");
  print_usage(f, "");
  std::fclose(f);
  EXPECT_STREQ(buf, "Usage: quillmote-bridge whoami\nUsage: quillmote-bridge \n");
}

}  // namespace
