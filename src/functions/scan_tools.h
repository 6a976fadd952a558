// The "scan_tools" function: for every tool in the backend's catalogue, run
// its version command and its sign-in status command through /bin/sh under a
// time limit, and answer with one JSON object keyed by tool name.
//
// A call's probe runs on a thread of its own, never on the loop's: the loop
// starts it (the job owns copies of the catalogue, the identifiers and the
// commands' environment), looks once per pass whether it has finished, and
// sends its answer from the loop's thread. On POSIX that thread probes up to
// 16 tools at once with worker threads it joins; on Windows one after another.
// One probe runs at a time in the process.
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
// The most tools one call may name. A catalogue lists the command-line tools
// an agent may use, a few dozen in practice; 256 is 16 rounds of 16 workers
// and keeps the entry table near 360 KB.
inline constexpr size_t probe_entries_max = 256;
// The longest one call may take: four rounds at the longest a round can take
// (5 s for the version, 10 s for the status command). A real catalogue is
// done within seconds, and an agent waits no longer than this for its answer.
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
  size_t entries_max = probe_entries_max;
};

// Runs the function with `args` (the "args" object, or none). Bad arguments,
// a catalogue of more than `entries_max` tools, a probe already running and a
// shortage of memory or threads are answered through `reply` at once;
// otherwise the probe starts on its own thread and scan_tools_poll sends its
// answer through `reply`, whose context must outlive the probe (see
// scan_tools_stop).
void scan_tools(const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits = {});

// The same, with what was asked and how it went (the catalogue's tools, or the
// failure answered at once) written into `note`.
void scan_tools(function_note& note, const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits = {});

// On the loop's thread, once per pass: when the probe answering through
// `reply` has finished, offers its answer to `reply` (the result, or a failure
// when the result cannot be sent or the probe outran `total_ms`) and prints its
// console line once the answer is taken. An answer `reply` has no room for yet
// is kept and offered again on the next call. Returns true while such a probe
// runs or its answer waits.
bool scan_tools_poll(const function_reply& reply);

// Ends the probe answering through `reply`, if any, without an answer: its
// commands are killed with their process groups, its threads joined and its
// memory freed before return (within about 50 ms plus the kills).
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
