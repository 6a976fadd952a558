// The "scan_tools" function: for every tool in the backend's catalogue, run
// its version command and its sign-in status command through /bin/sh under a
// time limit, and answer with one JSON object keyed by tool name. On POSIX up
// to 16 tools are probed at once by worker threads, all joined before return.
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

// Time limits of the two commands. Only tests shorten them.
struct probe_limits {
  int version_ms = 5000;
  int auth_ms = 10000;
};

// Runs the function with `args` (the "args" object, or none): probes the
// catalogue in its "entries" string and sends the result or a failure through
// `reply`, then prints the summary line on standard error.
void scan_tools(const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits = {});

// Probes every tool of `catalogue` and writes the result JSON into `out`,
// zero-terminated. Returns its length (at least 2, "{}" for no tools), or -1
// when memory is short or the result does not fit.
[[nodiscard]] int probe_tools(std::span<char, probe_result_size> out, probe_counters& counters,
                              std::string_view catalogue, const probe_limits& limits = {});

// Parses the catalogue into `entries` (value-initialised, at least
// probe_count_entries of them) and returns how many were accepted, in order.
size_t probe_parse_catalogue(std::span<tool_entry> entries, std::string_view catalogue);

// How many lines of `catalogue` can become entries (an upper bound on what
// probe_parse_catalogue accepts).
size_t probe_count_entries(std::string_view catalogue);

// Runs the entry's commands (version first) and sets its outputs, statuses
// and the installed and authenticated flags.
void probe_tool(tool_entry& entry, const probe_limits& limits = {});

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
