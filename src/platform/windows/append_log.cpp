// Record files on Windows: a C runtime descriptor opened in binary append
// mode (each write goes to the end), one _write per line, and MoveFileEx to
// rotate, which needs the file closed first: an open file cannot be renamed.
#include "platform/append_log.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/append_log_file.h"
#include "platform/reason.h"

int append_log_file_resolve(std::span<char, append_log_path_size> out, const char* path) {
  if (_fullpath(out.data(), path, out.size()) == nullptr) {
    // No reason shown: _fullpath fails on the path itself (too long, a bad drive).
    errno = 0;
    return -1;
  }
  return 0;
}

// Readable and writable by its owner; not handed to the bridge's children.
intptr_t append_log_file_open(const char* path) {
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

int append_log_file_size(uint64_t& size, intptr_t fd) {
  struct _stat64 st {};
  if (_fstat64(static_cast<int>(fd), &st) != 0) return -1;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// The file is opened without delete sharing, so nobody else can move or
// remove it while it is open.
bool append_log_file_at_path(intptr_t, const char*) {
  return true;
}

// There is no gathering write for an ordinary file: the line feed goes in
// front of a copy of the line.
append_log_written append_log_file_write(intptr_t fd, bool line_feed_first, std::string_view line) {
  std::unique_ptr<char[]> joined;
  std::string_view text = line;
  if (line_feed_first) {
    joined.reset(new (std::nothrow) char[line.size() + 1]);
    if (joined) {
      joined[0] = '\n';
      std::memcpy(joined.get() + 1, line.data(), line.size());
      text = std::string_view(joined.get(), line.size() + 1);
    }
  }
  append_log_written written;
  written.given = text.size();
  // One _write takes an unsigned count; a line is far below that.
  written.count = _write(static_cast<int>(fd), text.data(), static_cast<unsigned>(text.size()));
  return written;
}

// Closes the file, moves it and opens the path again: a new file once the
// move worked, the same one when it did not (the line then goes there).
int append_log_file_rotate(append_log& log, std::span<char> why, const char* previous) {
  _close(static_cast<int>(log.fd));
  log.fd = -1;
  int result = 0;
  if (!MoveFileExA(log.path, previous, MOVEFILE_REPLACE_EXISTING)) {
    reason_say(why, "cannot move %s to %s (error %lu)", log.path, previous, GetLastError());
    result = -1;
  }
  intptr_t fd = append_log_file_open(log.path);
  if (fd < 0) {
    reason_say(why, "cannot open %s again (%s)", log.path, append_log_open_error_text(errno));
    return -1;
  }
  log.fd = fd;
  return result;
}

void append_log_file_close(intptr_t fd) {
  _close(static_cast<int>(fd));
}
