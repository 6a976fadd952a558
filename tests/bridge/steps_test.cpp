// The pure pieces of a step: the end marker, the marker scan over pending
// output, the head/tail/line budgets and the wrapper text. Split-point checks
// feed the same output cut at every position and require the same result.
#include "bridge/steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bridge/sessions.h"
#include "descriptor_limit.h"
#include "session_harness.h"
#include "support/utf8_check.h"

namespace {

const std::string marker = "__BRIDGE_STEP_0123456789abcdef0123456789abcdef__";

std::span<const uint8_t> bytes_of(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Collects every chunk a sink receives.
struct capture {
  std::vector<std::string> chunks;
  std::string all() const {
    std::string out;
    for (const std::string& c : chunks) out += c;
    return out;
  }
  output_sink sink() {
    return output_sink{[](void* context, std::span<const uint8_t> chunk) {
                         static_cast<capture*>(context)->chunks.emplace_back(
                             reinterpret_cast<const char*>(chunk.data()), chunk.size());
                       },
                       this};
  }
};

TEST(StepMarker, FortyEightCharactersOfPrefixHexAndSuffixFreshEachTime) {
  char a[step_marker_size];
  char b[step_marker_size];
  ASSERT_EQ(make_step_marker(a), step_marker_length);
  ASSERT_EQ(make_step_marker(b), step_marker_length);
  std::string m(a);
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ(m.substr(0, 14), "__BRIDGE_STEP_");
  EXPECT_EQ(m.substr(46), "__");
  for (char c : m.substr(14, 32)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_STRNE(a, b);
}

struct scan_case {
  const char* name;
  std::string pending;
  marker_found found;
  size_t emit_len;
  size_t keep_from;
  int32_t exit_code;
};

TEST(MarkerScan, Table) {
  const std::string m = marker;
  const size_t ml = m.size();
  const std::string hide = "\x1b[?25l";
  const std::string show = "\x1b[?25h";
  const std::vector<scan_case> cases = {
      // Without the marker only what could still become the marker line is
      // held: a line break, the marker's first bytes, or both.
      {"short text passes at once", "abc", marker_found::none, 3, 3, 0},
      {"text without a break passes whole", std::string(100, 'x'), marker_found::none, 100, 100, 0},
      {"a trailing lf is held", "abc\n", marker_found::none, 3, 3, 0},
      {"a trailing crlf is held", "abc\r\n", marker_found::none, 3, 3, 0},
      {"a trailing cr is held", "abc\r", marker_found::none, 3, 3, 0},
      {"a break and the marker's start are held", "abc\r\n" + m.substr(0, 20), marker_found::none,
       3, 3, 0},
      {"lf and all but the marker's last byte", "ab\n" + m.substr(0, ml - 1), marker_found::none, 2,
       2, 0},
      {"the marker's start without a break is held", "ab" + m.substr(0, 5), marker_found::none, 2,
       2, 0},
      {"a break before other text passes", "abc\r\n__BRIDGE_X", marker_found::none, 15, 15, 0},
      {"cr before other text passes", "ab\rx", marker_found::none, 4, 4, 0},
      {"only the last break can start the line", "a\r\nb\r\n__BR", marker_found::none, 4, 4, 0},
      {"underscores that cannot start it pass", "abc___", marker_found::none, 4, 4, 0},
      {"a break after a cr", "x\r\n\r", marker_found::none, 3, 3, 0},
      // Complete: keep_from is where the bytes after the marker line begin.
      {"complete with crlf", "out\r\n\r\n" + m + ":0\r\n", marker_found::complete, 5, ml + 11, 0},
      {"complete with lf", "out\n" + m + ":7\n", marker_found::complete, 3, ml + 7, 7},
      {"negative code", "\r\n" + m + ":-15\r\n", marker_found::complete, 0, ml + 8, -15},
      {"code wraps as 32-bit", "\n" + m + ":4294967297\n", marker_found::complete, 0, ml + 13, 1},
      {"bytes after the line", "\n" + m + ":0\nbg\r\n", marker_found::complete, 0, ml + 4, 0},
      {"cut after the marker", "ab\r\n" + m, marker_found::incomplete, 2, 2, 0},
      {"cut after the colon", "ab\r\n" + m + ":", marker_found::incomplete, 2, 2, 0},
      {"cut after the minus", "ab\n" + m + ":-", marker_found::incomplete, 2, 2, 0},
      {"cut within digits", "ab" + m + ":12", marker_found::incomplete, 2, 2, 0},
      {"cut before the lf", "ab\r\n" + m + ":12\r", marker_found::incomplete, 2, 2, 0},
      {"no colon", "ab\r\n" + m + "xyz", marker_found::not_a_marker, 5, 5, 0},
      {"no digit", "ab" + m + ":x", marker_found::not_a_marker, 3, 3, 0},
      {"minus without digit", "ab" + m + ":-\n", marker_found::not_a_marker, 3, 3, 0},
      {"cr not followed by lf", "ab" + m + ":1\rx", marker_found::not_a_marker, 3, 3, 0},
      {"other byte after digits", "ab" + m + ":1 ", marker_found::not_a_marker, 3, 3, 0},
      // A console host paints the marker line as a frame of its own: the
      // cursor hidden after the break and shown after the line.
      {"console host's codes around the line", "out\r\n" + hide + m + ":7\r\n" + show + "\r\n",
       marker_found::complete, 3, ml + 21, 7},
      {"console host's line, lf", "\n" + hide + m + ":0\n" + show, marker_found::complete, 0,
       ml + 16, 0},
      {"cursor hidden, not shown again", hide + m + ":0\nx", marker_found::complete, 0, ml + 9, 0},
      {"cursor shown only after a hidden line", "\n" + m + ":0\n" + show, marker_found::complete, 0,
       ml + 4, 0},
      {"cut within the show code", "\r\n" + hide + m + ":7\r\n\x1b[?2", marker_found::incomplete, 0,
       0, 0},
      {"cut within the hide code", "ab\r\n\x1b[?2", marker_found::none, 2, 2, 0},
      {"a break, the hide code and the marker's start", "ab\r\n" + hide + m.substr(0, 30),
       marker_found::none, 2, 2, 0},
      {"the hide code alone is held", "ab" + hide, marker_found::none, 2, 2, 0},
      {"other codes after a break pass", "ab\r\n\x1b[K", marker_found::none, 7, 7, 0},
      {"the hide code before other text passes", "ab\r\n" + hide + "x", marker_found::none, 11, 11,
       0},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    marker_scan r = step_scan_marker(bytes_of(c.pending), m);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.emit_len, c.emit_len);
    EXPECT_EQ(r.keep_from, c.keep_from);
    if (c.found == marker_found::complete) {
      EXPECT_EQ(r.exit_code, c.exit_code);
    }
  }
}

// A running step on a slot without a terminal, its output going to a capture.
class Feed : public ::testing::Test {
 protected:
  void reset(output_policy limits) {
    s_ = std::make_unique<pty_session>();
    s_->state = session_state::running;
    std::memcpy(s_->marker, marker.data(), marker.size());
    s_->marker_len = marker.size();
    s_->output = limits;
  }
  struct fed {
    std::string step;  // passed on as the step's output
    int code;          // the exit code, or -1000 when the step did not end
    std::string rest;  // after the marker line: what pending kept, then later reads
    bool operator==(const fed&) const = default;
  };
  friend void PrintTo(const fed& f, std::ostream* os) {
    *os << "{" << testing::PrintToString(f.step) << ", " << f.code << ", "
        << testing::PrintToString(f.rest) << "}";
  }
  // Feeds `chunks` in order, as far as the step runs.
  fed run(const std::vector<std::string>& chunks, output_policy limits) {
    reset(limits);
    capture cap;
    fed r{"", -1000, ""};
    bool ended = false;
    for (const std::string& c : chunks) {
      if (ended) {
        r.rest += c;
        continue;
      }
      int32_t code = 0;
      if (step_feed(*s_, bytes_of(c), cap.sink(), code) == 1) {
        ended = true;
        r.code = code;
        r.rest.assign(reinterpret_cast<const char*>(s_->pending), s_->pending_len);
      }
    }
    r.step = cap.all();
    return r;
  }
  static output_policy mode(std::string_view name) {
    output_policy p;
    step_set_mode(p, name);
    return p;
  }
  std::unique_ptr<pty_session> s_;
};

TEST_F(Feed, SameResultAtEverySplitPoint) {
  const std::string outputs[] = {
      // Plain output and the marker line as the wrapper prints it.
      "hello\r\n\r\n" + marker + ":0\r\n",
      // Text that merely contains the marker, then the real marker line in the same read.
      "see " + marker + "xyz\r\nand " + marker + ":\r\n" + marker + ":-\r\nok\r\n\r\n" + marker +
          ":42\r\n",
      // Line breaks right before a false marker are output, not dropped.
      "a\r\n" + marker + ":12x\n\r\n" + marker + ":3\n",
      // A background job's output right after the marker line.
      "fg\r\n\r\n" + marker + ":0\r\nbg\r\n\r\nmore",
      // Text ending in what looks like the start of the marker line, more than once.
      "a\r\n_\r\n__B\r\r\n__BRIDGE\n\r\n" + marker + ":1\n",
  };
  for (const std::string& out : outputs) {
    auto whole = run({out}, mode("raw"));
    ASSERT_NE(whole.code, -1000) << out;
    for (size_t k = 0; k <= out.size(); ++k) {
      auto split = run({out.substr(0, k), out.substr(k)}, mode("raw"));
      ASSERT_EQ(split, whole) << "split at " << k << " of " << out;
    }
    std::vector<std::string> single;
    for (char c : out) single.emplace_back(1, c);
    EXPECT_EQ(run(single, mode("raw")), whole);
  }
}

// As a console host paints it (recorded from a Windows pseudo console): the
// step's output and code do not depend on where reads end. Only a read that
// ends right after the marker line cannot know that the cursor code after it
// is the host's: it is passed on with what follows the line.
TEST_F(Feed, ConsoleHostLineGivesTheSameStepAtEverySplitPoint) {
  const std::string show = "\x1b[?25h";
  const std::string line = "\x1b[?25l" + marker + ":7\r\n";
  const std::string out =
      "\x1b[?25lhello\x1b[?25h\r\n\r\n" + line + show + "\r\n\x1b[?25lZ:\\>" + show;
  const auto whole = run({out}, mode("raw"));
  ASSERT_EQ(whole, (fed{"\x1b[?25lhello\x1b[?25h\r\n", 7, "\r\n\x1b[?25lZ:\\>" + show}));
  const size_t line_end = out.find(line) + line.size();
  for (size_t k = 0; k <= out.size(); ++k) {
    auto split = run({out.substr(0, k), out.substr(k)}, mode("raw"));
    fed expected = whole;
    if (k == line_end) expected.rest = show + whole.rest;
    ASSERT_EQ(split, expected) << "split at " << k;
  }
}

TEST_F(Feed, WhatIsPassedOnExcludesTheMarkerLineAndItsBreak) {
  auto r = run({"hello\r\n\r\n" + marker + ":0\r\n"}, mode("raw"));
  EXPECT_EQ(r, (fed{"hello\r\n", 0, ""}));
  r = run({"see " + marker + "xyz\r\n\r\n" + marker + ":-2\r\n"}, mode("raw"));
  EXPECT_EQ(r, (fed{"see " + marker + "xyz\r\n", -2, ""}));
  // What follows the marker line in the same read stays for the caller.
  r = run({"x\r\n" + marker + ":0\r\nbg output\r\n"}, mode("raw"));
  EXPECT_EQ(r, (fed{"x", 0, "bg output\r\n"}));
  // A console host's cursor codes around the marker line go with it.
  r = run({"\x1b[?25lhello\x1b[?25h\r\n\r\n\x1b[?25l" + marker +
           ":7\r\n\x1b[?25h\r\n\x1b[?25lZ:\\>\x1b[?25h"},
          mode("raw"));
  EXPECT_EQ(r, (fed{"\x1b[?25lhello\x1b[?25h\r\n", 7, "\r\n\x1b[?25lZ:\\>\x1b[?25h"}));
}

// Output that cannot be the marker line is passed on in the read it came
// in; only a possible start of the line waits, and goes on with the next read
// that shows it is not.
TEST_F(Feed, OutputIsPassedOnInTheReadItCameIn) {
  reset(mode("raw"));
  struct read_case {
    std::string bytes;
    std::string passed;  // passed on by this read
  };
  const read_case reads[] = {
      {".", "."},
      {".", "."},
      {"50%\r", "50%"},
      {"60%\r", "\r60%"},
      {"done\r\n", "\rdone"},
      {"next\r\n", "\r\nnext"},
      {"\r\n" + marker.substr(0, 10), "\r\n"},
      {"x", "\r\n" + marker.substr(0, 10) + "x"},
  };
  for (const read_case& r : reads) {
    capture cap;
    int32_t code = 0;
    ASSERT_EQ(step_feed(*s_, bytes_of(r.bytes), cap.sink(), code), 0);
    EXPECT_EQ(cap.all(), r.passed) << testing::PrintToString(r.bytes);
  }
}

TEST_F(Feed, AnEndlessDigitRunCannotFillPendingForGood) {
  reset(mode("raw"));
  capture cap;
  int32_t code = 0;
  std::string run_on = "\n" + marker + ":" + std::string(5000, '1');
  // Fed as the read phase would: never more than pending has room for.
  size_t at = 0;
  while (at < run_on.size()) {
    size_t room = step_read_room(*s_);
    ASSERT_GT(room, 0u);
    size_t n = std::min(room, run_on.size() - at);
    ASSERT_EQ(step_feed(*s_, bytes_of(run_on).subspan(at, n), cap.sink(), code), 0);
    at += n;
  }
  EXPECT_LT(s_->pending_len, sizeof s_->pending);
  EXPECT_GT(cap.all().size(), 0u);
}

// Feeds `text` through the budget in two parts cut at `k`, then ends the step.
std::string budget(const std::string& text, size_t k, output_policy p, capture* chunks = nullptr) {
  capture cap;
  step_emit(p, bytes_of(text).first(k), cap.sink());
  step_emit(p, bytes_of(text).subspan(k), cap.sink());
  step_finish(p, cap.sink());
  if (chunks) *chunks = cap;
  return cap.all();
}

TEST(Budget, SameResultAtEverySplitPoint) {
  output_policy p;
  step_set_mode(p, "");
  p.head_limit = 100;
  p.tail_limit = 50;
  p.line_limit = 20;
  std::string text;
  for (int i = 0; i < 12; ++i) text += std::string(static_cast<size_t>(i * 7), 'a' + i) + "\r\n";
  std::string whole = budget(text, text.size(), p);
  EXPECT_NE(whole.find("... [truncated"), std::string::npos);
  EXPECT_NE(whole.find(" ...[+"), std::string::npos);
  for (size_t k = 0; k <= text.size(); ++k) ASSERT_EQ(budget(text, k, p), whole) << k;
}

TEST(Budget, FiftyThousandBytesInDefaultMode) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%048d\r\n", i);
    text += line;
  }
  ASSERT_EQ(text.size(), 50000u);
  output_policy p;
  step_set_mode(p, "");
  capture cap;
  // In terminal-sized reads, as the read phase would pass them.
  for (size_t at = 0; at < text.size(); at += 4096)
    step_emit(p, bytes_of(text).subspan(at, std::min<size_t>(4096, text.size() - at)), cap.sink());
  std::string head = cap.all();
  EXPECT_EQ(head, text.substr(0, 10000));
  EXPECT_EQ(p.truncated, 1u);
  cap.chunks.clear();
  step_finish(p, cap.sink());
  ASSERT_EQ(cap.chunks.size(), 2u);
  EXPECT_EQ(cap.chunks[0], "\n\n... [truncated 30000 chars] ...\n\n");
  EXPECT_EQ(cap.chunks[1], text.substr(40000));
  // Once only.
  step_finish(p, cap.sink());
  EXPECT_EQ(cap.chunks.size(), 2u);
}

TEST(Budget, LongLineIsCutWithItsCount) {
  output_policy p;
  step_set_mode(p, "");
  capture cap;
  std::string line = std::string(1000, 'x') + "\r\n";
  step_emit(p, bytes_of(line), cap.sink());
  EXPECT_EQ(cap.all(), std::string(300, 'x') + " ...[+701 chars]\n");
  EXPECT_EQ(p.truncated, 0u);
}

// What the budget shows with every cut notice taken out, and the sum of the
// counts the notices give.
std::pair<std::string, size_t> shown_and_cut(const std::string& out) {
  static const std::regex notice(
      R"(\n\n\.\.\. \[truncated ([0-9]+) chars\] \.\.\.\n\n| \.\.\.\[\+([0-9]+) chars\])");
  std::string shown;
  size_t cut = 0, from = 0;
  for (std::sregex_iterator m(out.begin(), out.end(), notice), end; m != end; ++m) {
    shown += out.substr(from, static_cast<size_t>(m->position()) - from);
    cut += std::stoul((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    from = static_cast<size_t>(m->position() + m->length());
  }
  return {shown + out.substr(from), cut};
}

// Texts the small limits below cut in every way: shown bytes and notice
// counts always add up to the text, every cut keeps whole UTF-8 characters,
// carriage returns that redraw a line give the redrawn line the whole line
// limit, and the result does not depend on where reads split the text.
TEST(Budget, CutsAddUpKeepCharactersAndRedrawnLines) {
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", g = "\xF0\x9F\x98\x80";
  struct cut_case {
    const char* name;
    std::string text;
    std::string expected;  // "" when only the rules are checked
  };
  std::string progress;
  for (int i = 1; i <= 30; ++i) {
    progress += '\r';
    progress += std::to_string(i);
    progress += '%';
  }
  progress += " done\r\n";
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += e + euro + g + "\r\n";
  const cut_case cases[] = {
      {"a progress line redrawn in place", progress, ""},
      {"a long line without a line feed", std::string(500, 'x'), ""},
      {"a long line redrawn", std::string(30, 'a') + "\r" + std::string(30, 'b') + "\r\n",
       std::string(20, 'a') + " ...[+10 chars]\r" + std::string(20, 'b') + " ...[+11 chars]\n"},
      {"a line cut inside a character",
       "ab" + euro + euro + euro + euro + euro + euro + euro + "\r\n",
       "ab" + euro + euro + euro + euro + euro + euro + " ...[+4 chars]\n"},
      {"characters of every length across the head and the tail", wide, ""},
      {"characters on one line",
       std::string(3, 'z') +
           [&] {
             std::string t;
             for (int i = 0; i < 60; ++i) t += euro;
             return t;
           }(),
       ""},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    output_policy p;
    step_set_mode(p, "");
    p.head_limit = 100;
    p.tail_limit = 51;
    p.line_limit = 20;
    const std::string whole = budget(c.text, c.text.size(), p);
    if (!c.expected.empty()) {
      EXPECT_EQ(whole, c.expected);
    }
    auto [shown, cut] = shown_and_cut(whole);
    EXPECT_EQ(shown.size() + cut, c.text.size()) << whole;
    EXPECT_TRUE(test_support::utf8_valid(shown)) << testing::PrintToString(whole);
    for (size_t k = 0; k <= c.text.size(); ++k) ASSERT_EQ(budget(c.text, k, p), whole) << k;
  }
  // The redrawn progress line ends in its last state, nothing cut.
  output_policy p;
  step_set_mode(p, "");
  EXPECT_EQ(budget(progress, progress.size(), p), progress);
}

TEST(Budget, ModesSetTheirLimits) {
  struct mode_case {
    const char* name;
    uint64_t head, tail;
    int64_t line;
  };
  const mode_case cases[] = {{"", 10000, 10000, 300},          {"other", 10000, 10000, 300},
                             {"wide", 10000, 10000, -1},       {"full", 262144, 0, 300},
                             {"raw", output_unlimited, 0, -1}, {"RAW", 10000, 10000, 300}};
  for (const mode_case& c : cases) {
    output_policy p;
    p.head_sent = 5;
    p.truncated = 1;
    p.tail_len = 3;
    step_set_mode(p, c.name);
    EXPECT_EQ(p.head_limit, c.head) << c.name;
    EXPECT_EQ(p.tail_limit, c.tail) << c.name;
    EXPECT_EQ(p.line_limit, c.line) << c.name;
    EXPECT_EQ(p.head_sent + p.truncated + p.tail_len, 0u);
  }
}

TEST(Budget, FullModeKeepsNoTailAndRawPassesEverything) {
  std::string text(300000, 'y');
  output_policy full;
  step_set_mode(full, "full");
  capture cap;
  step_emit(full, bytes_of(text), cap.sink());
  step_finish(full, cap.sink());
  // One long line: 300 bytes of the head pass, then the notices of what the
  // line limit cut from the head and of what lay beyond it (no tail), which
  // add up to all the output.
  ASSERT_EQ(cap.chunks.size(), 3u);
  EXPECT_EQ(cap.chunks[0], std::string(300, 'y'));
  EXPECT_EQ(cap.chunks[1], " ...[+261844 chars]");
  EXPECT_EQ(cap.chunks[2], "\n\n... [truncated 37856 chars] ...\n\n");

  output_policy raw;
  step_set_mode(raw, "raw");
  capture all;
  step_emit(raw, bytes_of(text), all.sink());
  step_finish(raw, all.sink());
  EXPECT_EQ(all.all(), text);
}

std::string wrapper(std::string_view token, std::string_view url, std::string_view agent,
                    std::string_view command) {
  std::vector<char> out(step_wrapper_capacity(token, url, marker.size(), bytes_of(command)));
  ptrdiff_t n = step_wrapper(out, token, url, agent, marker, bytes_of(command));
  return n < 0 ? "<too large>" : std::string(out.data(), static_cast<size_t>(n));
}

// What every wrapper ends with: the prompt's marker cleared, the marker line.
std::string marker_line() {
  return "__QE=; printf '\\n" + marker + ":%d\\n' \"$__RC\"\n";
}

TEST(Wrapper, PlainFormEvalsTheQuotedCommand) {
  EXPECT_EQ(wrapper("", "http://127.0.0.1:4000", "ag", "echo hi"),
            "__QE='" + marker + "'; unset __QZ; command eval 'echo hi\n'; __RC=$?; " + marker_line());
}

TEST(Wrapper, ExportFormQuotesTheTokenAndUrlAsOneWordEach) {
  EXPECT_EQ(wrapper("tok", "http://h:1", "", "ls"),
            "export QUILLMOTE_API_TOKEN='tok' QUILLMOTE_API_URL='http://h:1'; __QE='" + marker +
                "'; unset __QZ; command eval 'ls\n'; __RC=$?; " + marker_line());
  EXPECT_EQ(wrapper("a';touch x;'b", "https://h'$(id)", "agent.1", "ls"),
            "export QUILLMOTE_API_TOKEN='a'\\'';touch x;'\\''b' "
            "QUILLMOTE_API_URL='https://h'\\''$(id)' QUILLMOTE_AGENT_SETTINGS_ID=agent.1; __QE='" +
                marker + "'; unset __QZ; command eval 'ls\n'; __RC=$?; " + marker_line());
}

// The command is one quoted word whatever it holds; it ends at its first zero
// byte and its carriage returns are the line feeds the terminal reads them as.
TEST(Wrapper, CommandIsOneWordEndsAtItsFirstZeroAndTooSmallABufferIsRefused) {
  struct word_case {
    const char* name;
    std::string command;
    std::string word;
  };
  const word_case cases[] = {
      {"quotes", "echo 'a' \"$b\"", "'echo '\\''a'\\'' \"$b\"\n'"},
      {"zero", std::string("echo a\0echo b", 13), "'echo a\n'"},
      {"carriage returns", "cd /\r\npwd\r", "'cd /\n\npwd\n\n'"},
      {"empty", "", "'\n'"},
  };
  for (const word_case& c : cases)
    EXPECT_EQ(wrapper("", "", "", c.command),
              "__QE='" + marker + "'; unset __QZ; command eval " + c.word + "; __RC=$?; " + marker_line())
        << c.name;
  char small[16];
  EXPECT_EQ(step_wrapper(small, "", "", "", marker, bytes_of("true")), -1);
  // The longest token and URL, and a command, full of quotes, still fit.
  std::string token(79, '\'');
  std::string url(319, '\'');
  EXPECT_NE(wrapper(token, url, std::string(64, 'a'), std::string(500, '\'')), "<too large>");
}

TEST(Wrapper, StagedFormReadsTheFileThroughCommandDotKeepingItsStatus) {
  std::vector<char> out(
      step_wrapper_staged_capacity("tok", "http://h:1", marker.size(), "/tmp/it's/command"));
  ptrdiff_t n =
      step_wrapper_staged(out, "tok", "http://h:1", "agent.1", marker, "/tmp/it's/command");
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)),
            "export QUILLMOTE_API_TOKEN='tok' QUILLMOTE_API_URL='http://h:1' "
            "QUILLMOTE_AGENT_SETTINGS_ID=agent.1; __QE='" +
                marker + "'; unset __QZ; __RC=0; command . '/tmp/it'\\''s/command' || __RC=$?; " +
                marker_line());
  std::vector<char> plain(step_wrapper_staged_capacity("", "", marker.size(), "/t/c"));
  n = step_wrapper_staged(plain, "", "", "", marker, "/t/c");
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(plain.data(), static_cast<size_t>(n)),
            "__QE='" + marker + "'; unset __QZ; __RC=0; command . '/t/c' || __RC=$?; " + marker_line());
  // The longest token, URL and path, full of quotes, fit the capacity given.
  std::string token(79, '\''), url(319, '\''), path(1100, '\'');
  std::vector<char> big(step_wrapper_staged_capacity(token, url, marker.size(), path));
  EXPECT_GT(step_wrapper_staged(big, token, url, std::string(64, 'a'), marker, path), 0);
  char small[16];
  EXPECT_EQ(step_wrapper_staged(small, "", "", "", marker, "/t/c"), -1);
}

TEST(Wrapper, ScriptEvalsTheCommandAsTheTerminalWouldHaveDeliveredIt) {
  struct script_case {
    const char* name;
    std::string command;
    std::string script;
  };
  const script_case cases[] = {
      {"plain", "echo hi", "eval 'echo hi\n'\n"},
      {"quote", "echo it\\'s", "eval 'echo it\\'\\''s\n'\n"},
      {"carriage return read as line feed", "printf 'a\rb\xc3\xa9'\r\n",
       "eval 'printf '\\''a\nb\xc3\xa9'\\''\n\n\n'\n"},
      {"control characters as they are", "printf '\x03\x04\x7f'",
       "eval 'printf '\\''\x03\x04\x7f'\\''\n'\n"},
      {"ends at a zero", std::string("echo a\0echo b", 13), "eval 'echo a\n'\n"},
      {"empty", "", "eval '\n'\n"},
  };
  for (const script_case& c : cases) {
    std::vector<char> out(step_script_capacity(bytes_of(c.command)));
    ptrdiff_t n = step_script(out, bytes_of(c.command));
    ASSERT_GT(n, 0) << c.name;
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), c.script) << c.name;
  }
  char small[4];
  EXPECT_EQ(step_script(small, bytes_of("true")), -1);
}

TEST(Wrapper, TerminalControlCharactersAreFound) {
  for (char c : std::string("\x03\x04\x1c\x7f\x15"))
    EXPECT_TRUE(step_has_terminal_controls(std::string("echo ") + c)) << static_cast<int>(c);
  EXPECT_FALSE(step_has_terminal_controls("echo \x01\x1b[0m\t\xc3\xa9"));
}

TEST(Wrapper, TerminalLinesAreAtMost4095Bytes) {
  const size_t max = step_terminal_line_max;
  struct line_case {
    const char* name;
    std::string text;
    bool fits;
  };
  const line_case cases[] = {
      {"longest line", std::string(max, 'x') + "\n", true},
      {"one more", std::string(max + 1, 'x') + "\n", false},
      {"longest last line without a break", "a\n" + std::string(max, 'x'), true},
      {"many short lines",
       [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += std::string(100, 'y') + "\n";
         return t;
       }(),
       true},
      {"a carriage return ends a line", std::string(max, 'x') + "\r" + std::string(max, 'x'), true},
      {"long after short", "ab\n" + std::string(max + 1, 'x'), false},
  };
  for (const line_case& c : cases) EXPECT_EQ(step_fits_terminal_lines(c.text), c.fits) << c.name;
}

// When a command cannot be staged (here: no descriptor is left to make its
// file with), one whose lines the terminal keeps whole is typed all the same,
// and one it would cut, or one holding a control character, is refused
// rather than run as something else.
TEST(StepStaging, WithoutAFileLongCommandsAreTypedUnlessTheTerminalWouldCutThem) {
  harness::bridge b(2);
  b.send(harness::run_message("first", "sleep 0.2"));
  ASSERT_GE(b.wait_type("run_started"), 0);
  const std::string id = harness::member(b.events()[0], "sessionId");
  ASSERT_NE(b.slot(id), nullptr);
  b.slot(id)->one_shot = 0;  // resumable, as after a wait for input
  ASSERT_GE(b.wait_type("step_done"), 0);
  const std::string resume = ",\"sessionId\":\"" + id + "\"";

  testing::internal::CaptureStderr();
  harness::descriptors_exhausted limit;
  ASSERT_TRUE(limit.in_force());
  size_t from = b.count();
  // Many short lines: more than the terminal takes at once, none too long.
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += ": " + std::string(60, 'l') + "\n";
  b.send(harness::run_message("typed", lines + "echo typed", resume));
  int done = b.wait_type("step_done", from);
  size_t short_from = b.count();
  b.send(harness::run_message("short", "echo short", resume));
  int short_done = b.wait_type("step_done", short_from);
  size_t refused_from = b.count();
  b.send(harness::run_message("cut", "echo " + std::string(5000, 'x') + " | wc -c", resume));
  size_t control_from = b.count();
  b.send(harness::run_message("control", "printf '\x03'", resume));
  ASSERT_TRUE(limit.restore());
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_GE(done, 0);
  EXPECT_NE(b.events()[static_cast<size_t>(done)].find("\"exitCode\":0,"), std::string::npos);
  EXPECT_EQ(b.output(id, from, short_from), "typed\r\n");
  ASSERT_GE(short_done, 0);
  EXPECT_EQ(b.output(id, short_from, refused_from), "short\r\n");
  // Said once for each of the four: every command is staged where it can be.
  const std::string said = "RUN cannot stage the command in ";
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at = err.find(said, at);
    ASSERT_NE(at, std::string::npos) << i << err;
    at += said.size();
  }
  EXPECT_EQ(err.find(said, at), std::string::npos) << err;
  ASSERT_EQ(b.count(), refused_from + 2);
  EXPECT_EQ(b.events()[refused_from],
            R"({"type":"error","blockId":"cut","code":"INTERNAL","message":"wrapper too large"})");
  // A control character typed would act rather than arrive: refused too.
  EXPECT_EQ(b.events()[control_from],
            R"({"type":"error","blockId":"control","code":"INTERNAL","message":"wrapper too large"})");
  EXPECT_NE(err.find("RUN a command holding terminal control characters is never typed\n"),
            std::string::npos)
      << err;
  ASSERT_NE(b.slot(id), nullptr);
  EXPECT_EQ(b.slot(id)->state, session_state::idle);
}

}  // namespace
