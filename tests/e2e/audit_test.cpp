// The record of the agent's actions end to end: the program enrolled against
// the dev backend with BRIDGE_AUDIT_LOG set; after a short session the file
// holds a line of each kind, every line parses as JSON (read back by Node),
// and neither an input's bytes nor a secret is in it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"

namespace {

using test_support::b64;
using test_support::enrolled_bridge;
using test_support::frame;
using test_support::input_message;
using test_support::member;
using test_support::number;
using test_support::read_file;

constexpr const char* typed_secret = "pw-Zq9-never-recorded";
constexpr const char* session_token = "tok-Sx81-not-for-the-record";

// Every line of the record as Node's JSON.parse read it, serialised again
// (so member() reads decoded values); a line that does not parse, or a time
// that is not of the form or not of today, fails the run.
std::vector<std::string> parsed_lines(const std::string& file) {
  test_support::run_result r = test_support::run(
      {"/usr/bin/env", "node", "-e",
       "const fs=require('fs');const t=fs.readFileSync(process.argv[1],'utf8');"
       "if(!t.endsWith('\\n'))throw new Error('no final line feed');"
       "for(const l of t.slice(0,-1).split('\\n')){const o=JSON.parse(l);"
       "if(!/^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$/.test(o.time)||"
       "Math.abs(Date.parse(o.time)-Date.now())>600000)throw new Error('time '+o.time);"
       "console.log(JSON.stringify(o));}",
       file});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first quoted string after `key` in `text`, or "".
std::string string_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t open = text.find('"', at + key.size());
  size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

class Record : public test_support::enrolled_bridge_suite<Record> {
 public:
  static void prepare(const enrolled_bridge& device, test_support::run_options& opts) {
    ASSERT_EQ(mkdir(device.home().file("record").c_str(), 0700), 0);
    opts.env["BRIDGE_AUDIT_LOG"] = device.home().file("record/audit.jsonl");
  }

 protected:
  static std::string file() { return device_->home().file("record/audit.jsonl"); }

  // Sends a function call and waits for its result.
  static void call(const std::string& id, const std::string& function, const std::string& args) {
    const int since = last_seq();
    send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":")" + id +
         R"(","functionName":")" + function + R"(","args":)" + args + "}}");
    EXPECT_TRUE(wait("FUNCTION_CALL_RESULT_AGENT", id, since, 20000).found()) << id;
  }
};

TEST_F(Record, AShortSessionLeavesALineOfEachKindAndNoSecret) {
  EXPECT_NE(bridge_->err().find("audit: recording the agent's actions in "), std::string::npos);
  EXPECT_TRUE(device_->give_session_token(session_token));
  const enrolled_bridge::step echo = run_raw("b-echo", "echo hello");
  EXPECT_EQ(echo.output, "hello\r\n");

  // Input to a program waiting for it: only its length may be recorded.
  int since = last_seq();
  send(test_support::run_message("b-read", "read -r answer; echo \"got ${#answer}\""));
  frame started = wait("run_started", "b-read", since);
  ASSERT_TRUE(started.found());
  const std::string reader = member(started.text, "sessionId");
  send(input_message(reader, std::string(typed_secret) + "\n"));
  frame read_done = wait("step_done", reader, since);
  ASSERT_TRUE(read_done.found());
  EXPECT_EQ(output(reader, since, read_done.seq), "got 21\r\n");

  const enrolled_bridge::step long_one = run_raw("b-long", ": " + std::string(6000, 'a'));
  since = last_seq();
  const enrolled_bridge::step ends = run_raw("b-exit", "exit 3");
  ASSERT_TRUE(wait("exit", ends.session_id, since).found());

  call("w-ok", "write_file_b64",
       R"({"path":")" + device_->home().file("written") + R"(","dataB64":")" + b64("data") + "\"}");
  call("w-bad", "write_file_b64",
       R"({"path":")" + device_->home().file("missing/x") + R"(","dataB64":")" + b64("data") +
           R"(","offset":-1})");
  // A probe's commands are the agent's commands too: each is in the record,
  // with its outcome.
  const std::string removal = "rm -rf \"$HOME/probe-target\"; exit 4";
  ASSERT_EQ(mkdir(device_->home().file("probe-target").c_str(), 0700), 0);
  call("probe", "scan_tools",
       R"({"entries":"one\t)" + b64("echo 1.0") + R"(\t\ntwo\t)" + b64("echo 2.0") + R"(\t)" +
           b64(removal) + R"(\n"})");

  const std::string text = read_file(file());
  EXPECT_EQ(text.find(typed_secret), std::string::npos);
  EXPECT_EQ(text.find(session_token), std::string::npos);
  const std::string secret =
      string_after(read_file(device_->credentials_path()), "\"deviceSecret\"");
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(text.find(secret), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The line of each thing done, found by its event and its ids.
  std::set<std::string> events;
  std::map<std::string, std::string> line_of;
  for (const std::string& line : parsed_lines(file())) {
    const std::string event = member(line, "event");
    events.insert(event);
    std::string key = event + " " + member(line, "sessionId") + " " + member(line, "blockId") +
                      " " + member(line, "requestId");
    if (event.rfind("probe_", 0) == 0)
      key += " " + member(line, "tool") + " " + member(line, "kind");
    line_of[key] = line;
  }
  EXPECT_EQ(events, (std::set<std::string>{"run", "step_done", "input", "exit", "write_file_b64",
                                           "scan_tools", "probe_command", "probe_done"}));
  auto line = [&](const std::string& event, const std::string& session, const std::string& block,
                  const std::string& request = "") {
    auto it = line_of.find(event + " " + session + " " + block + " " + request);
    EXPECT_NE(it, line_of.end()) << event << " " << session << " " << block << " " << request
                                 << "\n"
                                 << text;
    return it == line_of.end() ? std::string() : it->second;
  };
  const std::string run = line("run", echo.session_id, "b-echo");
  EXPECT_EQ(member(run, "command"), "echo hello");
  EXPECT_NE(run.find(R"("newSession":true,)"), std::string::npos) << run;
  EXPECT_NE(run.find(R"("commandBytes":10,"commandCut":false)"), std::string::npos) << run;
  EXPECT_NE(line("step_done", echo.session_id, "b-echo")
                .find(R"("exitCode":0,"timedOut":false,"truncated":false)"),
            std::string::npos);
  const std::string input = line("input", reader, "b-read");
  EXPECT_EQ(number(input, "bytes"), "22");
  const std::string cut = line("run", long_one.session_id, "b-long");
  EXPECT_EQ(member(cut, "command"), ": " + std::string(4094, 'a'));
  EXPECT_NE(cut.find(R"("commandBytes":6002,"commandCut":true)"), std::string::npos) << cut;
  EXPECT_EQ(number(line("step_done", ends.session_id, "b-exit"), "exitCode"), "3");
  EXPECT_EQ(number(line("exit", ends.session_id, ""), "exitCode"), "3");
  const std::string written = line("write_file_b64", "", "", "w-ok");
  EXPECT_EQ(member(written, "path"), device_->home().file("written"));
  EXPECT_NE(written.find(R"("offset":0,"bytes":4,"truncate":true,"ok":true)"), std::string::npos)
      << written;
  const std::string refused = line("write_file_b64", "", "", "w-bad");
  EXPECT_NE(refused.find(R"("offset":-1,"bytes":4,"truncate":false,"ok":false)"), std::string::npos)
      << refused;
  EXPECT_EQ(member(refused, "error"), "write_file_b64: open failed");
  EXPECT_NE(line("scan_tools", "", "", "probe").find(R"("tools":2,"ok":true)"), std::string::npos);
  struct probe_line {
    const char* tool;
    const char* kind;
    std::string command;
    const char* outcome;
  };
  const probe_line probes[] = {
      {"one", "version", "echo 1.0", R"("exitCode":0,"timedOut":false)"},
      {"two", "version", "echo 2.0", R"("exitCode":0,"timedOut":false)"},
      {"two", "auth", removal, R"("exitCode":4,"timedOut":false)"},
  };
  for (const probe_line& p : probes) {
    SCOPED_TRACE(std::string(p.tool) + " " + p.kind);
    const std::string request = std::string("probe ") + p.tool + " " + p.kind;
    const std::string command = line("probe_command", "", "", request);
    EXPECT_EQ(member(command, "command"), p.command);
    EXPECT_NE(command.find(R"(,"commandBytes":)" + std::to_string(p.command.size()) +
                           R"(,"commandCut":false)"),
              std::string::npos)
        << command;
    EXPECT_NE(line("probe_done", "", "", request).find(p.outcome), std::string::npos);
  }
  // The command is recorded before it runs: its line comes before the call's.
  EXPECT_LT(text.find("\"event\":\"probe_command\""), text.find("\"event\":\"scan_tools\""));
}

// A record file another user made first, readable and writable by all in a
// shared sticky directory: that user could read every recorded command and
// rewrite them. The bridge does not start with it.
TEST(RecordFile, AnotherUsersFileIsRefusedAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user's";
  test_support::temp_dir home;
  const std::string shared = home.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string record = shared + "/audit.jsonl";
  test_support::write_file(record, "");
  ASSERT_EQ(chmod(record.c_str(), 0666), 0);
  ASSERT_EQ(chown(record.c_str(), 54321, 54321), 0);
  test_support::run_options opts;
  opts.env["HOME"] = home.path();
  opts.env["XDG_CONFIG_HOME"] = home.file(".config");
  opts.env["TMPDIR"] = home.path();
  opts.env["BRIDGE_AUDIT_LOG"] = record;
  opts.unset = {"BRIDGE_CONFINE", "NOISE_BACKEND_HOST"};
  opts.timeout_ms = 20000;
  test_support::run_result r = test_support::run({test_support::program_path()}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: BRIDGE_AUDIT_LOG: cannot open " + record +
                       " (another user's file, or one that cannot be made owner-only)\n");
  EXPECT_EQ(read_file(record), "");
  ASSERT_EQ(chown(record.c_str(), 0, 0), 0);
}

// A record that cannot be written costs a warning, not the session.
TEST_F(Record, AFailingWriteWarnsAndTheBridgeCarriesOn) {
  const std::string dir = device_->home().file("record");
  const std::string away = device_->home().file("record-away");
  ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
  const size_t from = bridge_->err().size();
  const enrolled_bridge::step s = run_raw("b-warn", "echo still here");
  ASSERT_EQ(rename(away.c_str(), dir.c_str()), 0);
  EXPECT_EQ(s.output, "still here\r\n");
  EXPECT_TRUE(bridge_->wait_for_err("warn: audit record: cannot start a new ", 5000, from))
      << bridge_->err().substr(from);
  // The bridge goes on serving, and records again once the file can be had.
  const enrolled_bridge::step after = run_raw("b-after", "echo again");
  EXPECT_EQ(after.output, "again\r\n");
  EXPECT_NE(read_file(file()).find(after.session_id), std::string::npos);
}

}  // namespace
