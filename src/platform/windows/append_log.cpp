// Record files on Windows: a C runtime descriptor opened in binary append
// mode (each write goes to the end), one _write per line, and MoveFileEx to
// rotate, which needs the file closed first: an open file cannot be renamed.
#include "platform/append_log.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

[[gnu::format(gnu_printf, 2, 3)]] void say(std::span<char> why, const char* format, ...) {
  if (why.empty()) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(why.data(), why.size(), format, args);
  va_end(args);
}

// Readable and writable by its owner; not handed to the bridge's children.
int open_record(const char* path) {
  int fd = -1;
  if (_sopen_s(&fd, path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
               _S_IREAD | _S_IWRITE) != 0)
    return -1;
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

const char* open_error_text(int err) {
  return err == EINVAL ? "not a regular file" : std::strerror(err);
}

// Closes the file, moves it to "<path>.1" and opens the path again (a new file
// once the move worked, the same one when it did not). Returns 0, or -1 with
// `why`.
int rotate(append_log& log, std::span<char> why) {
  char previous[append_log_path_size + 8];
  std::snprintf(previous, sizeof previous, "%s%s", log.path, append_log_previous_suffix);
  _close(static_cast<int>(log.fd));
  log.fd = -1;
  int result = 0;
  if (!MoveFileExA(log.path, previous, MOVEFILE_REPLACE_EXISTING)) {
    say(why, "cannot move %s to %s (error %lu)", log.path, previous, GetLastError());
    result = -1;
  }
  int fd = open_record(log.path);
  if (fd < 0) {
    say(why, "cannot open %s again (%s)", log.path, open_error_text(errno));
    return -1;
  }
  log.fd = fd;
  return result;
}

}  // namespace

int append_log_open(append_log& log, std::span<char> why, const char* path, uint64_t limit) {
  char resolved[append_log_path_size];
  if (_fullpath(resolved, path, sizeof resolved) == nullptr) {
    say(why, "cannot resolve %s", path);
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
  // After a line cut short the next one goes in with a line feed before it,
  // still in one write.
  std::unique_ptr<char[]> joined;
  std::string_view text = line;
  if (log.cut) {
    joined.reset(new (std::nothrow) char[line.size() + 1]);
    if (joined) {
      joined[0] = '\n';
      std::memcpy(joined.get() + 1, line.data(), line.size());
      text = std::string_view(joined.get(), line.size() + 1);
    }
  }
  int result = 0;
  struct _stat64 st {};
  if (_fstat64(static_cast<int>(log.fd), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + text.size() > log.limit) {
    result = rotate(log, why);
    if (log.fd < 0) return -1;
  }
  // One _write takes an unsigned count; a line is far below that.
  int n = _write(static_cast<int>(log.fd), text.data(), static_cast<unsigned>(text.size()));
  if (n >= 0 && static_cast<size_t>(n) == text.size()) {
    log.cut = false;
    return result;
  }
  if (n > 0) {
    log.cut = true;
    say(why, "only %d of %zu bytes reached %s", n, text.size(), log.path);
  } else {
    say(why, "cannot write to %s (%s)", log.path, std::strerror(errno));
  }
  return -1;
}

void append_log_close(append_log& log) {
  if (log.fd >= 0) _close(static_cast<int>(log.fd));
  log.fd = -1;
}
