#include "functions/scan_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/conn.h"
#include "bridge/dispatch.h"
#include "bridge/session_harness.h"
#include "bridge/sessions.h"
#include "functions/reply_capture.h"
#include "platform/process.h"
#include "support/core_limit.h"
#include "support/test_support.h"
#include "support/utf8_check.h"
#include "util/base64.h"

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string b64(const std::string& command) {
  std::vector<char> out(base64_encoded_length(command.size()) + 1);
  size_t n = base64_encode(
      out, std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size()));
  return std::string(out.data(), n);
}

std::string line(const std::string& name, const std::string& version, const std::string& auth) {
  return name + "\t" + (version.empty() ? "" : b64(version)) + "\t" +
         (auth.empty() ? "" : b64(auth));
}

// The catalogue as the "entries" member of an args object (tabs and line
// feeds escaped; nothing else in it needs escaping).
std::string args_with(const std::string& catalogue) {
  std::string escaped;
  for (char c : catalogue) {
    if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return "{\"entries\":\"" + escaped + "\"}";
}

struct scan_outcome {
  std::vector<std::string> sent;
  std::string err;
};

// Looks at the probe answering through `reply` as the loop does, once per
// pass, until it has answered; false when it has not within a minute.
bool finish(const function_reply& reply) {
  for (int waited = 0; scan_tools_poll(reply); waited += 5) {
    if (waited > 60000) {
      scan_tools_stop(reply);
      return false;
    }
    poll(nullptr, 0, 5);
  }
  return true;
}

scan_outcome scan(std::optional<std::string> args, const probe_limits& limits = {}) {
  reply_capture capture;
  CaptureStderr();
  std::optional<std::string_view> view;
  if (args) view = *args;
  scan_tools(capture.reply(), function_ids{"s1", "", ""}, view, limits);
  EXPECT_TRUE(finish(capture.reply()));
  scan_outcome o{capture.sent, GetCapturedStderr()};
  return o;
}

const std::string result_head =
    R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"s1","success":)";

// `head` followed by `times` copies of `s`.
std::string repeat(const std::string& s, int times, const std::string& head = "") {
  std::string out = head;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::string run(const std::string& command, size_t capacity, int* status, int limit_ms = 10000) {
  std::vector<char> out(capacity, 'x');
  *status = run_probe_command(out, command.c_str(), limit_ms);
  return std::string(out.data());
}

// True once `pid` has gone (or is only a zombie waiting for its new parent).
bool process_gone(const std::string& pid) {
  for (int i = 0; i < 1000; ++i) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
      return true;
    poll(nullptr, 0, 10);
  }
  return false;
}

}  // namespace

TEST(ToolCatalogue, LinesAreKeptSkippedOrStrippedOfBadCommands) {
  std::string name63(63, 'n');
  std::string name64(64, 'm');
  std::string catalogue = line("ver", "echo 1", "echo a") + "\textra\tfields\n" +  // kept
                          "onetab\t" + b64("echo 1") + "\n" +                      // skipped
                          line("", "echo 1", "") + "\n" +                          // skipped
                          line(name64, "echo 1", "") + "\n" +                      // skipped
                          line(name63, "echo 1", "") + "\n" +                      // kept
                          "badb64\t*not*base64*\t" + b64("echo a") + "\r\n" +      // auth only
                          "toolong\t" + std::string(1024, 'A') + "\t\n" +          // no commands
                          "zero\t" + b64(std::string("echo a\0b", 8)) + "\t\n" +   // no commands
                          "\n";
  EXPECT_EQ(probe_count_entries(catalogue), 5u);
  std::vector<tool_entry> entries(8);
  ASSERT_EQ(probe_parse_catalogue(entries, catalogue), 5u);
  EXPECT_STREQ(entries[0].name, "ver");
  EXPECT_STREQ(entries[0].version_command, "echo 1");
  EXPECT_STREQ(entries[0].auth_command, "echo a");
  EXPECT_EQ(entries[0].has_version_command + entries[0].has_auth_command, 2);
  EXPECT_EQ(entries[1].name, name63);
  EXPECT_STREQ(entries[2].name, "badb64");
  EXPECT_EQ(entries[2].has_version_command, 0);
  EXPECT_EQ(entries[2].has_auth_command, 1);
  EXPECT_STREQ(entries[2].auth_command, "echo a");  // the carriage return is skipped
  EXPECT_STREQ(entries[3].name, "toolong");
  EXPECT_EQ(entries[3].has_version_command + entries[3].has_auth_command, 0);
  EXPECT_STREQ(entries[4].name, "zero");
  EXPECT_EQ(entries[4].has_version_command, 0);
  // The longest command that counts: 511 bytes, 684 digits.
  std::string longest(511, 'e');
  std::vector<tool_entry> one(1);
  ASSERT_EQ(probe_parse_catalogue(one, line("t", longest, longest + "e")), 1u);
  EXPECT_EQ(one[0].has_version_command, 1);
  EXPECT_EQ(one[0].version_command, longest);
  EXPECT_EQ(one[0].has_auth_command, 0);
}

TEST(ProbeCommand, ExitCodesCaptureAndCleaning) {
  struct row {
    const char* command;
    size_t capacity;
    int status;
    std::string output;
  } rows[] = {
      {"echo 1.2.3", 101, 0, "1.2.3"},
      {"echo oops >&2; exit 3", 101, 3, "oops"},  // standard error is captured too
      {"printf 'v\\033[1m2\\000x \\t\\n\\r\\n'", 101, 0, "v [1m2 x"},
      {"printf '  \\n\\t'", 101, 0, ""},
      {"printf 'a\\tb\\nc'", 101, 0, "a\tb\nc"},
      {"printf '%0150d' 0", 101, 0, std::string(100, '0')},
      {"printf '%0300d' 0; exit 4", 201, 4, std::string(200, '0')},
      // A cut inside a character moves back to the character's start.
      {"printf v; i=0; while [ $i -lt 60 ]; do printf '\\303\\251'; i=$((i+1)); done", 101, 0,
       repeat("\xc3\xa9", 49, "v")},
      {"i=0; while [ $i -lt 80 ]; do printf '\\342\\234\\223'; i=$((i+1)); done", 201, 0,
       repeat("\xe2\x9c\x93", 66)},
      // Far more than a pipe holds: the rest is read and thrown away.
      {"head -c 1000000 /dev/zero | tr '\\0' y; echo", 101, 0, std::string(100, 'y')},
      {"definitely-not-a-tool-3f9 --version 2>/dev/null", 101, 127, ""},
      {"kill -9 $$", 101, -1, ""},
      {"cat; echo done", 101, 0, "done"},  // input is /dev/null, never the bridge's
  };
  for (const row& r : rows) {
    int status = 0;
    std::string out = run(r.command, r.capacity, &status);
    EXPECT_EQ(status, r.status) << r.command;
    EXPECT_EQ(out, r.output) << r.command;
  }
}

TEST(ProbeCommand, ChildHoldsOnlyItsThreeStandardDescriptors) {
  // A descriptor opened without close-on-exec must still not reach the command.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int status = 0;
  std::string out = run("ls /proc/$$/fd", 101, &status);
  close(leaked);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "0\n1\n2");
}

// A probe command has no controlling terminal to open as /dev/tty (nor to
// type into): it leads a session of its own, its input /dev/null.
TEST(ProbeCommand, ChildLeadsASessionOfItsOwnWithoutATerminal) {
  int status = 0;
  std::string out =
      run("awk '{ print ($6 == $1) ? \"leader\" : \"member\" }' /proc/$$/stat; "
          "readlink /proc/$$/fd/0; (: </dev/tty) 2>/dev/null && echo tty || echo no-tty",
          101, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "leader\n/dev/null\nno-tty");
}

// The bridge keeps its memory to itself (no core file, not dumpable), and the
// commands it starts get the core limit it was started with back.
TEST(ProbeCommand, TheBridgeDumpsNoCoreButItsCommandsKeepTheUsersLimit) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlim_t users = test_support::keep_private_over_a_users_core_limit();
    if (users == 0) _exit(10);
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(12);
    std::vector<char> out(200, 'x');
    int status =
        run_probe_command(out, "awk '/^Max core file size/ { print $5 }' /proc/$$/limits", 10000);
    if (status != 0) _exit(14);
    _exit(std::string(out.data()) == std::to_string(users) ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProbeCommand, CommandPastItsLimitIsKilledWithItsProcessGroup) {
  temp_dir dir;
  std::string pid_file = dir.file("pid");
  int status = 0;
  std::string out =
      run("echo started; sleep 60 & echo $! > " + pid_file + "; wait", 101, &status, 300);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, "started");  // what came before the limit is kept
  std::string pid = read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(process_gone(pid)) << "grandchild " << pid << " still runs";
}

TEST(ProbeCommand, EndlessOutputAndClosedOutputStillStopAtTheLimit) {
  int status = 0;
  std::string ys;
  for (int i = 0; i < 49; ++i) ys += "y\n";
  EXPECT_EQ(run("yes", 101, &status, 300), ys + "y");
  EXPECT_EQ(status, -1);
  // Output closed while the command goes on: the wait for its end is bounded.
  EXPECT_EQ(run("echo v; exec >/dev/null 2>&1; sleep 60", 101, &status, 300), "v");
  EXPECT_EQ(status, -1);
}

TEST(ProbeCommand, ToolsDirectoriesUnderHomeComeFirstOnPath) {
  temp_dir home;
  std::string bin = home.file(".quillmote/tools/bin");
  ASSERT_EQ(system(("mkdir -p '" + bin + "'").c_str()), 0);
  write_file(bin + "/qbtool-7c1", "#!/bin/sh\necho 9.9\n");
  ASSERT_EQ(chmod((bin + "/qbtool-7c1").c_str(), 0755), 0);
  const char* old = getenv("HOME");
  std::string saved = old != nullptr ? old : "";
  setenv("HOME", home.path().c_str(), 1);
  int status = 0;
  std::string out = run("qbtool-7c1 --version", 101, &status);
  std::string path = run("echo \"$PATH\"", 201, &status);
  if (old != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(out, "9.9");
  EXPECT_EQ(path.rfind(bin + ":" + home.path() + "/.local/bin:", 0), 0u) << path;
}

TEST(ScanTools, ResultCountersAndConsoleLine) {
  std::string catalogue = line("tool_a", "echo 1.2", "") + "\n" +
                          line("tool_b", "definitely-not-a-tool-3f9 --version", "") + "\n" +
                          line("tool_c", "", "echo signed in") + "\n" +
                          line("tool_d", "printf '  \\n'", "exit 0") + "\n" +
                          line("tool_e", "echo 2.0", "echo not logged in; exit 1") + "\n" +
                          line("tool_f", "exit 1", "") + "\n" +
                          line("tool_g", "echo 3", "echo 'tok\033en'") + "\r\n" + "no tabs here\n";
  scan_outcome o = scan(args_with(catalogue));
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(
      o.sent[0],
      result_head +
          R"(true,"result":{"tool_a":{"installed":true,"version":"1.2"},)"
          R"("tool_b":{"installed":false},)"
          R"("tool_c":{"installed":true,"authenticated":true,"statusOutput":"signed in"},)"
          R"("tool_d":{"installed":false},)"
          R"("tool_e":{"installed":true,"version":"2.0","authenticated":false,"statusOutput":"not logged in"},)"
          R"("tool_f":{"installed":false},)"
          R"("tool_g":{"installed":true,"version":"3","authenticated":true,"statusOutput":"tok en"}}}})");
  EXPECT_EQ(o.err,
            "\xE2\x9C\x93 Probed CLI tools: 4 installed, 2/3 authenticated (of tools with auth)\n");
}

TEST(ScanTools, VersionCommandPastItsLimitMeansNotInstalled) {
  probe_limits limits{300, 300};
  scan_outcome o = scan(args_with(line("slow", "sleep 60; echo 1", "sleep 60")), limits);
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0], result_head + R"(true,"result":{"slow":{"installed":false}}}})");
}

TEST(ScanTools, SeventeenEntriesRunSixteenAtATime) {
  temp_dir dir;
  const std::string d = dir.path();
  // Each of the first sixteen waits until all sixteen have started, so they
  // only finish when sixteen run at once; the seventeenth must then find one
  // of them finished, or it was not waiting for a free worker.
  std::string catalogue;
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    std::string command = "touch ";
    command += d + "/s" + n + "; while [ $(ls " + d + " | grep -c '^s') -lt 16 ]; do sleep 0.02;";
    command += " done; touch " + d + "/d" + n + "; echo 1." + n;
    std::string name = "t";
    name += n;
    catalogue += line(name, command, "") + "\n";
  }
  catalogue +=
      line("last", "if ls " + d + " | grep -q '^d'; then echo late; else echo early; fi", "");
  probe_limits limits{30000, 30000};
  std::unique_ptr<char[]> out(new char[probe_result_size]);
  probe_counters counters;
  int n = probe_tools(std::span<char, probe_result_size>(out.get(), probe_result_size), counters,
                      catalogue, limits);
  ASSERT_GT(n, 0);
  std::string expected = "{";
  for (int i = 0; i < 16; ++i) {
    const std::string k = std::to_string(i);
    expected += "\"t";
    expected += k + "\":{\"installed\":true,\"version\":\"1." + k + "\"},";
  }
  expected += R"("last":{"installed":true,"version":"late"}})";
  EXPECT_EQ(std::string(out.get(), static_cast<size_t>(n)), expected);
  EXPECT_EQ(counters.installed, 17);
  EXPECT_EQ(counters.with_auth, 0);
}

TEST(ScanTools, EmptyCatalogueAndMissingArguments) {
  scan_outcome o = scan(args_with(""));
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0], result_head + R"(true,"result":{}}})");
  EXPECT_EQ(o.err,
            "\xE2\x9C\x93 Probed CLI tools: 0 installed, 0/0 authenticated (of tools with auth)\n");

  struct row {
    std::optional<std::string> args;
    const char* error;
  } rows[] = {
      {std::nullopt, "scan_tools requires args.entries"},
      {R"({"entries":7})", "scan_tools requires args.entries"},
      {R"({"entries":"a\x"})", "scan_tools: malformed args.entries"},
  };
  for (const row& r : rows) {
    o = scan(r.args);
    ASSERT_EQ(o.sent.size(), 1u);
    EXPECT_EQ(o.sent[0], result_head + "false,\"error\":\"" + r.error + "\"}}");
    EXPECT_EQ(o.err, std::string("function_call_error: ") + r.error + "\n");
  }
}

TEST(ScanTools, ResultMustFitWithItsTerminator) {
  // Each `"<39 bytes>":{"installed":false}` with its comma is 62 bytes:
  // 1057 of them and the braces make 65535 bytes, the most that fits.
  auto catalogue = [](size_t longer) {
    std::string c;
    for (int i = 0; i < 1057; ++i) {
      c += std::string(i == 0 ? 39 + longer : 39, 'n') + "\t\t\n";
    }
    return c;
  };
  std::unique_ptr<char[]> out(new char[probe_result_size]);
  probe_counters counters;
  std::span<char, probe_result_size> buffer(out.get(), probe_result_size);
  EXPECT_EQ(probe_tools(buffer, counters, catalogue(0)), 65535);
  EXPECT_EQ(out[65535], '\0');
  EXPECT_EQ(probe_tools(buffer, counters, catalogue(1)), -1);

  // The call of this many tools fails as a whole.
  scan_outcome o = scan(args_with(catalogue(1)));
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0],
            result_head + R"x(false,"error":"scan_tools failed (overflow or empty catalog)"}})x");
  EXPECT_EQ(o.err,
            "function_call_error: scan_tools failed (overflow or empty catalog)\n"
            "CLI tool probe failed (overflow or empty)\n");
}

std::string tool_name(int i) {
  std::string name = "tool-";
  return name.append(std::to_string(1000 + i)).append(51, 'n');
}

TEST(ScanTools, ALargeResultIsCutToOneMessageAndSaysWhere) {
  // 152 tools with 60-byte names printing 100 and 200 bytes make a result of
  // about 65.5 KB: too long, with its wrapper, for one Noise message. Two-byte characters make
  // the cuts fall on character boundaries or not.
  const std::string version = std::string(96, 'v') + "\xC3\xA9\xC3\xA9";  // 100 bytes
  std::string status;
  for (int i = 0; i < 100; ++i) status += "\xC3\xBC";  // 200 bytes
  std::string catalogue;
  for (int i = 0; i < 152; ++i) {
    catalogue += line(tool_name(i), "printf '" + version + "'",
                      "printf '" + status + "'") +
                 "\n";
  }
  scan_outcome o = scan(args_with(catalogue));
  ASSERT_EQ(o.sent.size(), 1u) << o.err;
  const std::string& answer = o.sent[0];
  EXPECT_LE(answer.size(), function_message_max);
  EXPECT_GT(answer.size(), function_message_max - 500);  // the room is used, not wasted
  EXPECT_TRUE(test_support::utf8_valid(answer));
  ASSERT_EQ(answer.rfind(result_head + "true,\"result\":{", 0), 0u) << answer.substr(0, 200);
  // Every tool is there with both texts, each a prefix of what the tool
  // printed (cut on a character boundary) marked with "…", and "truncated".
  const std::string mark = "\xE2\x80\xA6";
  size_t at = 0;
  for (int i = 0; i < 152; ++i) {
    std::string head(1, '"');
    head.append(tool_name(i)).append("\":{\"installed\":true,");
    at = answer.find(head, at);
    ASSERT_NE(at, std::string::npos) << i;
    size_t v = answer.find("\"version\":\"", at) + 11;
    size_t v_end = answer.find('"', v);
    size_t st = answer.find("\"statusOutput\":\"", at) + 16;
    size_t st_end = answer.find('"', st);
    const std::string got_version = answer.substr(v, v_end - v);
    const std::string got_status = answer.substr(st, st_end - st);
    ASSERT_TRUE(got_status.size() > mark.size() && got_status.ends_with(mark)) << got_status;
    const std::string kept = got_status.substr(0, got_status.size() - mark.size());
    EXPECT_EQ(status.rfind(kept, 0), 0u);
    EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
    if (got_version.ends_with(mark))
      EXPECT_EQ(version.rfind(got_version.substr(0, got_version.size() - mark.size()), 0), 0u);
    else
      EXPECT_EQ(got_version, version);
    const std::string tail = "\",\"truncated\":true}";
    EXPECT_EQ(answer.substr(st_end, tail.size()), tail) << i;
  }
  EXPECT_NE(o.err.find("152 installed, 152/152 authenticated"), std::string::npos) << o.err;
}

TEST(ScanTools, ResultWithinALimitIsCutOnlyAsFarAsNeeded) {
  std::vector<tool_entry> entries(3);
  const char* names[] = {"short", "long", "bare"};
  for (size_t i = 0; i < entries.size(); ++i) {
    std::snprintf(entries[i].name, sizeof entries[i].name, "%s", names[i]);
    entries[i].installed = 1;
    entries[i].has_version_command = 1;
  }
  std::snprintf(entries[0].version, sizeof entries[0].version, "1.0");
  std::snprintf(entries[1].version, sizeof entries[1].version, "%s", std::string(100, 'x').c_str());
  entries[2].installed = 0;
  std::unique_ptr<char[]> out(new char[probe_result_size]);
  std::span<char, probe_result_size> buffer(out.get(), probe_result_size);
  probe_counters counters;
  const int whole = probe_build_result(buffer, counters, entries);
  ASSERT_GT(whole, 0);
  const std::string full(out.get(), static_cast<size_t>(whole));
  struct row {
    size_t limit;
    std::string expected;  // "" for -1
  } rows[] = {
      {static_cast<size_t>(whole), full},  // fits: unchanged
      {1000, full},
      // 40 bytes less: the long text keeps 40 bytes, as 60 bytes fewer less
      // the mark (3) and the member saying so (17) are 40 less.
      {static_cast<size_t>(whole) - 40,
       R"({"short":{"installed":true,"version":"1.0"},"long":{"installed":true,"version":")" +
           std::string(40, 'x') + "\xE2\x80\xA6" +
           R"(","truncated":true},"bare":{"installed":false}})"},
      {10, ""},
  };
  for (const row& r : rows) {
    int n = probe_build_result_within(buffer, counters, entries, r.limit);
    if (r.expected.empty()) {
      EXPECT_EQ(n, -1) << r.limit;
      continue;
    }
    ASSERT_GT(n, 0) << r.limit;
    EXPECT_LE(static_cast<size_t>(n), r.limit);
    EXPECT_EQ(std::string(out.get(), static_cast<size_t>(n)), r.expected) << r.limit;
    EXPECT_EQ(counters.installed, 2);
  }
}

namespace {

// A reply that answers "later" to its first `later` offers and refuses any
// message longer than `longest`, keeping what it takes.
struct picky_reply {
  int later = 0;
  size_t longest = std::string::npos;
  int offers = 0;
  std::vector<std::string> taken;
  function_reply reply() { return function_reply{offer, this}; }

 private:
  static int offer(void* context, std::string_view message) {
    auto& r = *static_cast<picky_reply*>(context);
    ++r.offers;
    if (r.later > 0) {
      --r.later;
      return reply_later;
    }
    if (message.size() > r.longest) return reply_refused;
    r.taken.emplace_back(message);
    return reply_taken;
  }
};

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ScanTools, AnswerWithoutRoomIsOfferedAgainUntilTaken) {
  const std::string version(100, '0');
  const std::string result =
      result_head + R"(true,"result":{"t":{"installed":true,"version":")" + version + "\"}}}}";
  const std::string overflow =
      result_head + R"x(false,"error":"scan_tools failed (overflow or empty catalog)"}})x";
  const std::string probed =
      "\xE2\x9C\x93 Probed CLI tools: 1 installed, 0/0 authenticated (of tools with auth)\n";
  struct row {
    const char* name;
    int later;
    size_t longest;
    int offers;
    std::string answer;
    std::string err;
  } rows[] = {
      {"taken at once", 0, std::string::npos, 1, result, probed},
      {"taken after five passes without room", 5, std::string::npos, 6, result, probed},
      // A result no message can carry gets the failure of a result too large.
      {"too long for the channel", 0, overflow.size(), 2, overflow,
       "function_call_error: scan_tools failed (overflow or empty catalog)\n"
       "CLI tool probe failed (overflow or empty)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    picky_reply reply;
    reply.later = r.later;
    reply.longest = r.longest;
    CaptureStderr();
    scan_tools(reply.reply(), function_ids{"s1", "", ""},
               args_with(line("t", "printf '%0100d' 0", "")));
    EXPECT_TRUE(finish(reply.reply()));
    EXPECT_EQ(GetCapturedStderr(), r.err);
    EXPECT_EQ(reply.offers, r.offers);
    ASSERT_EQ(reply.taken.size(), 1u);
    EXPECT_EQ(reply.taken[0], r.answer);
  }
}

// Calls made while a probe runs wait their turn and are answered in the
// order they came, each probe with its whole time limit; one beyond the
// waiting room is refused at once.
TEST(ScanTools, CallsWhileOneRunsWaitTheirTurn) {
  reply_capture all;
  CaptureStderr();
  scan_tools(all.reply(), function_ids{"s1", "", ""},
             args_with(line("t", "sleep 1; echo 1.0", "")));
  const size_t calls = 2 + probe_waiting_max;
  for (size_t i = 2; i <= calls; ++i) {
    // Each waiting one would outrun a time limit counted from its call.
    probe_limits limits;
    limits.total_ms = 900;
    const std::string number = std::to_string(i);
    const std::string id = "s" + number;
    std::string command = "sleep 0.1; echo ";
    command += number;
    command += ".0";
    scan_tools(all.reply(), function_ids{id, "", ""}, args_with(line("t", command, "")), limits);
  }
  const std::string busy = "scan_tools: " + std::to_string(probe_waiting_max) +
                           " probes already waiting; ask again later";
  ASSERT_EQ(all.sent.size(), 1u);
  EXPECT_EQ(all.sent[0], R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"s)" +
                             std::to_string(calls) + R"(","success":false,"error":")" + busy +
                             "\"}}");
  EXPECT_TRUE(finish(all.reply()));
  ASSERT_EQ(all.sent.size(), calls);
  for (size_t i = 1; i < calls; ++i)
    EXPECT_EQ(all.sent[i], R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"s)" +
                               std::to_string(i) +
                               R"(","success":true,"result":{"t":{"installed":true,"version":")" +
                               std::to_string(i) + ".0\"}}}}");
  std::string probed;
  for (size_t i = 1; i < calls; ++i)
    probed +=
        "\xE2\x9C\x93 Probed CLI tools: 1 installed, 0/0 authenticated (of tools with auth)\n";
  EXPECT_EQ(GetCapturedStderr(), "function_call_error: " + busy + "\n" + probed);
}

// Stopping ends the running probe and the calls waiting behind it, none
// answered; the next call is served as usual.
TEST(ScanTools, StopEndsTheWaitingCallsToo) {
  temp_dir dir;
  reply_capture all;
  CaptureStderr();
  scan_tools(all.reply(), function_ids{"s1", "", ""}, args_with(line("t", "sleep 5", "")));
  scan_tools(all.reply(), function_ids{"s2", "", ""},
             args_with(line("t", "touch " + dir.file("ran"), "")));
  EXPECT_TRUE(scan_tools_poll(all.reply()));
  scan_tools_stop(all.reply());
  EXPECT_FALSE(scan_tools_poll(all.reply()));
  EXPECT_TRUE(all.sent.empty());
  EXPECT_FALSE(exists(dir.file("ran")));
  scan_tools(all.reply(), function_ids{"s3", "", ""}, args_with(line("t", "echo 3.0", "")));
  EXPECT_TRUE(finish(all.reply()));
  ASSERT_EQ(all.sent.size(), 1u);
  EXPECT_NE(all.sent[0].find(R"("requestId":"s3","success":true)"), std::string::npos)
      << all.sent[0];
  (void)GetCapturedStderr();
}

TEST(ScanTools, CallsOfAnySizeAreProbedWithinTheirTimeLimit) {
  temp_dir dir;
  // One tool that leaves a trace, then tools without commands.
  auto catalogue = [&](size_t tools) {
    std::string c = line("first", "touch " + dir.file("ran") + "; echo 1", "") + "\n";
    for (size_t i = 1; i < tools; ++i) {
      c += 't';
      c += std::to_string(i) + "\t\t\n";
    }
    return c;
  };
  // Far more tools than a few rounds of workers: all of them are probed.
  constexpr size_t tools = 2000;
  scan_outcome o = scan(args_with(catalogue(tools)));
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0].rfind(
                result_head + R"(true,"result":{"first":{"installed":true,"version":"1"},)", 0),
            0u)
      << o.sent[0].substr(0, 200);
  EXPECT_NE(o.sent[0].find("\"t" + std::to_string(tools - 1) + "\":{\"installed\":false}}}}"),
            std::string::npos);
  EXPECT_TRUE(exists(dir.file("ran")));

  // At the call's time limit the commands still running are killed, the
  // tools not yet begun never start, and the call fails rather than report
  // them as missing.
  probe_limits quick;
  quick.version_ms = 30000;
  quick.auth_ms = 30000;
  quick.total_ms = 500;
  std::string slow;
  for (int i = 0; i < probe_max_workers; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    slow += line(name, "sleep 30 & echo $! >> " + dir.file("pids") + "; wait", "") + "\n";
  }
  slow += line("never", "touch " + dir.file("never"), "");
  const int64_t start = monotonic_ms();
  o = scan(args_with(slow), quick);
  EXPECT_LT(monotonic_ms() - start, 5000);
  const std::string late = "scan_tools: probe stopped at its time limit (500 ms)";
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0], result_head + "false,\"error\":\"" + late + "\"}}");
  EXPECT_EQ(o.err, "function_call_error: " + late + "\n");
  EXPECT_FALSE(exists(dir.file("never")));
  std::istringstream pids(read_file(dir.file("pids")));
  std::string pid;
  int count = 0;
  while (std::getline(pids, pid)) {
    ++count;
    EXPECT_TRUE(process_gone(pid)) << "command " << pid << " outlived its probe";
  }
  EXPECT_GT(count, 0);
}

// ---- The probe inside the bridge's loop: real sessions on real terminals
// beside it, its answer read back from the connection's encrypted frames.

namespace {

std::string call_message(const std::string& request_id, const std::string& catalogue) {
  return R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":")" + request_id +
         R"(","agentId":"a7","functionName":"scan_tools","args":)" + args_with(catalogue) + "}}";
}

bool is_result(const std::string& e) {
  return harness::is_type(e, "FUNCTION_CALL_RESULT_AGENT");
}

// The session id of the step whose run_started names `block`.
std::string session_of(harness::bridge& b, const std::string& block) {
  int at = b.wait_for([&](const std::string& e) {
    return harness::is_type(e, "run_started") && harness::member(e, "blockId") == block;
  });
  return at < 0 ? "" : harness::member(b.events()[static_cast<size_t>(at)], "sessionId");
}

// Waits until `path` holds a line; its text without the line feed, or "".
std::string wait_for_line(harness::bridge& b, const std::string& path) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text = read_file(path);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      return text;
    }
    b.pass();
    poll(nullptr, 0, 10);
  }
  return "";
}

}  // namespace

TEST(ScanToolsInTheLoop, SlowProbeLeavesOutputStreamingAndDeadlinesFiring) {
  harness::bridge b(4);
  b.send(harness::run_message(
      "ticks", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo tick$i; sleep 0.25; done"));
  const std::string ticks = session_of(b, "ticks");
  ASSERT_FALSE(ticks.empty());
  b.send(harness::run_message("late", "sleep 30", R"(,"timeoutMs":500)"));
  const int64_t late_started = monotonic_ms();
  const size_t from = b.count();
  b.send(call_message("scan-1", line("slow", "sleep 3; echo 3.0", "") + "\n" +
                                    line("fast", "echo 1.0", "echo ok") + "\n" +
                                    line("absent", "exit 127", "")));
  int64_t late_seen = 0;
  int late = b.wait_for(
      [&](const std::string& e) {
        bool hit = harness::is_type(e, "step_done") && harness::member(e, "blockId") == "late";
        if (hit && late_seen == 0) late_seen = monotonic_ms();
        return hit;
      },
      from, 20000);
  ASSERT_GE(late, 0);
  EXPECT_NE(b.events()[static_cast<size_t>(late)].find("\"timedOut\":true"), std::string::npos);
  // On time: well before the three seconds the probe takes.
  EXPECT_LT(late_seen - late_started, 2000);
  int result = b.wait_for(is_result, from, 20000);
  ASSERT_GE(result, 0);
  EXPECT_LT(late, result);
  int streamed = 0;
  for (int i = static_cast<int>(from); i < result; ++i) {
    const std::string& e = b.events()[static_cast<size_t>(i)];
    streamed += harness::is_type(e, "output") && harness::member(e, "sessionId") == ticks;
  }
  EXPECT_GE(streamed, 4) << "the ticking session's output waited for the probe";
  EXPECT_EQ(
      b.events()[static_cast<size_t>(result)],
      R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"scan-1","agentId":"a7",)"
      R"("success":true,"result":{"slow":{"installed":true,"version":"3.0"},)"
      R"("fast":{"installed":true,"version":"1.0","authenticated":true,"statusOutput":"ok"},)"
      R"("absent":{"installed":false}}}})");
  // The ticking step ran to its end with all of its output.
  int done = b.wait_for([&](const std::string& e) {
    return harness::is_type(e, "step_done") && harness::member(e, "sessionId") == ticks;
  });
  ASSERT_GE(done, 0);
  std::string expected;
  for (int i = 1; i <= 12; ++i) expected += "tick" + std::to_string(i) + "\r\n";
  EXPECT_EQ(b.output(ticks), expected);
}

TEST(ScanToolsInTheLoop, ResultWaitsForRoomInTheTransmitBuffer) {
  harness::bridge b(1);
  bridge_conn& conn = b.conn();
  // Messages queued until not even a short one fits: less room than any
  // result needs.
  const std::string head = R"({"type":"filler","pad":")";
  std::vector<std::string> fillers;
  for (size_t size = bridge_send_max; size >= 32;) {
    std::string filler = head + std::string(size - head.size() - 2, 'p') + "\"}";
    if (bridge_send(conn, filler) == 0)
      fillers.push_back(filler);
    else
      size /= 2;
  }
  ASSERT_FALSE(fillers.empty());
  const size_t full = conn.ws.tx_len;
  dispatch_message(conn, call_message("scan-2", line("fast", "echo 1.0", "")));
  // Passes with the buffer still full, long after the probe has finished:
  // the answer is kept, not dropped.
  for (int i = 0; i < 50; ++i) {
    sessions_poll(conn);
    poll(nullptr, 0, 10);
  }
  EXPECT_EQ(conn.ws.tx_len, full);
  int result = b.wait_for(is_result);
  ASSERT_EQ(result, static_cast<int>(fillers.size()));
  for (size_t i = 0; i < fillers.size(); ++i) EXPECT_EQ(b.events()[i], fillers[i]);
  EXPECT_EQ(
      b.events()[static_cast<size_t>(result)],
      R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"scan-2","agentId":"a7",)"
      R"("success":true,"result":{"fast":{"installed":true,"version":"1.0"}}}})");
  EXPECT_EQ(b.count(), fillers.size() + 1);
}

TEST(ScanToolsInTheLoop, StoppingTheBridgeEndsARunningProbe) {
  temp_dir dir;
  const std::string pid_file = dir.file("pid");
  auto b = std::make_unique<harness::bridge>(1);
  const int64_t sent = monotonic_ms();
  b->send(call_message("scan-3", line("hang", "sleep 60 & echo $! > " + pid_file + "; wait", "")));
  EXPECT_LT(monotonic_ms() - sent, 1000) << "the call waited for its probe";
  const std::string pid = wait_for_line(*b, pid_file);
  ASSERT_FALSE(pid.empty());
  for (const std::string& e : b->events()) EXPECT_FALSE(is_result(e)) << e;
  // The connection record goes, as when the bridge stops.
  const int64_t stopping = monotonic_ms();
  b.reset();
  EXPECT_LT(monotonic_ms() - stopping, 2000);
  EXPECT_TRUE(process_gone(pid)) << "the probe's command " << pid << " still runs";
}
