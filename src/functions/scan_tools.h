// The "scan_tools" function: for every tool in the backend's catalogue, run
// its version command and its sign-in status command through /bin/sh under a
// time limit, and answer with one JSON object keyed by tool name.
//
// A call's probe runs on a thread of its own, never on the loop's: the loop
// starts it (the job owns copies of the catalogue, the identifiers and the
// commands' environment), looks once per pass whether it has finished, and
// sends its answer from the loop's thread. On POSIX that thread probes up to
// 16 tools at once with worker threads it joins; on Windows one after another.
// One probe runs at a time in the process; calls made meanwhile wait their
// turn (a few of them) and are answered in the order they came.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "functions/router.h"

inline constexpr size_t probe_name_size = 64;      // 1 to 63 bytes and a zero
inline constexpr size_t probe_command_size = 512;  // 1 to 511 bytes and a zero
inline constexpr size_t probe_version_size = 101;  // at most 100 bytes of output kept
inline constexpr size_t probe_status_size = 201;   // at most 200 bytes of output kept
inline constexpr size_t probe_result_size = 65536;
inline constexpr int probe_max_workers = 16;
// Calls that may wait while a probe runs; one more is refused. Each holds its
// catalogue and, once it runs, a result buffer (about 130 KB at most).
inline constexpr size_t probe_waiting_max = 4;
// The longest one call may take once it runs (a call waiting its turn gets
// the whole of it when it starts): four rounds at the longest a round can
// take (5 s for the version, 10 s for the status command). A real catalogue
// is done within seconds; the limit bounds how long an agent waits for its
// answer when commands hang, and how long calls behind it wait.
inline constexpr int probe_total_ms = 60000;

// One accepted catalogue line and what probing it found. Value-initialise it.
struct tool_entry {
  char name[probe_name_size];
  char version_command[probe_command_size];
  char auth_command[probe_command_size];
  int has_version_command;
  int has_auth_command;
  char version[probe_version_size];       // cleaned output of the version command
  char status_output[probe_status_size];  // cleaned output of the auth command
  int version_status;                     // exit code; -1 not run, not started, timed out, signal
  int auth_status;
  int installed;
  int authenticated;
};

// Over installed tools: how many, how many have an auth command, and how many
// of those are signed in. Printed on the console after a probe.
struct probe_counters {
  int installed = 0;
  int authenticated = 0;
  int with_auth = 0;
};

// Time limits of the two commands and the caps of one call. Only tests change
// them.
struct probe_limits {
  int version_ms = 5000;
  int auth_ms = 10000;
  int total_ms = probe_total_ms;
};

// Runs the function with `args` (the "args" object, or none). Bad arguments,
// a call beyond probe_waiting_max waiting ones and a shortage of memory or
// threads are answered through `reply` at once; otherwise the probe starts on
// its own thread (or waits for the one running to be answered) and
// scan_tools_poll sends its answer through `reply`, whose context must
// outlive the probe (see scan_tools_stop).
void scan_tools(const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits = {});

// The same, with what was asked and how it went (the catalogue's tools, or the
// failure answered at once) written into `note`.
void scan_tools(function_note& note, const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits = {});

// On the loop's thread, once per pass: when the probe answering through
// `reply` has finished, offers its answer to `reply` (the result, or a failure
// when the result cannot be sent or the probe outran `total_ms`) and prints its
// console line once the answer is taken; then starts the next waiting call's
// probe. An answer `reply` has no room for yet is kept and offered again on
// the next call. Returns true while a probe answering through `reply` runs,
// waits its turn or has an answer waiting.
bool scan_tools_poll(const function_reply& reply);

// Ends the probe answering through `reply`, if any, and the calls waiting to
// answer through it, without an answer: its commands are killed with their
// process groups, its threads joined and its memory freed before return
// (within about 50 ms plus the kills).
void scan_tools_stop(const function_reply& reply);

// Probes every tool of `catalogue` on the calling thread (and its workers)
// and writes the result JSON into `out`, zero-terminated. Returns its length
// (at least 2, "{}" for no tools), or -1 when memory is short or the result
// does not fit, or -2 when the probe outran `total_ms` (commands still running
// then are killed, tools not yet begun are not started).
[[nodiscard]] int probe_tools(std::span<char, probe_result_size> out, probe_counters& counters,
                              std::string_view catalogue, const probe_limits& limits = {});

// Parses the catalogue into `entries` (value-initialised, at least
// probe_count_entries of them) and returns how many were accepted, in order.
size_t probe_parse_catalogue(std::span<tool_entry> entries, std::string_view catalogue);

// How many lines of `catalogue` can become entries (an upper bound on what
// probe_parse_catalogue accepts).
size_t probe_count_entries(std::string_view catalogue);

// Runs `command` (zero-terminated) with "/bin/sh -c" in its own process group,
// input from /dev/null, capturing standard output and error into `output`
// (zero-terminated, cleaned: trailing white space dropped, other control bytes
// but tab, line feed and carriage return made spaces; the rest discarded).
// Returns the exit code 0-255, or -1 when it could not start, was ended by a
// signal or outlived `limit_ms` (its whole process group is then killed).
[[nodiscard]] int run_probe_command(std::span<char> output, const char* command, int limit_ms);

// Writes the result JSON for `entries` into `out` and sets `counters`. Returns
// its length, or -1 when it does not fit (the terminator included).
[[nodiscard]] int probe_build_result(std::span<char, probe_result_size> out,
                                     probe_counters& counters, std::span<const tool_entry> entries);

// The same in at most `limit` bytes: when the whole result is longer, every
// version and status text is cut to the longest length (the same for all, on
// a character boundary) that lets it fit; a cut text ends with "…" and its
// tool gets "truncated":true. -1 when even empty texts do not fit.
[[nodiscard]] int probe_build_result_within(std::span<char, probe_result_size> out,
                                            probe_counters& counters,
                                            std::span<const tool_entry> entries, size_t limit);

// What the record is told of each probe command, on the loop's thread: every
// command before the probe starts (`done` false), then each one's outcome
// once the probe has finished (`done` true; `exit_known` false when it was
// not run, did not start, was killed or ended by a signal; `timed_out` when
// its limit, the probe's deadline or a stop ended it or kept it from running).
struct probe_command_note {
  std::string_view request_id;
  std::string_view tool;
  const char* kind = "version";  // "version" or "auth"
  std::string_view command;
  bool done = false;
  bool exit_known = false;
  int exit_code = 0;
  bool timed_out = false;
};
using probe_observer = void (*)(const probe_command_note&);

// Sets the function told of every probe command (null: none), before the
// first probe starts; scan_tools_observer gives it back.
void scan_tools_observe(probe_observer observer);
probe_observer scan_tools_observer();
