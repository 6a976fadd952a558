// A record file that lines are added to: created readable and writable by its
// owner only, opened for appending, each line handed to the system in one
// write (nothing waits in the program: a line written survives the program's
// end), and kept to a size: a line that would take the file past its limit
// first moves it to "<path>.1", replacing the one before, and starts a new
// file. The file primitives under these are each system's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Room for the file's resolved path, and for the suffix of the previous one.
inline constexpr size_t append_log_path_size = 4096;
inline constexpr const char* append_log_previous_suffix = ".1";
// Room for a reason a call failed.
inline constexpr size_t append_log_why_size = 512;

// One open record file. Value-initialised it is closed.
struct append_log {
  intptr_t fd = -1;                      // a descriptor (the C runtime's on Windows)
  char path[append_log_path_size] = {};  // resolved when opened
  uint64_t limit = 0;                    // the size a file is kept under
  bool cut = false;                      // the last line went in only in part
};

// Opens the file at `path` for appending, creating it (owner-only) when it is
// missing; an existing one must be a regular file and stays as it is. The
// path is resolved here (a symbolic link followed once) and used as resolved
// from then on. Returns 0; -1 with `why` saying why (`log` unchanged).
[[nodiscard]] int append_log_open(append_log& log, std::span<char> why, const char* path,
                                  uint64_t limit);

// Adds `line` (which should end in a line feed) with one write. Moves the file
// to "<path>.1" first when it holds something and the line would take it past
// the limit, and starts a new one at the path; so does a file that was moved or
// removed meanwhile. After a line that went in only in part, the next begins
// with a line feed of its own, so that it stays whole on its line. Returns 0;
// -1 with `why` saying why when the line was not written whole (a failed
// rotation alone still writes the line to the old file, and returns -1).
[[nodiscard]] int append_log_write(append_log& log, std::span<char> why, std::string_view line);

// Closes the file; safe to call again.
void append_log_close(append_log& log);
