// The record file's system primitives, which each system's append_log.cpp
// gives the shared one (resolving, opening, sizing, writing, rotating and
// closing the file), and the shared helpers they use in turn (not for callers
// outside the layer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/append_log.h"

// What one write of a line did.
struct append_log_written {
  long long count = -1;  // bytes that reached the file; -1 with errno set when it failed
  size_t given = 0;      // bytes handed to the system
  const char* short_reason = nullptr;  // after a short count: the system's reason, or none
  bool taken_back = false;  // after a short count: the part written was cut off the file again
};

// `path` made absolute into `out` (on POSIX the file's own path when it exists,
// else its resolved directory and its name: a link to a file not made yet
// followed to where that file will be). Returns 0; -1 with errno set, or with
// errno 0 where the system gives no reason.
[[nodiscard]] int append_log_file_resolve(std::span<char, append_log_path_size> out,
                                          const char* path);

// Opens the resolved `path` for appending, creating it owner-only; only ever
// a regular file, and on POSIX only one of this user's, made owner-only when
// it was not. Returns the descriptor, or -1 with errno set (EINVAL: not a
// regular file; EPERM: another user's file, or one that could not be made
// owner-only).
[[nodiscard]] intptr_t append_log_file_open(const char* path);

// The size of the file `fd` is open on, into `size`. Returns 0, or -1.
[[nodiscard]] int append_log_file_size(uint64_t& size, intptr_t fd);

// False when the file at `path` is no longer the one `fd` is open on (another
// program moved or removed it); true when it is, or when that cannot be told.
[[nodiscard]] bool append_log_file_at_path(intptr_t fd, const char* path);

// Hands `line` to the system in one write, after a line feed of its own when
// `line_feed_first`. Where the system allows, a write that went in only in
// part (a full disk) is cut off the file again, so that no partial line stays.
[[nodiscard]] append_log_written append_log_file_write(intptr_t fd, bool line_feed_first,
                                                       std::string_view line);

// Moves the record file at `log.path` to `previous`, replacing that, and leaves
// `log.fd` on a new file at the path, in the order the system allows. Returns
// 0; -1 with `why`, `log.fd` then open on the old file or, when the path could
// not be opened again, -1.
[[nodiscard]] int append_log_file_rotate(append_log& log, std::span<char> why,
                                         const char* previous);

// Closes a descriptor from append_log_file_open.
void append_log_file_close(intptr_t fd);

// The reason append_log_file_open failed with `err`, as the record's texts say it.
const char* append_log_open_error_text(int err);

// Opens a new file at `log.path` and closes the one `log.fd` was open on.
// Returns 0; -1 with `why` (`log` unchanged).
[[nodiscard]] int append_log_start_new(append_log& log, std::span<char> why);
