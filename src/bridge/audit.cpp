#include "bridge/audit.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bridge/sessions.h"
#include "functions/router.h"
#include "platform/append_log.h"
#include "util/json.h"

namespace {

// Each byte of a text may become the three of U+FFFD.
constexpr size_t clean_growth = 3;
constexpr size_t clean_room =
    clean_growth *
    (function_note_path_size > audit_command_kept ? function_note_path_size : audit_command_kept);
constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD
// Room for a number member's digits.
constexpr size_t number_size = 32;

const char* event_name(audit_event e) {
  switch (e) {
    case audit_event::run:
      return "run";
    case audit_event::step_done:
      return "step_done";
    case audit_event::input:
      return "input";
    case audit_event::write_file:
      return "write_file_b64";
    case audit_event::scan_tools:
      return "scan_tools";
    case audit_event::probe_command:
      return "probe_command";
    case audit_event::probe_done:
      return "probe_done";
    case audit_event::exit:
      return "exit";
  }
  return "unknown";
}

// Appends `,"key":` and `text` as a JSON string that is valid UTF-8 whatever
// its bytes. `text` holds at most clean_room / clean_growth bytes.
int put_text(json_out& out, const char* key, std::string_view text) {
  char clean[clean_room];
  size_t n = 0;
  for (size_t i = 0; i < text.size() && n + clean_growth <= sizeof clean;) {
    size_t len = json_utf8_length(text.substr(i));
    if (len == 0) {
      std::memcpy(clean + n, replacement, clean_growth);
      n += clean_growth;
      ++i;
    } else {
      std::memcpy(clean + n, text.data() + i, len);
      n += len;
      i += len;
    }
  }
  return json_put_field(out, key, clean, static_cast<ptrdiff_t>(n), true);
}

int put_id(json_out& out, const char* key, std::string_view id) {
  if (id.empty()) return json_put_raw_field(out, key, "null");
  return put_text(out, key, id);
}

int put_bool(json_out& out, const char* key, bool value) {
  return json_put_raw_field(out, key, value ? "true" : "false");
}

int put_number(json_out& out, const char* key, long long value) {
  char digits[number_size];
  std::snprintf(digits, sizeof digits, "%lld", value);
  return json_put_raw_field(out, key, digits);
}

// The members of a function call's line after its ids.
int put_call(json_out& out, const audit_record& r) {
  if (r.event == audit_event::write_file) {
    if (put_text(out, "path", r.path.substr(0, function_note_path_size - 1)) != 0 ||
        put_number(out, "offset", r.offset) != 0 ||
        put_number(out, "bytes", static_cast<long long>(r.bytes)) != 0 ||
        put_bool(out, "truncate", r.truncate) != 0)
      return -1;
  } else if (put_number(out, "tools", static_cast<long long>(r.tools)) != 0) {
    return -1;
  }
  if (put_bool(out, "ok", r.error.empty()) != 0) return -1;
  return r.error.empty() ? 0 : put_text(out, "error", r.error.substr(0, router_error_size - 1));
}

// "command", "commandBytes" and "commandCut" of a command as received.
int put_command(json_out& out, std::span<const uint8_t> command) {
  const std::string_view text(reinterpret_cast<const char*>(command.data()), command.size());
  const bool cut = text.size() > audit_command_kept;
  const std::string_view kept =
      cut ? text.substr(0, json_utf8_trim(text.substr(0, audit_command_kept))) : text;
  return put_text(out, "command", kept) != 0 ||
                 put_number(out, "commandBytes", static_cast<long long>(text.size())) != 0 ||
                 put_bool(out, "commandCut", cut) != 0
             ? -1
             : 0;
}

int put_request_id(json_out& out, std::string_view id) {
  if (id.empty()) return 0;
  return put_text(out, "requestId",
                  id.substr(0, json_utf8_trim(id.substr(0, audit_request_id_kept))));
}

int put_members(json_out& out, const audit_record& r) {
  switch (r.event) {
    case audit_event::run:
      return put_bool(out, "newSession", r.new_session) != 0 || put_command(out, r.command) != 0
                 ? -1
                 : 0;
    case audit_event::probe_command:
    case audit_event::probe_done: {
      if (put_request_id(out, r.request_id) != 0 ||
          put_text(out, "tool", r.tool.substr(0, audit_request_id_kept)) != 0 ||
          put_text(out, "kind", r.kind) != 0)
        return -1;
      if (r.event == audit_event::probe_command) return put_command(out, r.command);
      const int code = r.exit_known ? put_number(out, "exitCode", r.exit_code)
                                    : json_put_raw_field(out, "exitCode", "null");
      return code != 0 || put_bool(out, "timedOut", r.timed_out) != 0 ? -1 : 0;
    }
    case audit_event::step_done: {
      const int code = r.exit_known ? put_number(out, "exitCode", r.exit_code)
                                    : json_put_raw_field(out, "exitCode", "null");
      return code != 0 || put_bool(out, "timedOut", r.timed_out) != 0 ||
                     put_bool(out, "truncated", r.truncated) != 0
                 ? -1
                 : 0;
    }
    case audit_event::input:
      return put_number(out, "bytes", static_cast<long long>(r.bytes));
    case audit_event::write_file:
    case audit_event::scan_tools:
      if (put_request_id(out, r.request_id) != 0) return -1;
      return put_call(out, r);
    case audit_event::exit:
      return put_number(out, "exitCode", r.exit_code);
  }
  return -1;
}

struct audit_state {
  bool on = false;
  append_log log;
  char line[audit_line_size] = {};
};

audit_state& state() {
  static audit_state s;
  return s;
}

int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void record(audit_record& r) {
  audit_state& s = state();
  if (!s.on) return;
  r.time_ms = unix_now_ms();
  char why[append_log_why_size] = {};
  ptrdiff_t n = audit_format(s.line, r);
  if (n < 0) {
    std::fprintf(stderr, "warn: audit record: a %s line did not fit; it is left out\n",
                 event_name(r.event));
    return;
  }
  if (append_log_write(s.log, why, std::string_view(s.line, static_cast<size_t>(n))) != 0)
    std::fprintf(stderr, "warn: audit record: %s\n", why);
}

std::string_view session_id_of(const pty_session& s) {
  return std::string_view(s.session_id, strnlen(s.session_id, sizeof s.session_id));
}

std::string_view block_id_of(const pty_session& s) {
  return std::string_view(s.block_id, s.block_id_len);
}

}  // namespace

void audit_time_text(std::span<char, audit_time_size> out, int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{unix_ms}};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  // Fixed-width fields; a year outside 0-9999 is held at the nearer end.
  const int year = static_cast<int>(date.year());
  const unsigned fields[] = {static_cast<unsigned>(year < 0      ? 0
                                                   : year > 9999 ? 9999
                                                                 : year),
                             static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()),
                             static_cast<unsigned>(time.hours().count()),
                             static_cast<unsigned>(time.minutes().count()),
                             static_cast<unsigned>(time.seconds().count()),
                             static_cast<unsigned>(time.subseconds().count())};
  constexpr int widths[] = {4, 2, 2, 2, 2, 2, 3};
  constexpr char after[] = {'-', '-', 'T', ':', ':', '.', 'Z'};
  size_t pos = 0;
  for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
    unsigned value = fields[f];
    for (int i = widths[f] - 1; i >= 0; --i) {
      out[pos + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    pos += static_cast<size_t>(widths[f]);
    out[pos++] = after[f];
  }
  out[pos] = '\0';
}

ptrdiff_t audit_format(std::span<char> out, const audit_record& r) {
  json_out o{out.data(), out.size(), 0};
  char when[audit_time_size];
  audit_time_text(when, r.time_ms);
  if (json_put_raw(o, "{") != 0 || json_put_field(o, "time", when, -1, false) != 0 ||
      json_put_field(o, "event", event_name(r.event), -1, true) != 0 ||
      put_id(o, "sessionId", r.session_id) != 0 || put_id(o, "blockId", r.block_id) != 0 ||
      put_members(o, r) != 0 || json_put_raw(o, "}\n") != 0)
    return -1;
  return static_cast<ptrdiff_t>(o.position);
}

int audit_open(std::span<char> why, const char* path) {
  audit_state& s = state();
  if (append_log_open(s.log, why, path, audit_file_limit) != 0) return -1;
  s.on = true;
  scan_tools_observe(audit_probe_command);
  return 0;
}

bool audit_active() {
  return state().on;
}

void audit_close() {
  audit_state& s = state();
  append_log_close(s.log);
  s.on = false;
  scan_tools_observe(nullptr);
}

void audit_run(const pty_session& s, bool created, std::span<const uint8_t> command) {
  audit_record r;
  r.event = audit_event::run;
  r.session_id = session_id_of(s);
  r.block_id = block_id_of(s);
  r.new_session = created;
  r.command = command;
  record(r);
}

void audit_step_done(const pty_session& s, bool exit_known, int exit_code, bool timed_out) {
  audit_record r;
  r.event = audit_event::step_done;
  r.session_id = session_id_of(s);
  r.block_id = block_id_of(s);
  r.exit_known = exit_known;
  r.exit_code = exit_code;
  r.timed_out = timed_out;
  r.truncated = s.output.truncated != 0;
  record(r);
}

void audit_input(const pty_session& s, size_t bytes) {
  audit_record r;
  r.event = audit_event::input;
  r.session_id = session_id_of(s);
  r.block_id = block_id_of(s);
  r.bytes = bytes;
  record(r);
}

void audit_exit(const pty_session& s, int code) {
  audit_record r;
  r.event = audit_event::exit;
  r.session_id = session_id_of(s);
  r.exit_code = code;
  record(r);
}

void audit_function(const function_note& note, std::string_view request_id) {
  if (note.kind == function_kind::other) return;
  audit_record r;
  r.event =
      note.kind == function_kind::write_file ? audit_event::write_file : audit_event::scan_tools;
  r.request_id = request_id;
  r.path = std::string_view(note.path, strnlen(note.path, sizeof note.path));
  r.offset = note.offset;
  r.bytes = note.bytes;
  r.truncate = note.truncate;
  r.tools = note.tools;
  r.error = std::string_view(note.error, strnlen(note.error, sizeof note.error));
  record(r);
}

void audit_probe_command(const probe_command_note& note) {
  audit_record r;
  r.event = note.done ? audit_event::probe_done : audit_event::probe_command;
  r.request_id = note.request_id;
  r.tool = note.tool;
  r.kind = note.kind;
  r.command = std::span(reinterpret_cast<const uint8_t*>(note.command.data()), note.command.size());
  r.exit_known = note.exit_known;
  r.exit_code = note.exit_code;
  r.timed_out = note.timed_out;
  record(r);
}
