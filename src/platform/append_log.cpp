// Record files on every system: the open bookkeeping, when to rotate, the
// line feed that keeps a line whole after one cut short, and the texts of
// every failure; each system's append_log.cpp gives the file primitives.
#include "platform/append_log.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/append_log_file.h"
#include "platform/reason.h"

const char* append_log_open_error_text(int err) {
  if (err == EINVAL) return "not a regular file";
  if (err == EPERM) return "another user's file, or one that cannot be made owner-only";
  return std::strerror(err);
}

int append_log_start_new(append_log& log, std::span<char> why) {
  intptr_t fd = append_log_file_open(log.path);
  if (fd < 0) {
    reason_say(why, "cannot start a new %s (%s)", log.path, append_log_open_error_text(errno));
    return -1;
  }
  append_log_file_close(log.fd);
  log.fd = fd;
  return 0;
}

namespace {

// Moves the file to "<path>.1" and starts a new one. Returns 0, or -1 with
// `why`; `log.fd` stays open on a file unless the path could not be opened
// again.
int rotate(append_log& log, std::span<char> why) {
  char previous[append_log_path_size + 8];
  std::snprintf(previous, sizeof previous, "%s%s", log.path, append_log_previous_suffix);
  return append_log_file_rotate(log, why, previous);
}

// A new file at the path when the open one is no longer there (moved or
// removed by another program). Returns 0, or -1 with `why`.
int reopen_if_moved(append_log& log, std::span<char> why) {
  if (append_log_file_at_path(log.fd, log.path)) return 0;
  return append_log_start_new(log, why);
}

}  // namespace

int append_log_open(append_log& log, std::span<char> why, const char* path, uint64_t limit) {
  char resolved[append_log_path_size];
  if (append_log_file_resolve(resolved, path) != 0) {
    if (errno != 0)
      reason_say(why, "cannot resolve %s (%s)", path, std::strerror(errno));
    else
      reason_say(why, "cannot resolve %s", path);
    return -1;
  }
  intptr_t fd = append_log_file_open(resolved);
  if (fd < 0) {
    reason_say(why, "cannot open %s (%s)", resolved, append_log_open_error_text(errno));
    return -1;
  }
  append_log_close(log);
  log.fd = fd;
  std::memcpy(log.path, resolved, std::strlen(resolved) + 1);
  log.limit = limit;
  log.cut = false;
  return 0;
}

int append_log_write(append_log& log, std::span<char> why, std::string_view line) {
  if (log.fd < 0) {
    reason_say(why, "the record file is not open");
    return -1;
  }
  int result = reopen_if_moved(log, why);
  // After a line cut short the next one goes in with a line feed before it,
  // still in one write, so that it stays whole on a line of its own.
  const bool line_feed_first = log.cut;
  const size_t total = line.size() + (line_feed_first ? 1 : 0);
  uint64_t size = 0;
  if (result == 0 && append_log_file_size(size, log.fd) == 0 && size > 0 &&
      size + total > log.limit) {
    result = rotate(log, why);
    if (log.fd < 0) return -1;
  }
  const append_log_written written = append_log_file_write(log.fd, line_feed_first, line);
  if (written.count >= 0 && static_cast<size_t>(written.count) == written.given) {
    log.cut = false;
    return result;
  }
  if (written.count > 0 && written.taken_back) {
    reason_say(why, "only %lld of %zu bytes reached %s (%s); the partial line was removed",
               written.count, written.given, log.path,
               written.short_reason != nullptr ? written.short_reason : "short write");
  } else if (written.count > 0) {
    log.cut = true;
    if (written.short_reason != nullptr)
      reason_say(why, "only %lld of %zu bytes reached %s (%s)", written.count, written.given,
                 log.path, written.short_reason);
    else
      reason_say(why, "only %lld of %zu bytes reached %s", written.count, written.given, log.path);
  } else {
    reason_say(why, "cannot write to %s (%s)", log.path, std::strerror(errno));
  }
  return -1;
}

void append_log_close(append_log& log) {
  if (log.fd >= 0) append_log_file_close(log.fd);
  log.fd = -1;
}
