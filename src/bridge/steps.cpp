#include "bridge/steps.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "bridge/audit.h"
#include "bridge/conn.h"
#include "bridge/events.h"
#include "bridge/sessions.h"
#include "crypto/blake2b.h"
#include "crypto/random.h"
#include "platform/clock.h"
#include "platform/command_file.h"
#include "util/hex.h"
#include "util/json.h"

namespace {

constexpr std::string_view marker_prefix = "__BRIDGE_STEP_";
constexpr std::string_view marker_suffix = "__";
constexpr size_t marker_random_bytes = 16;

// The longest deadline a step may ask for: 365 days.
constexpr int64_t longest_timeout_ms = 31536000000LL;
// A terminal read of one pass.
constexpr size_t read_size = bridge_pty_read_size;
// What the wrapper adds around the command, the marker (twice) and the two
// quoted values: the export words, an agentSettingsId, the marker variable,
// the eval or the staged file's reading and the printf.
constexpr size_t wrapper_fixed_room = 657;
// Each quoted value gains its two quotes and three bytes per quote inside.
constexpr size_t quote_room = 2;
constexpr size_t quote_growth = 3;
// What the staged file adds around the quoted command: "eval '", "\n'\n".
constexpr size_t script_room = 9;
// The terminal's control characters (platform/pty.h): interrupt, quit, end of
// input, erase, kill the line. Typed, they would act instead of arriving.
constexpr uint8_t terminal_controls[] = {0x03, 0x1c, 0x04, 0x7f, 0x15};
// A staged file is named from this many bytes of a hash of its step's marker:
// as secret as the marker, and never the marker itself.
constexpr size_t staged_name_bytes = 16;

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// A sink writing to the session's output events.
struct session_target {
  bridge_conn* conn;
  pty_session* session;
};
void send_to_session(void* context, std::span<const uint8_t> chunk) {
  auto* t = static_cast<session_target*>(context);
  send_output(t->conn->events, *t->session, chunk);
}

// The end of a step's output (its cut notice, its tail) as events of their own.
void send_alone_to_session(void* context, std::span<const uint8_t> chunk) {
  auto* t = static_cast<session_target*>(context);
  send_output_event(t->conn->events, *t->session, chunk);
}

// A text writer over the wrapper buffer; every put fails once it is full.
struct text_writer {
  std::span<char> out;
  size_t pos = 0;
  bool ok = true;
  void put(std::string_view s) {
    if (!ok || s.size() > out.size() - pos) {
      ok = false;
      return;
    }
    memcpy(out.data() + pos, s.data(), s.size());
    pos += s.size();
  }
  // One single-quoted shell word: a quote inside becomes '\''.
  void put_quoted(std::string_view s) {
    put("'");
    for (size_t start = 0; ok;) {
      size_t q = s.find('\'', start);
      put(s.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start));
      if (q == std::string_view::npos) break;
      put("'\\''");
      start = q + 1;
    }
    put("'");
  }
};

size_t quoted_room(std::string_view s) {
  return quote_room + quote_growth * static_cast<size_t>(std::count(s.begin(), s.end(), '\''));
}

// The command as the shell gets it through eval: one single-quoted word of
// the command and a line feed (so a heredoc's last line ends), with every
// carriage return made the line feed the terminal reads it as.
void put_command_word(text_writer& w, std::string_view command) {
  w.put("'");
  size_t start = 0;
  for (size_t i = 0; i < command.size() && w.ok; ++i) {
    const char c = command[i];
    if (c != '\'' && c != '\r') continue;
    w.put(command.substr(start, i - start));
    w.put(c == '\r' ? "\n" : "'\\''");
    start = i + 1;
  }
  w.put(command.substr(start));
  w.put("\n'");
}

// The bytes of a marker when the system generator fails: a hash of the clock,
// the session's own address and a counter, so markers still differ.
void fallback_marker_bytes(std::span<uint8_t, marker_random_bytes> out, const void* where) {
  static uint64_t counter = 0;
  struct {
    int64_t now;
    const void* where;
    uint64_t counter;
  } seed{monotonic_ms(), where, ++counter};
  uint8_t digest[blake2b_hash_len];
  blake2b(digest, std::span(reinterpret_cast<const uint8_t*>(&seed), sizeof seed));
  memcpy(out.data(), digest, out.size());
}

// The name of the file a step's command is staged in (hex, zero-terminated).
void staged_name(char (&out)[2 * staged_name_bytes + 1], std::string_view marker) {
  uint8_t digest[blake2b_hash_len];
  blake2b(digest, std::span(reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
  if (hex_encode(out, std::span<const uint8_t>(digest, staged_name_bytes)) == 0) out[0] = '\0';
}

// Removes the staged command of the session's step, if it has one.
void remove_staged(const pty_session& s) {
  if (s.marker_len == 0 || !command_file_supported()) return;
  char name[2 * staged_name_bytes + 1];
  staged_name(name, std::string_view(s.marker, s.marker_len));
  command_file_remove(command_file_base(), name);
}

// The export words that start a wrapper when there is a session token.
void put_exports(text_writer& w, std::string_view token, std::string_view api_url,
                 std::string_view agent_settings_id) {
  if (token.empty()) return;
  w.put("export QUILLMOTE_API_TOKEN=");
  w.put_quoted(token);
  w.put(" QUILLMOTE_API_URL=");
  w.put_quoted(api_url);
  if (!agent_settings_id.empty()) {
    w.put(" QUILLMOTE_AGENT_SETTINGS_ID=");
    w.put(agent_settings_id);
  }
  w.put("; ");
}

// "__QE='<marker>'; unset __QZ; ": the marker the shell's prompt prints once
// should the shell abandon the step's command line before its end
// (platform/pty.h).
void put_marker_variable(text_writer& w, std::string_view marker) {
  w.put(pty_prompt_marker_variable);
  w.put("=");
  w.put_quoted(marker);
  w.put("; unset ");
  w.put(pty_prompt_shown_variable);
  w.put("; ");
}

// "__QE=; printf '\n<marker>:%d\n' "$__RC"\n": the prompt has nothing more to
// print, and the marker line with the command's status.
void put_marker_line(text_writer& w, std::string_view marker) {
  w.put(pty_prompt_marker_variable);
  w.put("=; printf '\\n");
  w.put(marker);
  w.put(":%d\\n' \"$__RC\"\n");
}

// The command up to its first zero byte, as the shell would read it anyway.
std::string_view command_text(std::span<const uint8_t> command) {
  const void* zero = memchr(command.data(), 0, command.size());
  size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - command.data())
                  : command.size();
  return std::string_view(reinterpret_cast<const char*>(command.data()), n);
}

// A console host (a Windows pseudo console) paints a line printed in one write
// as a frame of its own: it hides the cursor after the line break and shows it
// again after the line, so the marker line reaches the bridge as "\r\n",
// cursor_hide, the marker line, cursor_show. Both codes are the host's, not
// the command's, and go with the marker line.
constexpr std::string_view cursor_hide = "\x1b[?25l";
constexpr std::string_view cursor_show = "\x1b[?25h";

bool has_at(std::span<const uint8_t> p, size_t at, std::string_view text) {
  return at <= p.size() && p.size() - at >= text.size() &&
         memcmp(p.data() + at, text.data(), text.size()) == 0;
}

// Length of the line break right before offset `i`: "\r\n", "\n" or none.
size_t line_break_before(std::span<const uint8_t> p, size_t i) {
  if (i >= 2 && p[i - 2] == '\r' && p[i - 1] == '\n') return 2;
  if (i >= 1 && p[i - 1] == '\n') return 1;
  return 0;
}

// Length of what belongs to the marker line right before offset `i`: the
// console host's cursor_hide, if there (then `hidden` is set), and the line
// break before that.
size_t break_before(std::span<const uint8_t> p, size_t i, bool& hidden) {
  hidden = i >= cursor_hide.size() && has_at(p, i - cursor_hide.size(), cursor_hide);
  const size_t code = hidden ? cursor_hide.size() : 0;
  return code + line_break_before(p, i - code);
}

// How many bytes at the end of `p` could still grow into the marker line: a
// line break ("\r\n", "\n", or a "\r" whose "\n" may follow), the console
// host's cursor_hide and the marker's first bytes, or the later of them alone.
// Everything before them can never be part of a marker line, so it is passed
// on without waiting.
size_t marker_line_start(std::span<const uint8_t> p, std::string_view marker) {
  const size_t len = p.size();
  const size_t window = std::min(len, marker.size() + 1 + cursor_hide.size());
  // The bytes from `from` on are a proper start of the marker (a whole one
  // would have been found).
  auto starts_marker = [&](size_t from) {
    size_t n = len - from;
    return n < marker.size() && memcmp(p.data() + from, marker.data(), n) == 0;
  };
  // ... or of cursor_hide and the marker.
  auto starts_rest = [&](size_t from) {
    const size_t n = len - from;
    if (marker.empty()) return false;
    if (n < cursor_hide.size() && memcmp(p.data() + from, cursor_hide.data(), n) == 0) return true;
    if (has_at(p, from, cursor_hide)) return starts_marker(from + cursor_hide.size());
    return starts_marker(from);
  };
  // A held tail starts with a line break, the escape of cursor_hide or the
  // marker's first byte; any other byte is passed over without a comparison.
  const int first = marker.empty() ? -1 : static_cast<uint8_t>(marker[0]);
  const int escape = static_cast<uint8_t>(cursor_hide[0]);
  for (size_t at = len - window; at < len; ++at) {
    if (p[at] != '\r' && p[at] != '\n' && p[at] != first && p[at] != escape) continue;
    bool held;
    if (p[at] == '\r') {
      held = at + 1 == len || (p[at + 1] == '\n' && starts_rest(at + 2));
    } else if (p[at] == '\n') {
      held = starts_rest(at + 1);
    } else {
      held = starts_rest(at);
    }
    if (held) return len - at;
  }
  return 0;
}

// Moves pending bytes from `from` on to the start.
void keep_pending(pty_session& s, size_t from) {
  size_t rest = s.pending_len - from;
  if (rest > 0 && from > 0) memmove(s.pending, s.pending + from, rest);
  s.pending_len = rest;
}

// Returns the session to idle, keeping its shell. The step's staged command
// goes: a shell still running it holds it open.
void step_to_idle(pty_session& s) {
  remove_staged(s);
  s.state = session_state::idle;
  s.pending_len = 0;
  s.block_id[0] = '\0';
  s.block_id_len = 0;
  s.marker_len = 0;
  s.wait_hits = 0;
  s.deadline_ms = 0;
  s.late_marker = 0;
  s.last_activity_ms = monotonic_ms();
}

// Adds what the terminal gave to the held-back bytes, as far as they have room.
void append_pending(pty_session& s, std::span<const uint8_t> bytes) {
  size_t n = std::min(bytes.size(), sizeof s.pending - static_cast<size_t>(s.pending_len));
  memcpy(s.pending + s.pending_len, bytes.data(), n);
  s.pending_len += n;
}

// Scans the held-back bytes for the session's marker line. An incomplete
// line that fills them can never complete (no exit status is that long): it
// is text, or the step would stall for good.
marker_scan scan_pending(const pty_session& s) {
  marker_scan scan = step_scan_marker(std::span<const uint8_t>(s.pending, s.pending_len),
                                      std::string_view(s.marker, s.marker_len));
  if (scan.found == marker_found::incomplete && scan.keep_from == 0 &&
      s.pending_len == sizeof s.pending) {
    scan.found = marker_found::not_a_marker;
    scan.emit_len = scan.at + 1;
    scan.keep_from = scan.at + 1;
  }
  return scan;
}

// Idle output of a session whose timed-out command runs on: passed on as it
// is up to the command's marker line, which is consumed; from there on the
// session is idle as any other.
void take_late_output(bridge_conn& conn, pty_session& s, std::span<const uint8_t> bytes) {
  append_pending(s, bytes);
  for (;;) {
    const marker_scan scan = scan_pending(s);
    if (scan.emit_len > 0)
      send_output(conn.events, s, std::span<const uint8_t>(s.pending, scan.emit_len));
    keep_pending(s, scan.keep_from);
    if (scan.found == marker_found::complete) {
      s.late_marker = 0;
      s.marker_len = 0;
      if (s.pending_len > 0)
        send_output(conn.events, s, std::span<const uint8_t>(s.pending, s.pending_len));
      s.pending_len = 0;
      return;
    }
    if (scan.found != marker_found::not_a_marker) return;
  }
}

// Closes a one-shot session once its step has ended.
void close_if_one_shot(session_table& table, pty_session& s) {
  if (!s.one_shot) return;
  fprintf(stderr, "PTY auto-close %s (one-shot done)\n", s.session_id);
  pty_kill(s.pty);
  session_free(table, s);
}

// Ends the step whose marker line completed. What followed the marker line
// in the same read (pending holds it) is the idle session's output, such as a
// background job's, passed on after step_done.
void complete_step(bridge_conn& conn, pty_session& s, int32_t exit_code) {
  finish_output(conn, s);
  send_step_done(conn.events, s, true, exit_code, false);
  // The step_done leaves now, not at the end of the pass: the backend may be
  // waiting for it to send the next run, and removing the staged file and
  // closing a one-shot session take longer than the rest of the step's end.
  sink_push(conn.events);
  uint8_t after[session_pending_size];
  const size_t after_len = static_cast<size_t>(s.pending_len);
  memcpy(after, s.pending, after_len);
  step_to_idle(s);
  if (after_len > 0) send_output(conn.events, s, std::span<const uint8_t>(after, after_len));
  close_if_one_shot(*conn.sessions, s);
}

}  // namespace

size_t make_step_marker(std::span<char, step_marker_size> out) {
  uint8_t bytes[marker_random_bytes] = {};
  if (random_bytes(bytes) != 0) fallback_marker_bytes(bytes, out.data());
  char hex[2 * marker_random_bytes + 1];
  if (hex_encode(hex, bytes) != 2 * marker_random_bytes) return 0;
  int n = snprintf(out.data(), out.size(), "%.*s%s%.*s", static_cast<int>(marker_prefix.size()),
                   marker_prefix.data(), hex, static_cast<int>(marker_suffix.size()),
                   marker_suffix.data());
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

marker_scan step_scan_marker(std::span<const uint8_t> pending, std::string_view marker) {
  marker_scan r;
  const size_t len = pending.size();
  const size_t m = marker.size();
  std::string_view text(reinterpret_cast<const char*>(pending.data()), len);
  size_t i = m == 0 ? std::string_view::npos : text.find(marker);
  if (i == std::string_view::npos) {
    // Hold back only what could still be the start of the marker line, so
    // that output shows as soon as it is printed.
    r.emit_len = len - marker_line_start(pending, marker);
    r.keep_from = r.emit_len;
    return r;
  }
  r.at = i;
  bool hidden = false;
  const size_t brk = break_before(pending, i, hidden);
  size_t k = i + m;
  // What the bytes after the marker say: complete, incomplete or not a marker line.
  auto parse = [&]() -> marker_found {
    if (k == len) return marker_found::incomplete;
    if (pending[k] != ':') return marker_found::not_a_marker;
    ++k;
    bool negative = false;
    if (k == len) return marker_found::incomplete;
    if (pending[k] == '-') {
      negative = true;
      ++k;
      if (k == len) return marker_found::incomplete;
    }
    if (!is_digit(pending[k])) return marker_found::not_a_marker;
    uint32_t value = 0;  // wraps like the 32-bit arithmetic it stands for
    while (k < len && is_digit(pending[k])) {
      value = value * 10u + static_cast<uint32_t>(pending[k] - '0');
      ++k;
    }
    if (k == len) return marker_found::incomplete;
    if (pending[k] == '\r') {
      if (k + 1 == len) return marker_found::incomplete;
      if (pending[k + 1] != '\n') return marker_found::not_a_marker;
      ++k;
    } else if (pending[k] != '\n') {
      return marker_found::not_a_marker;
    }
    ++k;  // past the line feed: what follows is no longer the step's
    // The console host shows the cursor it hid for the marker line.
    if (hidden) {
      const size_t rest = len - k;
      if (rest > 0 && rest < cursor_show.size() &&
          memcmp(pending.data() + k, cursor_show.data(), rest) == 0)
        return marker_found::incomplete;
      if (has_at(pending, k, cursor_show)) k += cursor_show.size();
    }
    r.exit_code = static_cast<int32_t>(negative ? 0u - value : value);
    return marker_found::complete;
  };
  r.found = parse();
  switch (r.found) {
    case marker_found::incomplete:
      // The line break stays with the marker, so whatever the rest turns out
      // to be, it is passed on or dropped exactly as if it had come in one read.
      r.emit_len = i - brk;
      r.keep_from = i - brk;
      break;
    case marker_found::not_a_marker:
      r.emit_len = i + 1;
      r.keep_from = i + 1;
      break;
    case marker_found::complete:
      r.emit_len = i - brk;
      r.keep_from = k;
      break;
    case marker_found::none:
      break;
  }
  return r;
}

int step_feed(pty_session& s, std::span<const uint8_t> bytes, const output_sink& sink,
              int32_t& exit_code) {
  append_pending(s, bytes);
  for (;;) {
    const marker_scan scan = scan_pending(s);
    if (scan.emit_len > 0)
      step_emit(s.output, std::span<const uint8_t>(s.pending, scan.emit_len), sink);
    if (scan.found == marker_found::complete) {
      exit_code = scan.exit_code;
      // Only what came after the marker line stays, for the caller to pass
      // on once the step has ended.
      keep_pending(s, scan.keep_from);
      return 1;
    }
    keep_pending(s, scan.keep_from);
    // Text that merely contains the marker: what follows it may already hold
    // the real marker line, and no further output may come to trigger a scan.
    if (scan.found != marker_found::not_a_marker) return 0;
  }
}

size_t step_wrapper_capacity(std::string_view token, std::string_view api_url, size_t marker_len,
                             std::span<const uint8_t> command) {
  return 2 * marker_len + wrapper_fixed_room + quoted_room(token) + quoted_room(api_url) +
         command.size() + quoted_room(command_text(command));
}

ptrdiff_t step_wrapper(std::span<char> out, std::string_view token, std::string_view api_url,
                       std::string_view agent_settings_id, std::string_view marker,
                       std::span<const uint8_t> command) {
  text_writer w{out};
  put_exports(w, token, api_url, agent_settings_id);
  put_marker_variable(w, marker);
  w.put("command eval ");
  put_command_word(w, command_text(command));
  w.put("; __RC=$?; ");
  put_marker_line(w, marker);
  return w.ok ? static_cast<ptrdiff_t>(w.pos) : -1;
}

size_t step_wrapper_staged_capacity(std::string_view token, std::string_view api_url,
                                    size_t marker_len, std::string_view path) {
  return 2 * marker_len + wrapper_fixed_room + quoted_room(token) + quoted_room(api_url) +
         path.size() + quoted_room(path);
}

ptrdiff_t step_wrapper_staged(std::span<char> out, std::string_view token, std::string_view api_url,
                              std::string_view agent_settings_id, std::string_view marker,
                              std::string_view path) {
  text_writer w{out};
  put_exports(w, token, api_url, agent_settings_id);
  put_marker_variable(w, marker);
  w.put("__RC=0; command . ");
  w.put_quoted(path);
  w.put(" || __RC=$?; ");
  put_marker_line(w, marker);
  return w.ok ? static_cast<ptrdiff_t>(w.pos) : -1;
}

size_t step_script_capacity(std::span<const uint8_t> command) {
  return script_room + command.size() + quoted_room(command_text(command));
}

ptrdiff_t step_script(std::span<char> out, std::span<const uint8_t> command) {
  text_writer w{out};
  w.put("eval ");
  put_command_word(w, command_text(command));
  w.put("\n");
  return w.ok ? static_cast<ptrdiff_t>(w.pos) : -1;
}

bool step_has_terminal_controls(std::string_view text) {
  for (char c : text)
    for (uint8_t control : terminal_controls)
      if (static_cast<uint8_t>(c) == control) return true;
  return false;
}

bool step_fits_terminal_lines(std::string_view text) {
  size_t line = 0;
  for (char c : text) {
    // The terminal reads a carriage return as a line feed.
    if (c == '\n' || c == '\r') {
      line = 0;
    } else if (++line > step_terminal_line_max) {
      return false;
    }
  }
  return true;
}

namespace {

enum class staging { staged, typed, out_of_memory };

// Stages the step's command in its private file where the platform's shells
// read staged commands; `typed` when the command is to be typed into the
// terminal instead (staging failed, which is said on the console).
staging stage_command(std::span<char, command_file_path_size> path, std::string_view marker,
                      std::span<const uint8_t> command) {
  // Without a marker there is no secret to name the file after.
  if (!command_file_supported() || marker.empty()) return staging::typed;
  const char* base = command_file_base();
  if (base[0] == '\0') {
    fprintf(stderr, "RUN no private temporary directory for staged commands; typing it\n");
    return staging::typed;
  }
  size_t cap = step_script_capacity(command);
  std::unique_ptr<char[]> script(new (std::nothrow) char[cap]);
  if (!script) return staging::out_of_memory;
  ptrdiff_t n = step_script(std::span(script.get(), cap), command);
  if (n < 0) return staging::typed;
  char name[2 * staged_name_bytes + 1];
  staged_name(name, marker);
  if (command_file_stage(
          path, base, name,
          std::span(reinterpret_cast<const uint8_t*>(script.get()), static_cast<size_t>(n))) != 0) {
    fprintf(stderr, "RUN cannot stage the command in %s (%s); typing it\n", base, strerror(errno));
    return staging::typed;
  }
  return staging::staged;
}

struct wrapper_parts {
  std::string_view token;
  std::string_view url;
  std::string_view agent_settings_id;
  std::string_view marker;
};

// The typed form of a step into `out`, for where commands are not staged or
// staging failed (`after_failed_stage`): then it is refused as too large when
// the terminal would cut one of its lines or take one of its bytes as a
// control character, rather than run something other than the command.
step_start build_typed(std::unique_ptr<char[]>& out, size_t& out_len, const wrapper_parts& p,
                       std::span<const uint8_t> command, bool after_failed_stage) {
  const size_t cap = step_wrapper_capacity(p.token, p.url, p.marker.size(), command);
  out.reset(new (std::nothrow) char[cap]);
  if (!out) return step_start::out_of_memory;
  ptrdiff_t n = step_wrapper(std::span(out.get(), cap), p.token, p.url, p.agent_settings_id,
                             p.marker, command);
  if (n < 0) return step_start::wrapper_too_large;
  const std::string_view typed(out.get(), static_cast<size_t>(n));
  if (after_failed_stage) {
    if (!step_fits_terminal_lines(typed)) return step_start::wrapper_too_large;
    if (step_has_terminal_controls(typed)) {
      fprintf(stderr, "RUN a command holding terminal control characters is never typed\n");
      return step_start::wrapper_too_large;
    }
  }
  out_len = typed.size();
  return step_start::started;
}

// The text to type for a step into `out`. Where shells read staged commands
// every command is staged and the typed line only has the shell read it:
// through `command .`, an error the shell would abandon a typed line for
// (a syntax error, a failed special builtin, an unset ${X?}) ends only the
// file's reading, with its status, and `||` keeps a `set -e` left from an
// earlier step from ending the shell over that status (inside the file the
// command runs as typed, `set -e` included). Where a command cannot be staged
// it is typed (build_typed). Refused (nothing staged left behind) when memory
// is short or the text does not fit.
step_start build_wrapper(std::unique_ptr<char[]>& out, size_t& out_len, const wrapper_parts& p,
                         std::span<const uint8_t> command) {
  if (!command_file_supported()) return build_typed(out, out_len, p, command, false);
  char path[command_file_path_size] = {};
  switch (stage_command(path, p.marker, command)) {
    case staging::out_of_memory:
      return step_start::out_of_memory;
    case staging::typed:
      return build_typed(out, out_len, p, command, true);
    case staging::staged:
      break;
  }
  const std::string_view file(path);
  const size_t cap = step_wrapper_staged_capacity(p.token, p.url, p.marker.size(), file);
  out.reset(new (std::nothrow) char[cap]);
  step_start result = out ? step_start::started : step_start::out_of_memory;
  ptrdiff_t n = -1;
  if (out) {
    n = step_wrapper_staged(std::span(out.get(), cap), p.token, p.url, p.agent_settings_id,
                            p.marker, file);
    if (n < 0) result = step_start::wrapper_too_large;
  }
  if (result != step_start::started) {
    char name[2 * staged_name_bytes + 1];
    staged_name(name, p.marker);
    command_file_remove(command_file_base(), name);
    return result;
  }
  out_len = static_cast<size_t>(n);
  return step_start::started;
}

}  // namespace

step_start step_begin(bridge_conn& conn, pty_session& s, std::string_view message,
                      std::string_view block_id, std::span<const uint8_t> command, bool created) {
  // Everything that can fail comes before the session is touched.
  char marker[step_marker_size];
  size_t marker_len = make_step_marker(marker);
  const std::string_view token(conn.session_token,
                               strnlen(conn.session_token, sizeof conn.session_token));
  const std::string_view url(conn.api_url, strnlen(conn.api_url, sizeof conn.api_url));
  std::unique_ptr<char[]> wrapper;
  size_t wrapper_len = 0;
  const wrapper_parts parts{token, url,
                            std::string_view(s.agent_settings_id, s.agent_settings_id_len),
                            std::string_view(marker, marker_len)};
  step_start made = build_wrapper(wrapper, wrapper_len, parts, command);
  if (made != step_start::started) return made;

  size_t id_len = std::min(block_id.size(), sizeof s.block_id - 1);
  memcpy(s.block_id, block_id.data(), id_len);
  s.block_id[id_len] = '\0';
  s.block_id_len = id_len;
  memcpy(s.marker, marker, sizeof marker);
  s.marker_len = marker_len;

  long timeout = 0;
  json_get_long(timeout, message, "timeoutMs");
  const int64_t now = monotonic_ms();
  s.deadline_ms = timeout > 0 ? now + std::min<int64_t>(timeout, longest_timeout_ms) : 0;

  json_kind kind{};
  std::string_view mode;
  if (!json_find(kind, mode, message, "output") || kind != json_kind::string) mode = {};
  step_set_mode(s.output, mode);

  // What the terminal printed while no step ran (a background job's notice)
  // is no output of this step, and what sits unread in its input (a stray
  // byte, a partial line) would be read with the wrapper. A terminal made for
  // this step holds neither, and its shell may still be on its way to open
  // it: a flush, which opens and closes that side, would leave the terminal
  // hung up until then.
  s.drain_reads = 0;
  if (!created) {
    (void)session_drain_terminal(conn, s);
    session_flush_input(s);
  }

  s.state = session_state::running;
  s.pending_len = 0;
  s.last_activity_ms = now;
  s.wait_check_ms = now;
  s.wait_hits = 0;
  s.drain_reads = 0;
  s.prompt_tail = 0;
  send_run_started(conn.events, s, created);
  audit_run(s, created, command);

  // Whole or not at all: what the terminal does not take at once waits in
  // the session's input queue and follows as the shell reads.
  session_input_result written = session_write_input(
      s,
      std::span(reinterpret_cast<const uint8_t*>(wrapper.get()), static_cast<size_t>(wrapper_len)));
  session_watch(*conn.sessions, s);
  if (written == session_input_result::accepted) {
    s.last_input_ms = monotonic_ms();
    return step_start::started;
  }
  if (written == session_input_result::queue_full)
    fprintf(stderr, "RUN input refused: %s is not reading its input\n", s.session_id);
  fprintf(stderr, "PTY_WRITE_FAILED for session %s\n", s.session_id);
  send_step_done(conn.events, s, false, 0, false);
  step_end(*conn.sessions, s);
  return step_start::started;
}

void step_end_late(pty_session& s) {
  const uint64_t marker_len = s.marker_len;
  step_to_idle(s);
  s.marker_len = marker_len;
  s.late_marker = marker_len > 0 ? 1 : 0;
}

void step_end(session_table& table, pty_session& s) {
  step_to_idle(s);
  close_if_one_shot(table, s);
}

void step_drop(pty_session& s) {
  if (s.state == session_state::running) step_to_idle(s);
}

size_t step_read_room(const pty_session& s) {
  if (!step_busy(s)) return read_size;
  return std::min(read_size, sizeof s.pending - static_cast<size_t>(s.pending_len));
}

void step_take_output(bridge_conn& conn, pty_session& s, std::span<const uint8_t> bytes) {
  if (s.late_marker) {
    take_late_output(conn, s, bytes);
    return;
  }
  if (s.state != session_state::running) {
    send_output(conn.events, s, bytes);
    return;
  }
  input_wait_note_output(s, bytes);
  session_target target{&conn, &s};
  int32_t exit_code = 0;
  if (step_feed(s, bytes, output_sink{send_to_session, &target}, exit_code) == 1)
    complete_step(conn, s, exit_code);
}

void emit_output(bridge_conn& conn, pty_session& s, std::span<const uint8_t> bytes) {
  session_target target{&conn, &s};
  step_emit(s.output, bytes, output_sink{send_to_session, &target});
}

void finish_output(bridge_conn& conn, pty_session& s) {
  session_target target{&conn, &s};
  step_finish(s.output, output_sink{send_alone_to_session, &target});
}

size_t flush_output_queue_room(const pty_session& s) {
  return event_output_queue_room(step_line_copy_size(s.pending_len)) + step_end_queue_room;
}

void flush_output(bridge_conn& conn, pty_session& s) {
  if (s.pending_len > 0) {
    emit_output(conn, s, std::span<const uint8_t>(s.pending, s.pending_len));
    s.pending_len = 0;
  }
  finish_output(conn, s);
}

void input_wait_note_output(pty_session& s, std::span<const uint8_t> bytes) {
  // Only the end decides: the last visible byte or line feed, from the back.
  for (size_t i = bytes.size(); i > 0; --i) {
    const uint8_t c = bytes[i - 1];
    if (c == '\n') {
      s.prompt_tail = 0;
      return;
    }
    if (c > ' ' && c != 0x7F) {
      s.prompt_tail = 1;
      return;
    }
  }
}

bool session_drain_terminal(bridge_conn& conn, pty_session& s) {
  while (s.in_use && s.drain_reads < session_drain_reads_max) {
    if (!sink_has_room(conn.events, session_read_queue_room)) return false;
    // A read that finds nothing means nothing is held: the kernel has moved
    // whatever the terminal buffered into what it hands out before saying so.
    std::ptrdiff_t n = pty_read(s.pty, conn.pty_read_buf, step_read_room(s));
    if (n <= 0) return true;
    ++s.drain_reads;
    s.last_activity_ms = monotonic_ms();
    step_take_output(conn, s, std::span<const uint8_t>(conn.pty_read_buf, static_cast<size_t>(n)));
  }
  return true;
}
