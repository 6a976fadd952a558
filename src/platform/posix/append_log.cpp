// Record files on POSIX: a descriptor opened with O_APPEND, so each line lands
// at the end whoever else appends, one writev per line, rename(2) to rotate.
#include "platform/append_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Owner-only: the record says what was run on this machine.
constexpr mode_t record_mode = 0600;

[[gnu::format(printf, 2, 3)]] void say(std::span<char> why, const char* format, ...) {
  if (why.empty()) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(why.data(), why.size(), format, args);
  va_end(args);
}

// Symbolic links followed while resolving the path, as the kernel allows.
constexpr int links_max = 40;

// `path` resolved into `out`: the file's own path when it exists, else its
// resolved directory and its name (a link to a file not made yet followed to
// where that file will be). Returns 0, or -1 with errno set.
int resolve(std::span<char, append_log_path_size> out, const char* path) {
  char current[append_log_path_size];
  if (std::strlen(path) >= sizeof current) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(current, path, std::strlen(path) + 1);
  for (int hop = 0; hop <= links_max; ++hop) {
    if (realpath(current, out.data()) != nullptr) return 0;
    if (errno != ENOENT) return -1;
    char* slash = std::strrchr(current, '/');
    const char* name = slash == nullptr ? current : slash + 1;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      errno = EISDIR;
      return -1;
    }
    char dir[append_log_path_size];
    const char* parent = slash == nullptr ? "." : slash == current ? "/" : current;
    if (slash != nullptr && slash != current) *slash = '\0';
    if (realpath(parent, dir) == nullptr) return -1;
    int n =
        std::snprintf(out.data(), out.size(), "%s/%s", std::strcmp(dir, "/") == 0 ? "" : dir, name);
    if (n < 0 || static_cast<size_t>(n) >= out.size()) {
      errno = ENAMETOOLONG;
      return -1;
    }
    struct stat st {};
    if (lstat(out.data(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char target[append_log_path_size];
    ssize_t len = readlink(out.data(), target, sizeof target - 1);
    if (len < 0) return -1;
    target[len] = '\0';
    n = target[0] == '/' ? std::snprintf(current, sizeof current, "%s", target)
                         : std::snprintf(current, sizeof current, "%s/%s", dir, target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  errno = ELOOP;
  return -1;
}

// Opens the resolved `path` for appending, creating it owner-only. Never a
// symbolic link (the path was resolved once, at the start), and never
// anything but a regular file: a FIFO put there would hold every write.
// Returns the descriptor, or -1 with errno set (EINVAL: not a regular file).
int open_record(const char* path) {
  // Looked at first: even opening a FIFO or a device has effects of its own.
  struct stat before {};
  if (lstat(path, &before) == 0 && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  int fd;
  do {
    fd = open(path, flags, record_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

const char* open_error_text(int err) {
  return err == EINVAL ? "not a regular file" : std::strerror(err);
}

// Moves the file to "<path>.1" and starts a new one; the old descriptor stays
// in use until the new file is open. Returns 0, or -1 with `why`.
int rotate(append_log& log, std::span<char> why) {
  char previous[append_log_path_size + 8];
  std::snprintf(previous, sizeof previous, "%s%s", log.path, append_log_previous_suffix);
  if (rename(log.path, previous) != 0) {
    say(why, "cannot move %s to %s (%s)", log.path, previous, std::strerror(errno));
    return -1;
  }
  int fd = open_record(log.path);
  if (fd < 0) {
    say(why, "cannot start a new %s (%s)", log.path, open_error_text(errno));
    return -1;
  }
  close(static_cast<int>(log.fd));
  log.fd = fd;
  return 0;
}

// A new file at the path when the open one is no longer there (moved or
// removed by another program). Returns 0, or -1 with `why`.
int reopen_if_moved(append_log& log, std::span<char> why) {
  struct stat open_file {};
  struct stat at_path {};
  if (fstat(static_cast<int>(log.fd), &open_file) != 0) return 0;  // the write will tell
  if (stat(log.path, &at_path) == 0 && at_path.st_dev == open_file.st_dev &&
      at_path.st_ino == open_file.st_ino)
    return 0;
  int fd = open_record(log.path);
  if (fd < 0) {
    say(why, "cannot start a new %s (%s)", log.path, open_error_text(errno));
    return -1;
  }
  close(static_cast<int>(log.fd));
  log.fd = fd;
  return 0;
}

}  // namespace

int append_log_open(append_log& log, std::span<char> why, const char* path, uint64_t limit) {
  char resolved[append_log_path_size];
  if (resolve(resolved, path) != 0) {
    say(why, "cannot resolve %s (%s)", path, std::strerror(errno));
    return -1;
  }
  int fd = open_record(resolved);
  if (fd < 0) {
    say(why, "cannot open %s (%s)", resolved, open_error_text(errno));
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
    say(why, "the record file is not open");
    return -1;
  }
  int result = reopen_if_moved(log, why);
  static const char line_feed = '\n';
  iovec parts[2] = {{const_cast<char*>(&line_feed), log.cut ? 1u : 0u},
                    {const_cast<char*>(line.data()), line.size()}};
  const size_t total = parts[0].iov_len + parts[1].iov_len;
  struct stat st {};
  if (result == 0 && fstat(static_cast<int>(log.fd), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + total > log.limit)
    result = rotate(log, why);
  ssize_t n;
  errno = 0;  // a short count sets none
  do {
    n = writev(static_cast<int>(log.fd), parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<size_t>(n) == total) {
    log.cut = false;
    return result;
  }
  if (n > 0) {
    log.cut = true;
    say(why, "only %zd of %zu bytes reached %s (%s)", n, total, log.path,
        errno != 0 ? std::strerror(errno) : "short write");
  } else {
    say(why, "cannot write to %s (%s)", log.path, std::strerror(errno));
  }
  return -1;
}

void append_log_close(append_log& log) {
  if (log.fd >= 0) close(static_cast<int>(log.fd));
  log.fd = -1;
}
