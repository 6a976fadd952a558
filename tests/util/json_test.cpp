#include "util/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/utf8_check.h"

namespace {

using namespace std::string_literals;

static_assert(static_cast<int>(json_kind::string) == 1 &&
              static_cast<int>(json_kind::number) == 2 &&
              static_cast<int>(json_kind::true_value) == 3 &&
              static_cast<int>(json_kind::false_value) == 4 &&
              static_cast<int>(json_kind::null_value) == 5 &&
              static_cast<int>(json_kind::object) == 6 && static_cast<int>(json_kind::array) == 7);

// A copy of `s` in a heap block of exactly its size, with no terminator, so
// the sanitizer catches any read past the span.
struct exact_copy {
  explicit exact_copy(const std::string& s)
      : bytes(new char[s.size() ? s.size() : 1]), size(s.size()) {
    std::memcpy(bytes.get(), s.data(), s.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  size_t size;
};

// A buffer prefilled with a marker byte, so tests can see what was written.
struct out_buf {
  explicit out_buf(size_t capacity) : bytes(capacity + 8, '#') {
    out.buffer = bytes.data();
    out.capacity = capacity;
  }
  std::string text() const { return std::string(bytes.data(), out.position); }
  std::vector<char> bytes;
  json_out out;
};

// The node interpreter on PATH, which the setup script installs for the dev
// backend; it serves here as an independent JSON parser.
std::string node_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/node";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "/usr/bin/node";
}

// ---- Writer

struct escape_case {
  std::string in;
  std::string want;  // the quoted output
};

TEST(JsonPutString, EscapesEachByteClass) {
  const escape_case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x01", R"("\u0001")"},
      {"\x00"s, R"("\u0000")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a/b", R"("a/b")"},                   // the slash is not escaped
      {"\x7f", "\"\x7f\""},                  // DEL passes through
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},    // UTF-8 passes through
      {"\xff\xfe\x80", "\"\xff\xfe\x80\""},  // no UTF-8 validation
      {" ", R"(" ")"},
  };
  for (const auto& c : cases) {
    out_buf b(64);
    ASSERT_EQ(json_put_string(b.out, c.in.data(), static_cast<ptrdiff_t>(c.in.size())), 0)
        << c.want;
    EXPECT_EQ(b.text(), c.want);
    EXPECT_EQ(b.bytes[b.out.position], '#') << "no terminator is written";
  }
}

TEST(JsonPutString, NegativeLengthReadsToTheTerminatorAndNullIsEmpty) {
  out_buf b(32);
  ASSERT_EQ(json_put_string(b.out, "ab\"c", -1), 0);
  EXPECT_EQ(b.text(), R"("ab\"c")");
  out_buf e(32);
  ASSERT_EQ(json_put_string(e.out, nullptr, -1), 0);
  EXPECT_EQ(e.text(), R"("")");
}

// For each text the smallest capacity that takes it is its escaped length plus
// one spare byte; every smaller capacity fails, whatever the kind of escape
// that meets the limit.
TEST(JsonPutString, FitsExactlyWithOneSpareByte) {
  const escape_case cases[] = {
      {"", R"("")"},
      {"a", R"("a")"},
      {"abc", R"("abc")"},
      {"\n", R"("\n")"},
      {"a\"", R"("a\"")"},
      {"\x0b", R"("\u000b")"},
      {"x\x01y", R"("x\u0001y")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    for (size_t cap = 0; cap <= c.want.size() + 2; ++cap) {
      out_buf b(cap);
      int rc = json_put_string(b.out, c.in.data(), static_cast<ptrdiff_t>(c.in.size()));
      EXPECT_LE(b.out.position, cap);
      EXPECT_EQ(b.bytes[cap], '#') << "wrote past the capacity";
      if (cap > c.want.size()) {
        ASSERT_EQ(rc, 0) << c.want << " cap " << cap;
        EXPECT_EQ(b.text(), c.want);
        EXPECT_LT(b.out.position, cap);
      } else {
        EXPECT_EQ(rc, -1) << c.want << " cap " << cap;
      }
    }
  }
}

TEST(JsonPutString, CapacityThreeTakesTheEmptyStringButNotOneByte) {
  out_buf e(3);
  ASSERT_EQ(json_put_string(e.out, "", 0), 0);
  EXPECT_EQ(e.out.position, 2u);
  EXPECT_EQ(e.text(), R"("")");
  out_buf a(3);
  EXPECT_EQ(json_put_string(a.out, "a", 1), -1);
}

TEST(JsonPutString, PositionAtOrPastCapacityFails) {
  char buf[4];
  json_out out{buf, sizeof buf, sizeof buf};
  EXPECT_EQ(json_put_string(out, "", 0), -1);
  json_out none{nullptr, 0, 0};
  EXPECT_EQ(json_put_string(none, "", 0), -1);
}

TEST(JsonPutField, WritesMembersWithAndWithoutComma) {
  out_buf b(128);
  ASSERT_EQ(json_put_raw(b.out, "{"), 0);
  ASSERT_EQ(json_put_field(b.out, "type", "output", -1, false), 0);
  ASSERT_EQ(json_put_field(b.out, "data", "a\"b\nc", 3, true), 0);
  ASSERT_EQ(json_put_raw_field(b.out, "exitCode", "0"), 0);
  ASSERT_EQ(json_put_raw_field(b.out, "truncated", "false"), 0);
  ASSERT_EQ(json_put_raw(b.out, "}"), 0);
  EXPECT_EQ(b.text(), R"({"type":"output","data":"a\"b","exitCode":0,"truncated":false})");
}

TEST(JsonPutField, FitsExactlyWithOneSpareByte) {
  const std::string want = R"(,"k":"v\n")";
  for (size_t cap = 0; cap <= want.size() + 2; ++cap) {
    out_buf b(cap);
    int rc = json_put_field(b.out, "k", "v\n", -1, true);
    EXPECT_EQ(b.bytes[cap], '#');
    if (cap > want.size()) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(b.text(), want);
    } else {
      EXPECT_EQ(rc, -1) << cap;
    }
  }
}

TEST(JsonPutRawField, RawTextEndingAtTheCapacityIsNotWrittenAtAll) {
  // `,"n":` is 5 bytes; the raw text 12345 would end exactly at capacity 10.
  out_buf b(10);
  EXPECT_EQ(json_put_raw_field(b.out, "n", "12345"), -1);
  EXPECT_EQ(b.text(), R"(,"n":)");
  EXPECT_EQ(std::string(b.bytes.data() + 5, 5), "#####");

  out_buf ok(11);
  ASSERT_EQ(json_put_raw_field(ok.out, "n", "12345"), 0);
  EXPECT_EQ(ok.text(), R"(,"n":12345)");
  EXPECT_EQ(ok.out.position, 10u);
  out_buf null_raw(32);
  EXPECT_EQ(json_put_raw_field(null_raw.out, "n", nullptr), -1);
}

TEST(JsonPutRaw, FragmentNeedsASpareByteAndFailsWithoutWriting) {
  const std::string frag = R"(,"payload":{)";
  out_buf b(frag.size());
  EXPECT_EQ(json_put_raw(b.out, frag), -1);
  EXPECT_EQ(b.out.position, 0u);
  EXPECT_EQ(b.bytes[0], '#');
  out_buf ok(frag.size() + 1);
  ASSERT_EQ(json_put_raw(ok.out, frag), 0);
  EXPECT_EQ(ok.text(), frag);
}

// node's JSON.parse reads back what the writer produced: every byte value
// survives the escaping (read as Latin-1 so that raw high bytes map 1:1).
TEST(JsonPutString, RealParserReadsBackEveryByte) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  all.push_back('\0');
  std::vector<char> buf(4096);
  json_out out{buf.data(), buf.size(), 0};
  ASSERT_EQ(json_put_raw(out, "{"), 0);
  ASSERT_EQ(json_put_field(out, "all", all.data(), static_cast<ptrdiff_t>(all.size()), false), 0);
  ASSERT_EQ(json_put_field(out, "q\"k", "\\\"", -1, true), 0);
  ASSERT_EQ(json_put_raw_field(out, "n", "-12"), 0);
  ASSERT_EQ(json_put_raw(out, "}"), 0);
  test_support::run_options opts;
  opts.input.assign(buf.data(), out.position);
  auto r = test_support::run(
      {node_path(), "-e",
       "let s='';process.stdin.setEncoding('latin1');process.stdin.on('data',d=>s+=d);"
       "process.stdin.on('end',()=>{const o=JSON.parse(s);"
       "console.log(Buffer.from(o.all,'latin1').toString('hex'));"
       "console.log(Buffer.from(o['q\"k'],'latin1').toString('hex'));console.log(o.n);});"},
      opts);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want_hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : all) {
    want_hex.push_back(digits[c >> 4]);
    want_hex.push_back(digits[c & 15]);
  }
  EXPECT_EQ(r.out, want_hex + "\n5c22\n-12\n");
}

// ---- Cutting at a character boundary

TEST(JsonUtf8Trim, DropsOnlyASequenceLeftUnfinished) {
  struct trim_case {
    const char* name;
    std::string kept;
    size_t length;
  };
  const trim_case cases[] = {
      {"ascii", "abc", 3},
      {"empty", "", 0},
      {"two-byte complete", "caf\xc3\xa9", 5},
      {"two-byte cut", "caf\xc3", 3},
      {"three-byte cut after one", "a\xe2", 1},
      {"three-byte cut after two", "a\xe2\x9c", 1},
      {"three-byte complete", "a\xe2\x9c\x93", 4},
      {"four-byte cut after three", "a\xf0\x9f\x98", 1},
      {"four-byte complete", "a\xf0\x9f\x98\x80", 5},
      {"not UTF-8 stays", "a\xff", 2},
      {"stray continuation stays", "a\x80\x80", 3},
      {"invalid lead stays", "a\xc0", 2},
      {"lead beyond the range stays", "a\xf8\x80", 3},
  };
  for (const trim_case& c : cases) EXPECT_EQ(json_utf8_trim(c.kept), c.length) << c.name;
}

TEST(JsonUtf8Trim, EveryCutOfMixedTextEndsOnTheLastBoundaryBeforeIt) {
  const std::string text = "a\xc3\xa9\xe2\x9c\x93z\xf0\x9f\x98\x80\xc3\xa9";
  const size_t boundaries[] = {0, 1, 3, 6, 7, 11, 13};
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    size_t want = 0;
    for (size_t b : boundaries)
      if (b <= cut) want = b;
    size_t n = json_utf8_trim(std::string_view(text).substr(0, cut));
    EXPECT_EQ(n, want) << "cut at " << cut;
    EXPECT_TRUE(test_support::utf8_valid(text.substr(0, n))) << "cut at " << cut;
  }
}

TEST(JsonUtf8Length, WellFormedCharactersOnly) {
  struct length_case {
    const char* name;
    std::string_view text;
    size_t length;
  };
  const length_case cases[] = {
      {"empty", "", 0},
      {"ascii", "ab", 1},
      {"two bytes", "\xc3\xa9x", 2},
      {"three bytes", "\xe2\x9c\x93", 3},
      {"four bytes, the last code point", "\xf4\x8f\xbf\xbf", 4},
      {"overlong two", "\xc1\xbf", 0},
      {"overlong three", "\xe0\x9f\xbf", 0},
      {"overlong four", "\xf0\x8f\xbf\xbf", 0},
      {"surrogate", "\xed\xa0\x80", 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lone continuation", "\x80", 0},
      {"unfinished", "\xe2\x9c", 0},
      {"bad third byte", "\xe2\x9c\x41", 0},
  };
  for (const length_case& c : cases) EXPECT_EQ(json_utf8_length(c.text), c.length) << c.name;
}

TEST(JsonCopyCut, CopiesWholeOrCutsOnACharacterBoundary) {
  struct copy_case {
    const char* name;
    std::string_view text;
    std::string_view kept;
  };
  const copy_case cases[] = {
      {"fits", "abc", "abc"},
      {"exactly fills", "abcde", "abcde"},
      {"plain cut", "abcdefg", "abcde"},
      {"cut inside a character", "abcd\xc3\xa9", "abcd"},
      {"character ends at the cut", "abc\xc3\xa9z", "abc\xc3\xa9"},
  };
  for (const copy_case& c : cases) {
    char out[6];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(json_copy_cut(out, c.text), c.kept.size()) << c.name;
    EXPECT_EQ(std::string_view(out), c.kept) << c.name;
  }
  char none[1] = {'x'};
  EXPECT_EQ(json_copy_cut(std::span<char>(none, 0), "abc"), 0u);
  EXPECT_EQ(none[0], 'x');
}

// ---- Span reader

struct find_case {
  std::string text;
  std::string key;
  bool found;
  json_kind kind;
  std::string value;
};

TEST(JsonFind, TopLevelMembersOnly) {
  const auto S = json_kind::string, N = json_kind::number, O = json_kind::object,
             A = json_kind::array, T = json_kind::true_value, F = json_kind::false_value,
             Z = json_kind::null_value;
  const find_case cases[] = {
      {R"(  {"a":1,"b":"x"})", "b", true, S, "x"},
      {R"(  {"a":1,"b":"x"})", "a", true, N, "1"},
      {R"(  {"a":1,"b":"x"})", "c", false, S, ""},
      {R"({"a":1,})", "a", true, N, "1"},  // found before the trailing comma
      {R"({"a":1,})", "b", false, S, ""},
      {R"({"a":01x,"b":2})", "b", false, S, ""},
      {R"({"a":01x,"b":2})", "a", true, N, "01"},
      {R"({"a":1,"a":2})", "a", true, N, "1"},
      {R"({"payload":{"type":"x"}})", "type", false, S, ""},
      {R"({"payload":{"type":"x"},"type":"y"})", "type", true, S, "y"},
      {R"({"list":[{"type":"x"}],"type":"y"})", "type", true, S, "y"},
      {R"({"payload":{"type":"x"}})", "payload", true, O, R"({"type":"x"})"},
      {R"({"v":[1, [2], {"k":[]}] })", "v", true, A, R"([1, [2], {"k":[]}])"},
      {R"({"\u0061":1})", "a", false, S, ""},
      {R"({"\u0061":1,"a":2})", "a", true, N, "2"},
      {R"({"a\"b":1,"c":2})", "c", true, N, "2"},
      {R"({"A":1})", "a", false, S, ""},  // case-sensitive
      {R"({"ab":1})", "a", false, S, ""},
      {R"({"a":1})", "ab", false, S, ""},
      {"\t\r\n{ \"k\" \t:\n \"v w\" \r}", "k", true, S, "v w"},
      {"{\f\"k\":1}", "k", false, S, ""},  // form feed is not whitespace
      {"{\"k\":\v1}", "k", false, S, ""},  // nor is vertical tab
      {R"({"t":true,"f":false,"z":null})", "t", true, T, "true"},
      {R"({"t":true,"f":false,"z":null})", "f", true, F, "false"},
      {R"({"t":true,"f":false,"z":null})", "z", true, Z, "null"},
      {R"({"n":-1.5e+3})", "n", true, N, "-1.5e+3"},
      {R"({"n":-})", "n", true, N, "-"},
      {R"({"s":"esc \"q\" \\ \u00e9"})", "s", true, S, R"(esc \"q\" \\ \u00e9)"},
      {R"({"s":""})", "s", true, S, ""},
      {R"({"a":1} trailing garbage)", "a", true, N, "1"},
      {R"({"a":1}{"b":2})", "b", false, S, ""},
      {R"({})", "a", false, S, ""},
      {R"({ })", "a", false, S, ""},
      {"", "a", false, S, ""},
      {"   ", "a", false, S, ""},
      {R"([{"a":1}])", "a", false, S, ""},
      {R"("a")", "a", false, S, ""},
      // Truncated and malformed input.
      {R"({"a":"x)", "a", false, S, ""},
      {R"({"a)", "a", false, S, ""},
      {R"({"a")", "a", false, S, ""},
      {R"({"a":)", "a", false, S, ""},
      {R"({"a" 1})", "a", false, S, ""},
      {R"({a:1})", "a", false, S, ""},
      {R"({"a":'x'})", "a", false, S, ""},
      {R"({"a":+1})", "a", false, S, ""},
      {R"({"a":tru})", "a", false, S, ""},
      {R"({"a":nul)", "a", false, S, ""},
      {R"({"a":{"b":1})", "a", true, O, R"({"b":1})"},  // found before the outer end
      {R"({"a":{"b":1)", "a", false, S, ""},            // nested object never closes
      {R"({"a":1,"b":{"c":1)", "b", false, S, ""},
      {R"({"a":1,"b":{"c":1)", "a", true, N, "1"},
      {R"({"x":[1,],"a":1})", "a", false, S, ""},
      {R"({"x":"bad\)", "x", false, S, ""},
      {R"({"x":"\u12)", "x", false, S, ""},
      {R"({"x":{"k" 1},"a":1})", "a", false, S, ""},
      {R"({"x":1 "a":1})", "a", false, S, ""},
      {R"({"x":1,,"a":1})", "a", false, S, ""},
  };
  for (const auto& c : cases) {
    exact_copy text(c.text);
    json_kind kind = json_kind::array;
    std::string_view value = "untouched";
    bool found = json_find(kind, value, text.view(), c.key);
    ASSERT_EQ(found, c.found) << c.text << " key " << c.key;
    if (found) {
      EXPECT_EQ(kind, c.kind) << c.text;
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_GE(value.data(), text.view().data());
      EXPECT_LE(value.data() + value.size(), text.view().data() + text.size);
    } else {
      EXPECT_EQ(kind, json_kind::array) << "outputs untouched on failure";
      EXPECT_EQ(value, "untouched");
    }
  }
}

TEST(JsonFind, NestedSpanCanBeSearchedAgain) {
  exact_copy text(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"args":{"path":"/tmp/x"}}})");
  json_kind kind;
  std::string_view payload, args, path;
  ASSERT_TRUE(json_find(kind, payload, text.view(), "payload"));
  ASSERT_TRUE(json_find(kind, args, payload, "args"));
  ASSERT_TRUE(json_find(kind, path, args, "path"));
  EXPECT_EQ(path, "/tmp/x");
}

// Every prefix of a valid message, held in a block of exactly that size, is
// looked up without reading past it; a member is found only if its whole
// value lies inside the prefix.
TEST(JsonFind, EveryTruncationStaysInsideTheSpan) {
  const std::string doc =
      R"({"type":"run","blockId":"b-1","cmdB64":"ZWNobyBoaQ==","opts":{"a":[1,2,{"b":"\"}"}]},)"
      R"("esc":"\u00e9\\","n":-42,"t":true,"z":null})";
  const char* keys[] = {"type", "blockId", "cmdB64", "opts", "esc", "n", "t", "z", "nope"};
  for (size_t len = 0; len <= doc.size(); ++len) {
    exact_copy text(doc.substr(0, len));
    for (const char* key : keys) {
      json_kind kind;
      std::string_view value;
      if (json_find(kind, value, text.view(), key)) {
        EXPECT_LE(value.data() + value.size(), text.view().data() + len);
        exact_copy whole(doc);
        std::string_view full_value;
        ASSERT_TRUE(json_find(kind, full_value, whole.view(), key)) << key;
        // A number cut by the end of the span reads as its prefix.
        if (kind == json_kind::number) {
          EXPECT_EQ(full_value.substr(0, value.size()), value) << key << " at " << len;
        } else {
          EXPECT_EQ(value, full_value) << key << " at " << len;
        }
      }
    }
  }
  exact_copy whole(doc);
  json_kind kind;
  std::string_view value;
  for (const char* key : keys) {
    EXPECT_EQ(json_find(kind, value, whole.view(), key), std::string(key) != "nope") << key;
  }
}

std::string nested(int depth, char open, char close, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), open) + inner +
         std::string(static_cast<size_t>(depth), close);
}

TEST(JsonSkipValue, NestingIsBoundedAtTheMaximumDepth) {
  struct depth_case {
    std::string value;
    bool ok;
  };
  const depth_case cases[] = {
      {nested(json_max_depth, '[', ']', "1"), true},
      {nested(json_max_depth + 1, '[', ']', "1"), false},
      {nested(json_max_depth, '[', ']', ""), true},
      {nested(json_max_depth + 1, '[', ']', ""), false},
      {nested(100000, '[', ']', ""), false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    exact_copy text(c.value);
    const char* end = text.bytes.get() + text.size;
    const char* stop = json_skip_value(text.bytes.get(), end);
    EXPECT_EQ(stop != nullptr, c.ok) << c.value.size();
    if (c.ok) {
      EXPECT_EQ(stop, end);
    }
  }
  // Objects count the same way, mixed with arrays.
  std::string obj;
  for (int i = 0; i < json_max_depth; ++i) obj += i % 2 ? "[" : R"({"k":)";
  std::string closing;
  for (int i = json_max_depth - 1; i >= 0; --i) closing += i % 2 ? "]" : "}";
  exact_copy ok(obj + "0" + closing);
  EXPECT_NE(json_skip_value(ok.bytes.get(), ok.bytes.get() + ok.size), nullptr);
  exact_copy deep("[" + obj + "0" + closing + "]");
  EXPECT_EQ(json_skip_value(deep.bytes.get(), deep.bytes.get() + deep.size), nullptr);
  // A member of a message may nest as deep as the bound allows.
  exact_copy msg(R"({"a":)" + nested(json_max_depth, '[', ']', "") + R"(,"b":1})");
  json_kind kind;
  std::string_view value;
  ASSERT_TRUE(json_find(kind, value, msg.view(), "b"));
  EXPECT_EQ(value, "1");
}

struct skip_case {
  std::string text;
  long consumed;  // bytes skipped, or -1 for failure
};

TEST(JsonSkipString, StopsAtTheClosingQuoteOrFails) {
  const skip_case cases[] = {
      {R"("abc")", 5},    {R"("abc"rest)", 5}, {R"("a\"b")", 6}, {R"("a\\")", 5},
      {R"("\u0041")", 8}, {R"("\u"xx"")", 8},  // contents unchecked
      {R"("\u00")", -1},  {R"("\u004)", -1},   {R"("abc\)", -1}, {R"("abc)", -1},
      {R"(")", -1},       {"abc", -1},         {"", -1},         {R"("")", 2},
  };
  for (const auto& c : cases) {
    exact_copy text(c.text);
    const char* begin = text.bytes.get();
    const char* stop = json_skip_string(begin, begin + text.size);
    EXPECT_EQ(stop ? stop - begin : -1, c.consumed) << c.text;
  }
}

TEST(JsonSkipValue, EachKindAndItsMalformations) {
  const skip_case cases[] = {
      {"null", 4},
      {"nullx", 4},
      {"nul", -1},
      {"nulL", -1},
      {"true", 4},
      {"tru", -1},
      {"false", 5},
      {"fals", -1},
      {"0", 1},
      {"-12.5e+3,", 8},
      {"-", 1},
      {"1e+-", 4},
      {"1..2", 4},
      {"--1", 3},
      {"1 2", 1},
      {"-x", 1},
      {"[]", 2},
      {"[ ]", 3},
      {"[1,2]", 5},
      {"[ 1 , [ ] ]", 11},
      {"[1,]", -1},
      {"[1 2]", -1},
      {"[1,", -1},
      {"[1", -1},
      {"[", -1},
      {"[,1]", -1},
      {"{}", 2},
      {"{ }", 3},
      {R"({"a":1})", 7},
      {R"({ "a" : [ ] , "b" : {} })", 24},
      {R"({"a":1,})", -1},
      {R"({"a" 1})", -1},
      {R"({"a":})", -1},
      {"{,}", -1},
      {R"({"a":1)", -1},
      {R"({a:1})", -1},
      {"{", -1},
      {"+1", -1},
      {"x", -1},
      {"", -1},
      {"}", -1},
  };
  for (const auto& c : cases) {
    exact_copy text(c.text);
    const char* begin = text.bytes.get();
    const char* stop = json_skip_value(begin, begin + text.size);
    EXPECT_EQ(stop ? stop - begin : -1, c.consumed) << c.text;
  }
  EXPECT_EQ(json_skip_value(nullptr, nullptr), nullptr);
}

// ---- Typed getters

TEST(JsonGetBool, OnlyTrueAndFalseCount) {
  struct bool_case {
    std::string text;
    bool ok;
    int flag;
  };
  const bool_case cases[] = {
      {R"({"truncate":true})", true, 1},        {R"({"truncate":false})", true, 0},
      {R"({"truncate":1})", false, 7},          {R"({"truncate":"true"})", false, 7},
      {R"({"truncate":null})", false, 7},       {R"({"other":true})", false, 7},
      {R"({"x":{"truncate":true}})", false, 7}, {R"({"truncate":tru})", false, 7},
  };
  for (const auto& c : cases) {
    exact_copy text(c.text);
    int flag = 7;
    EXPECT_EQ(json_get_bool(flag, text.view(), "truncate"), c.ok) << c.text;
    EXPECT_EQ(flag, c.flag) << c.text;
  }
}

TEST(JsonGetLong, ConvertsLikeStrtolAndOtherwiseLeavesTheValue) {
  struct long_case {
    std::string value;  // the member's value as written
    long want;          // 99 means unchanged
  };
  const std::string digits63(63, '9');
  const long_case cases[] = {
      {"-1", -1},
      {"0", 0},
      {"42", 42},
      {"-0", 0},
      {"1.5", 1},
      {"1e3", 1},
      {"-", 99},
      {"-.5", 99},
      {"007", 7},
      {digits63, LONG_MAX},  // 63 bytes are converted, saturating
      {"-" + std::string(62, '9'), LONG_MIN},
      {std::string(64, '1'), 99},  // 64 bytes are too long to look at
      {"99999999999999999999", LONG_MAX},
      {"-99999999999999999999", LONG_MIN},
      {R"("5")", 99},
      {"true", 99},
      {"[1]", 99},
  };
  for (const auto& c : cases) {
    exact_copy text(R"({"offset":)" + c.value + "}");
    long v = 99;
    json_get_long(v, text.view(), "offset");
    EXPECT_EQ(v, c.want) << c.value;
  }
  long v = 99;
  json_get_long(v, R"({"other":1})", "offset");
  EXPECT_EQ(v, 99);
  if (sizeof(long) == 8) {
    json_get_long(v, R"({"n":9007199254740993})", "n");
    EXPECT_EQ(v, 9007199254740993L);
  }
}

struct string_case {
  std::string value;  // the member's value as written, quotes included
  size_t capacity;
  bool ok;
  std::string want;  // decoded bytes
};

TEST(JsonGetString, DecodesEscapesWithinTheCapacity) {
  const string_case cases[] = {
      {R"("abc")", 3, false, ""},
      {R"("abc")", 4, true, "abc"},
      {R"("")", 1, true, ""},
      {R"("")", 0, false, ""},
      {R"("a")", 1, false, ""},
      {R"("\"\/\\\b\f\n\r\t")", 9, true, "\"/\\\b\f\n\r\t"},
      {R"("\"\/\\\b\f\n\r\t")", 8, false, ""},
      {R"("\x")", 16, false, ""},
      {R"("\a")", 16, false, ""},
      {R"("\U0041")", 16, false, ""},
      {R"("\u0041")", 2, true, "A"},
      {R"("\u00e9")", 3, true, "\xc3\xa9"},
      {R"("\u00E9")", 3, true, "\xc3\xa9"},
      {R"("\u00e9")", 2, false, ""},  // two bytes need two plus the terminator
      {R"("\u07ff")", 3, true, "\xdf\xbf"},
      {R"("\u0800")", 4, true, "\xe0\xa0\x80"},
      {R"("\u20ac")", 4, true, "\xe2\x82\xac"},
      {R"("\u20ac")", 3, false, ""},
      {R"("\uffff")", 4, true, "\xef\xbf\xbf"},
      // Surrogate halves are converted one by one, never paired.
      {R"("\ud83d\ude00")", 7, true, "\xed\xa0\xbd\xed\xb8\x80"},
      {R"("\ud83d\ude00")", 6, false, ""},
      {R"("\udc00")", 4, true, "\xed\xb0\x80"},
      {R"("a\u0000b")", 4, true, "a\0b"s},
      {R"("\u00g0")", 16, false, ""},
      {R"("\u 041")", 16, false, ""},
      {R"("\u12",)", 16, false, ""},  // the escape swallowed the closing quote
      {"\"raw\x01\ttab \xc3\xa9\"", 16, true, "raw\x01\ttab \xc3\xa9"},
      {R"("unicode \u00e9t\u00e9 \\u0041")", 32, true, "unicode \xc3\xa9t\xc3\xa9 \\u0041"},
      {"1", 16, false, ""},
      {"null", 16, false, ""},
      {R"({"s":"x"})", 16, false, ""},
  };
  for (const auto& c : cases) {
    exact_copy text(R"({"s":)" + c.value + "}");
    std::vector<char> dest(c.capacity + 1, '#');
    size_t n = 12345;
    bool ok = json_get_string(std::span<char>(dest.data(), c.capacity), n, text.view(), "s");
    ASSERT_EQ(ok, c.ok) << c.value << " cap " << c.capacity;
    EXPECT_EQ(dest[c.capacity], '#') << "wrote past the capacity";
    if (ok) {
      EXPECT_EQ(n, c.want.size());
      EXPECT_EQ(std::string(dest.data(), n), c.want);
      EXPECT_EQ(dest[n], '\0');
    } else {
      EXPECT_EQ(n, 12345u) << "length untouched on failure";
      EXPECT_EQ(std::string(dest.data(), c.capacity), std::string(c.capacity, '#'))
          << "destination untouched on failure: " << c.value;
    }
  }
}

// node agrees with the getter on valid strings without surrogates.
TEST(JsonGetString, MatchesARealParser) {
  const std::string doc =
      R"({"a":"plain","b":"\"q\" \\ \/ \b\f\n\r\t","c":"\u0041\u00e9\u07ff\u0800\u20ac\uFFFD",)"
      R"("d":"","e":"\u0001\u001f\u007f mixed \u00FF"})";
  std::string want_hex;
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    char dest[128];
    size_t n = 0;
    ASSERT_TRUE(json_get_string(dest, n, doc, key)) << key;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(dest[i]);
      want_hex.push_back(digits[c >> 4]);
      want_hex.push_back(digits[c & 15]);
    }
    want_hex += "\n";
  }
  test_support::run_options opts;
  opts.input = doc;
  auto r =
      test_support::run({node_path(), "-e",
                         "let s='';process.stdin.on('data',d=>s+=d);process.stdin.on('end',()=>{"
                         "const o=JSON.parse(s);for(const k of "
                         "'abcde')console.log(Buffer.from(o[k]).toString('hex'));});"},
                        opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want_hex);
}

// ---- Loose scanners

TEST(JsonScanString, FindsTheQuotedKeyAnywhere) {
  struct scan_case {
    std::string text;
    std::string key;
    size_t capacity;
    std::string want;
  };
  const std::string long_key(126, 'k');
  const scan_case cases[] = {
      {R"({"ok":false,"message":"bad \"x\""})", "message", 64, R"(bad "x")"},
      {R"({"expiresIn":600})", "expiresIn", 64, ""},
      {R"({"a":null})", "a", 64, ""},
      {R"({"a":{"b":"c"}})", "a", 64, ""},
      {R"({"device":{"id":"d-1"}})", "id", 64, "d-1"},  // nested members count
      {R"({"x":"id","id":"real"})", "id", 64, ""},      // so does a value equal to "id"
      {R"({"code"  :	: "v"})", "code", 64, "v"},
      {R"({"code":  "v"})", "code", 64, "v"},
      {"{\"code\":\n\"v\"}", "code", 64, ""},                  // line feed is not skipped here
      {R"({"k":"abcdef"})", "k", 4, "abc"},                    // cut at capacity - 1
      {"{\"k\":\"a\xc3\xa9\xc3\xa9\"}", "k", 5, "a\xc3\xa9"},  // cut on a character boundary
      {R"({"k":"abc"})", "k", 1, ""},
      {R"({"k":"a\nb"})", "k", 64, "anb"},  // backslash makes the next byte literal
      {R"({"k":"\u0041"})", "k", 64, "u0041"},
      {R"({"k":"abc)", "k", 64, "abc"},    // end of text ends the value
      {"{\"k\":\"ab\\", "k", 64, "ab\\"},  // a final backslash is copied
      {R"({"missing":1})", "k", 64, ""},
      {R"({"K":"x"})", "k", 64, ""},
      {"", "k", 64, ""},
      {"{\"" + long_key + "\":\"v\"}", long_key, 64, ":"},  // key cut, so no closing quote
      {"{\"" + long_key.substr(1) + "\":\"v\"}", long_key.substr(1), 64, "v"},
  };
  for (const auto& c : cases) {
    std::vector<char> dest(c.capacity + 1, '#');
    json_scan_string(std::span<char>(dest.data(), c.capacity), c.text.c_str(), c.key);
    EXPECT_EQ(std::string(dest.data()), c.want) << c.text << " key " << c.key;
    EXPECT_EQ(dest[c.capacity], '#');
  }
  char untouched = '#';
  json_scan_string(std::span<char>(&untouched, 0), R"({"k":"v"})", "k");
  EXPECT_EQ(untouched, '#');
  char dest[8] = "junk";
  json_scan_string(dest, nullptr, "k");
  EXPECT_STREQ(dest, "");
}

TEST(JsonObjectEnd, MatchesTheFirstObjectsBrace) {
  struct end_case {
    std::string text;
    long at;  // index of the closing brace, or -1
  };
  const end_case cases[] = {
      {"{}", 1},
      {R"({"a":{"b":{}},"c":1} tail})", 19},
      {R"({"s":"}{"})", 9},
      {R"({"s":"\"}"})", 10},
      {R"(xx {"a":1})", 9},
      {R"({"a":{})", -1},
      {R"({"s":"})", -1},
      {"{\"s\":\"\\", -1},
      {"", -1},
      {"no braces", -1},
  };
  for (const auto& c : cases) {
    const char* end = json_object_end(c.text.c_str());
    EXPECT_EQ(end ? end - c.text.c_str() : -1, c.at) << c.text;
  }
  EXPECT_EQ(json_object_end(nullptr), nullptr);
}

TEST(JsonOkIsFalse, OnlyAnExplicitFalse) {
  struct ok_case {
    const char* text;
    bool failed;
  };
  const ok_case cases[] = {
      {R"({"ok" : false})", true},  {R"({"ok":false,"error":"x"})", true},
      {R"({"ok":true})", false},    {R"({})", false},
      {R"({"ok":"false"})", false}, {R"({"ok":fals)", false},
      {R"({"ok":)", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_ok_is_false(c.text), c.failed) << c.text;
  EXPECT_FALSE(json_ok_is_false(nullptr));
}

}  // namespace
