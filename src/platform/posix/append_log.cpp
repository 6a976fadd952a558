// Record files on POSIX: a descriptor opened with O_APPEND, so each line lands
// at the end whoever else appends, one writev per line, rename(2) to rotate.
#include "platform/append_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/append_log_file.h"
#include "platform/posix/resolve_for_write.h"
#include "platform/reason.h"

static_assert(append_log_path_size == resolve_for_write_size, "one room for a resolved path");

namespace {

// Owner-only: the record says what was run on this machine.
constexpr mode_t record_mode = 0600;

}  // namespace

int append_log_file_resolve(std::span<char, append_log_path_size> out, const char* path) {
  return resolve_for_write(out, path);
}

// Never a symbolic link (the path was resolved once, at the start), and never
// anything but a regular file: a FIFO put there would hold every write.
intptr_t append_log_file_open(const char* path) {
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
  // Another user's file (made first in a shared directory) could be read and
  // rewritten by that user; one of this user's that others may read or write
  // is made owner-only, or refused when it cannot be.
  if (st.st_uid != geteuid() ||
      ((st.st_mode & 07777) != record_mode && fchmod(fd, record_mode) != 0)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int append_log_file_size(uint64_t& size, intptr_t fd) {
  struct stat st {};
  if (fstat(static_cast<int>(fd), &st) != 0) return -1;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

bool append_log_file_at_path(intptr_t fd, const char* path) {
  struct stat open_file {};
  struct stat at_path {};
  if (fstat(static_cast<int>(fd), &open_file) != 0) return true;  // the write will tell
  return stat(path, &at_path) == 0 && at_path.st_dev == open_file.st_dev &&
         at_path.st_ino == open_file.st_ino;
}

append_log_written append_log_file_write(intptr_t fd, bool line_feed_first, std::string_view line) {
  static const char line_feed = '\n';
  iovec parts[2] = {{const_cast<char*>(&line_feed), line_feed_first ? 1u : 0u},
                    {const_cast<char*>(line.data()), line.size()}};
  append_log_written written;
  written.given = parts[0].iov_len + parts[1].iov_len;
  ssize_t n;
  errno = 0;  // a short count sets none
  do {
    n = writev(static_cast<int>(fd), parts, 2);
  } while (n < 0 && errno == EINTR);
  written.count = n;
  if (n > 0 && static_cast<size_t>(n) < written.given) {
    written.short_reason = errno != 0 ? std::strerror(errno) : "short write";
    // The write ended where the descriptor's offset now is: cutting the file
    // back to where it began leaves no partial line for a reader to stop at.
    const off_t end = lseek(static_cast<int>(fd), 0, SEEK_CUR);
    if (end >= n) {
      int r;
      do {
        r = ftruncate(static_cast<int>(fd), end - n);
      } while (r != 0 && errno == EINTR);
      written.taken_back = r == 0;
    }
  }
  return written;
}

// The open file is moved and stays in use until the new one is open: when
// either step fails the line still goes in, to the file it was open on.
int append_log_file_rotate(append_log& log, std::span<char> why, const char* previous) {
  if (rename(log.path, previous) != 0) {
    reason_say(why, "cannot move %s to %s (%s)", log.path, previous, std::strerror(errno));
    return -1;
  }
  return append_log_start_new(log, why);
}

void append_log_file_close(intptr_t fd) {
  close(static_cast<int>(fd));
}
