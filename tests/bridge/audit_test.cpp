// The record's lines: the time, each event's members in their order, a long
// command cut on a character boundary with its full length, and text that is
// valid UTF-8 JSON whatever bytes the agent sent.
#include "bridge/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8_check.h"

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string format(const audit_record& r) {
  std::vector<char> buf(audit_line_size);
  ptrdiff_t n = audit_format(buf, r);
  EXPECT_GT(n, 0);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// Instants whose calendar dates are known (leap days, a century, the last
// moment of year 9999), to the millisecond.
TEST(AuditTime, IsUtcToTheMillisecond) {
  struct time_case {
    int64_t ms;
    const char* text;
  };
  const time_case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1234567890123, "2009-02-13T23:31:30.123Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {4102444800007, "2100-01-01T00:00:00.007Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const time_case& c : cases) {
    char out[audit_time_size];
    audit_time_text(out, c.ms);
    EXPECT_STREQ(out, c.text) << c.ms;
  }
}

TEST(AuditFormat, EachEventHasItsMembersInOrder) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string command = "ls -la";
  struct line_case {
    const char* name;
    audit_record record;
    std::string line;
  };
  audit_record run;
  run.event = audit_event::run;
  run.session_id = id;
  run.block_id = "b1";
  run.new_session = true;
  run.command = bytes_of(command);
  audit_record done;
  done.event = audit_event::step_done;
  done.session_id = id;
  done.block_id = "b1";
  done.timed_out = true;
  done.truncated = true;
  audit_record done_known = done;
  done_known.exit_known = true;
  done_known.exit_code = -9;
  done_known.timed_out = false;
  audit_record input;
  input.event = audit_event::input;
  input.session_id = id;
  input.bytes = 7;
  audit_record write;
  write.event = audit_event::write_file;
  write.request_id = "r1";
  write.path = "/w/a.txt";
  write.offset = -1;
  write.bytes = 12;
  audit_record refused = write;
  refused.offset = 0;
  refused.truncate = true;
  refused.error = "write_file_b64: refused";
  audit_record probe;
  probe.event = audit_event::scan_tools;
  probe.request_id = "r2";
  probe.tools = 3;
  const std::string probed = "rm -rf ~/project";
  audit_record probe_command;
  probe_command.event = audit_event::probe_command;
  probe_command.request_id = "r3";
  probe_command.tool = "git";
  probe_command.kind = "version";
  probe_command.command = bytes_of(probed);
  audit_record probe_done;
  probe_done.event = audit_event::probe_done;
  probe_done.request_id = "r3";
  probe_done.tool = "git";
  probe_done.kind = "auth";
  probe_done.exit_known = true;
  probe_done.exit_code = 1;
  audit_record probe_late = probe_done;
  probe_late.exit_known = false;
  probe_late.timed_out = true;
  audit_record ended;
  ended.event = audit_event::exit;
  ended.session_id = id;
  ended.exit_code = 3;
  const std::string head = R"({"time":"1970-01-01T00:00:00.000Z","event":)";
  const line_case cases[] = {
      {"run", run,
       head + R"("run","sessionId":")" + id +
           R"(","blockId":"b1","newSession":true,"command":"ls -la","commandBytes":6,"commandCut":false})"},
      {"step_done timed out", done,
       head + R"("step_done","sessionId":")" + id +
           R"(","blockId":"b1","exitCode":null,"timedOut":true,"truncated":true})"},
      {"step_done with a code", done_known,
       head + R"("step_done","sessionId":")" + id +
           R"(","blockId":"b1","exitCode":-9,"timedOut":false,"truncated":true})"},
      {"input", input, head + R"("input","sessionId":")" + id + R"(","blockId":null,"bytes":7})"},
      {"write", write,
       head +
           R"("write_file_b64","sessionId":null,"blockId":null,"requestId":"r1","path":"/w/a.txt","offset":-1,"bytes":12,"truncate":false,"ok":true})"},
      {"write refused", refused,
       head +
           R"("write_file_b64","sessionId":null,"blockId":null,"requestId":"r1","path":"/w/a.txt","offset":0,"bytes":12,"truncate":true,"ok":false,"error":"write_file_b64: refused"})"},
      {"probe", probe,
       head +
           R"("scan_tools","sessionId":null,"blockId":null,"requestId":"r2","tools":3,"ok":true})"},
      {"probe command", probe_command,
       head +
           R"("probe_command","sessionId":null,"blockId":null,"requestId":"r3","tool":"git","kind":"version","command":"rm -rf ~/project","commandBytes":16,"commandCut":false})"},
      {"probe command done", probe_done,
       head +
           R"("probe_done","sessionId":null,"blockId":null,"requestId":"r3","tool":"git","kind":"auth","exitCode":1,"timedOut":false})"},
      {"probe command past its time", probe_late,
       head +
           R"("probe_done","sessionId":null,"blockId":null,"requestId":"r3","tool":"git","kind":"auth","exitCode":null,"timedOut":true})"},
      {"exit", ended, head + R"("exit","sessionId":")" + id + R"(","blockId":null,"exitCode":3})"},
  };
  for (const line_case& c : cases) EXPECT_EQ(format(c.record), c.line + "\n") << c.name;
}

// A command longer than what a line keeps is cut before the character that
// straddles the limit; its full length is still told.
TEST(AuditFormat, ALongCommandIsCutOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct cut_case {
    const char* name;
    std::string command;
    size_t kept;
  };
  const cut_case cases[] = {
      {"exactly the limit", std::string(audit_command_kept, 'a'), audit_command_kept},
      {"ascii past it", std::string(audit_command_kept + 1, 'a'), audit_command_kept},
      {"a character across it", std::string(audit_command_kept - 1, 'a') + euro + "tail",
       audit_command_kept - 1},
      {"a character ending on it", std::string(audit_command_kept - 3, 'a') + euro + "tail",
       audit_command_kept},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    audit_record r;
    r.event = audit_event::run;
    r.command = bytes_of(c.command);
    const std::string line = format(r);
    const std::string start = R"("command":")";
    const size_t at = line.find(start) + start.size();
    EXPECT_EQ(line.substr(at, line.find('"', at) - at), c.command.substr(0, c.kept));
    const bool cut = c.command.size() > audit_command_kept;
    EXPECT_NE(line.find(R"("commandBytes":)" + std::to_string(c.command.size()) +
                        R"(,"commandCut":)" + (cut ? "true" : "false")),
              std::string::npos)
        << line;
  }
}

// Whatever the bytes, the line is UTF-8: bytes outside it become U+FFFD,
// control bytes are escaped, good characters stay.
TEST(AuditFormat, AnyBytesMakeAValidUtf8Line) {
  struct text_case {
    const char* name;
    std::string command;
    std::string shown;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const text_case cases[] = {
      {"a stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"an overlong slash", "\xC0\xAF", fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a sequence cut short",
       "\xE2\x82"
       "x",
       fffd + fffd + "x"},
      {"controls and quotes", "\x1b[0m\t\"\\", "\\u001b[0m\\t\\\"\\\\"},
      {"good characters", "caf\xC3\xA9 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xF0\x9F\x99\x82"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    audit_record r;
    r.event = audit_event::run;
    r.command = bytes_of(c.command);
    const std::string line = format(r);
    EXPECT_TRUE(test_support::utf8_valid(line));
    EXPECT_NE(line.find(R"("command":")" + c.shown + "\""), std::string::npos) << line;
  }
}

TEST(AuditFormat, ALineThatDoesNotFitIsNotWritten) {
  audit_record r;
  r.event = audit_event::exit;
  r.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const size_t full = format(r).size();
  std::vector<char> small(full);  // one byte short of the line and a spare byte
  EXPECT_EQ(audit_format(small, r), -1);
}

}  // namespace
