// The local record of what the agent did on this machine, kept when the
// owner asks for it: one JSON object per line, each added to the record file
// with one write as it happens, for each command run, its end, each input,
// each file written and each tool probe, and each session's end. Every line
// holds the time (UTC), the event, the session id and the block id (null
// where there is none); no line ever holds an input's bytes, the session
// token or the device's secret. The record is off until audit_open; the
// audit_ calls that add lines do nothing while it is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "functions/scan_tools.h"

struct pty_session;
struct function_note;

// The size a record file is kept under before it is moved to "<file>.1"
// (replacing the one before): 16 MiB holds some 50 000 lines of commands of
// usual length, weeks of an agent's busy work, and the two files together
// stay a small, bounded part of a disk.
inline constexpr uint64_t audit_file_limit = 16ull * 1024 * 1024;
// The most of a command's text a line keeps: nearly every command whole,
// while one that carries a whole file (a heredoc of megabytes) is cut, with
// its full length beside it.
inline constexpr size_t audit_command_kept = 4096;
// The most of a request id a line keeps (the backend's are short).
inline constexpr size_t audit_request_id_kept = 256;
// Room for one line: a kept command or path, an error text and a request id
// with every byte escaped (six bytes for a control byte), and the fixed
// members.
inline constexpr size_t audit_line_size = 6 * (4096 + 1024 + audit_request_id_kept) + 1024;
// Room for a reason the record cannot be started.
inline constexpr size_t audit_why_size = 512;
// "YYYY-MM-DDThh:mm:ss.mmmZ" and its terminator.
inline constexpr size_t audit_time_size = 25;

enum class audit_event {
  run,
  step_done,
  input,
  write_file,
  scan_tools,
  probe_command,
  probe_done,
  exit
};

// What one line says. Texts are views, valid during audit_format; an empty
// session or block id is written as null, an empty request id or error is left out.
struct audit_record {
  audit_event event = audit_event::run;
  int64_t time_ms = 0;  // Unix time in milliseconds
  std::string_view session_id;
  std::string_view block_id;
  std::string_view request_id;       // function calls
  std::span<const uint8_t> command;  // run, probe_command: the command as received
  std::string_view tool;             // probe_command, probe_done: the tool's name
  std::string_view kind;             // probe_command, probe_done: "version" or "auth"
  bool new_session = false;          // run: the message started the session
  bool exit_known = false;           // step_done, probe_done: false writes "exitCode":null
  int exit_code = 0;                 // step_done, probe_done, exit
  bool timed_out = false;            // step_done, probe_done
  bool truncated = false;            // step_done: its output was cut
  uint64_t bytes = 0;                // input, write_file: the byte count
  std::string_view path;             // write_file: as asked for
  long offset = 0;                   // write_file
  bool truncate = false;             // write_file
  uint64_t tools = 0;                // scan_tools: the catalogue's tools
  std::string_view error;            // write_file, scan_tools: the failure answered
};

// Writes the time `unix_ms` as "YYYY-MM-DDThh:mm:ss.mmmZ" (UTC, proleptic
// Gregorian) into `out`, zero-terminated.
void audit_time_text(std::span<char, audit_time_size> out, int64_t unix_ms);

// Writes the line of `r` into `out`: one JSON object, members in a fixed
// order ("time", "event", "sessionId", "blockId", then the event's own),
// ending in a line feed. Every text is valid UTF-8 in it whatever its bytes (a
// byte that is not part of UTF-8 becomes U+FFFD); a command is kept up to
// audit_command_kept bytes, cut on a character boundary, with
// "commandBytes" its full length and "commandCut" whether it was cut. Returns
// the length, or -1 when it does not fit.
[[nodiscard]] ptrdiff_t audit_format(std::span<char> out, const audit_record& r);

// Starts the record in the file `path` (see platform/append_log.h: created
// owner-only, appended to, rotated at audit_file_limit). Returns 0; -1 with
// `why` (zero-terminated) when it cannot be opened.
[[nodiscard]] int audit_open(std::span<char> why, const char* path);

// Whether the record is on.
bool audit_active();

// Ends the record (the file is closed).
void audit_close();

// Adds one line for what a session did, from the loop's thread. A line that
// cannot be written costs one "warn: " line on standard error and nothing
// else: the bridge carries on.
void audit_run(const pty_session& s, bool created, std::span<const uint8_t> command);
void audit_step_done(const pty_session& s, bool exit_known, int exit_code, bool timed_out);
void audit_input(const pty_session& s, size_t bytes);
void audit_exit(const pty_session& s, int code);
// A function call (write_file_b64 or scan_tools; nothing for others).
void audit_function(const function_note& note, std::string_view request_id);
// One command of the tool probe: a "probe_command" line with the command
// (kept as a run's command is) before the probe runs, a "probe_done" line with
// its outcome after. audit_open has the probe tell these.
void audit_probe_command(const probe_command_note& note);
