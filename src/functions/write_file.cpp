// write_file_b64: argument checks and decoding shared by every platform, and
// the file store of each platform (POSIX descriptors; on Windows the C
// runtime's _open, _write and _chsize_s), the one place where they differ.
#include "functions/write_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/confine.h"
#include "util/base64.h"
#include "util/json.h"

#ifndef _WIN32
#include "platform/posix/confine_posix.h"
#include "platform/posix/unique_fd.h"
#endif

namespace {

// The result object: {"bytesWritten":N,"totalSize":M} with a 64-bit size fits
// easily in this many bytes.
constexpr size_t result_size = 96;
constexpr long append_offset = -1;
// Only regular files are written: a pipe whose reader never drains it, a
// terminal or a socket could hold the bridge's one thread for good.
constexpr const char* not_regular_error = "write_file_b64: open failed: not a regular file";

}  // namespace

#ifdef _WIN32

namespace {

// One _write takes an unsigned int count; pieces of 1 GiB stay well inside it.
constexpr size_t write_piece_max = 1073741824;

// Owns one C runtime descriptor; closes it unless release() took it back.
struct unique_crt_fd {
  int fd = -1;
  explicit unique_crt_fd(int f) : fd(f) {}
  ~unique_crt_fd() {
    if (fd >= 0) _close(fd);
  }
  unique_crt_fd(const unique_crt_fd&) = delete;
  unique_crt_fd& operator=(const unique_crt_fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

// The C runtime's file functions in binary mode: no line-end translation of
// the agent's bytes.
int write_file_store(long long& total_size, const char*& error, const char* path,
                     std::span<const uint8_t> data, const write_file_plan& plan) {
  if (plan.offset > 0 && data.size() > static_cast<unsigned long long>(LLONG_MAX - plan.offset)) {
    error = "write_file_b64: write failed";
    return -1;
  }
  // An existing target is looked at first, so that nothing but a regular
  // file is even opened (opening a named pipe connects to its server).
  struct _stat64 before {};
  if (_stat64(path, &before) == 0 && (before.st_mode & _S_IFMT) != _S_IFREG) {
    error = not_regular_error;
    return -1;
  }
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY;
  if (plan.offset == append_offset) flags |= _O_APPEND;
  int raw = _open(path, flags, _S_IREAD | _S_IWRITE);
  if (raw < 0) {
    error = "write_file_b64: open failed";
    return -1;
  }
  unique_crt_fd file(raw);
  // What was opened may not be what was looked at (device names such as NUL
  // or CON have no file behind them, and the path may have changed).
  struct _stat64 opened {};
  if (_fstat64(file.fd, &opened) != 0 || (opened.st_mode & _S_IFMT) != _S_IFREG) {
    error = not_regular_error;
    return -1;
  }
  if (plan.offset > 0 && _lseeki64(file.fd, plan.offset, SEEK_SET) < 0) {
    error = "write_file_b64: seek failed";
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    size_t piece = data.size() - done < write_piece_max ? data.size() - done : write_piece_max;
    int n = _write(file.fd, data.data() + done, static_cast<unsigned>(piece));
    if (n < 1) {
      error = "write_file_b64: write failed";
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  long long expected = static_cast<long long>(data.size());
  if (plan.offset > 0) expected += plan.offset;
  if (plan.truncate && _chsize_s(file.fd, expected) != 0) {
    error = "write_file_b64: truncate failed";
    return -1;
  }
  struct _stat64 st {};
  total_size = _fstat64(file.fd, &st) == 0 ? static_cast<long long>(st.st_size) : expected;
  if (_close(file.release()) != 0) {
    error = "write_file_b64: write failed";
    return -1;
  }
  return 0;
}

#else

namespace {

// Created files are readable by everyone and writable by the owner, less
// whatever the umask removes, as for any file a user's program writes.
constexpr mode_t new_file_mode = 0644;

// Writes every byte: from the descriptor's position (start of file, or its end
// in append mode) for offsets 0 and -1, at offset + done otherwise.
int write_all(int fd, std::span<const uint8_t> data, long offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n;
    if (offset > 0) {
      n = pwrite(fd, data.data() + done, data.size() - done,
                 static_cast<off_t>(offset) + static_cast<off_t>(done));
    } else {
      n = write(fd, data.data() + done, data.size() - done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int write_file_store(long long& total_size, const char*& error, const char* path,
                     std::span<const uint8_t> data, const write_file_plan& plan) {
  // Offset and length must add up without overflow; the file could never be
  // that large anyway, so this is a write that cannot succeed, refused before
  // anything is created.
  if (plan.offset > 0 && data.size() > static_cast<unsigned long long>(LLONG_MAX - plan.offset)) {
    error = "write_file_b64: write failed";
    return -1;
  }

  // An existing target is looked at first, so that nothing but a regular
  // file is even opened (opening a FIFO or a device has effects of its own).
  struct stat before {};
  if (stat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
    error = not_regular_error;
    return -1;
  }
  // O_NONBLOCK for the open itself: should the path have become a FIFO
  // nobody reads since, the open fails instead of waiting; O_NOCTTY so that a
  // terminal put there never becomes the bridge's.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (plan.offset == append_offset) flags |= O_APPEND;
  int raw;
  do {
    raw =
        plan.no_links ? confine_open(path, flags, new_file_mode) : open(path, flags, new_file_mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    error = "write_file_b64: open failed";
    return -1;
  }
  unique_fd file(raw);
  // What was opened is what counts: the path may have changed after the look.
  struct stat opened {};
  if (fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    error = not_regular_error;
    return -1;
  }
  int fl = fcntl(file.fd, F_GETFL);
  if (fl != -1) (void)fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK);

  if (write_all(file.fd, data, plan.offset) != 0) {
    error = "write_file_b64: write failed";
    return -1;
  }
  long long expected = static_cast<long long>(data.size());
  if (plan.offset > 0) expected += plan.offset;
  if (plan.truncate) {
    int r;
    do {
      r = ftruncate(file.fd, static_cast<off_t>(expected));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      error = "write_file_b64: truncate failed";
      return -1;
    }
  }
  struct stat st {};
  total_size = fstat(file.fd, &st) == 0 ? static_cast<long long>(st.st_size) : expected;
  // Some file systems (NFS among them) report a failed write only when the
  // file is closed; that is still a failed write, never a success.
  if (close(file.release()) != 0 && errno != EINTR) {
    error = "write_file_b64: write failed";
    return -1;
  }
  return 0;
}

#endif

void write_file_b64(const function_reply& reply, const function_ids& ids,
                    std::optional<std::string_view> args) {
  function_note note;
  write_file_b64(note, reply, ids, args);
}

namespace {

// The most of each path a refusal shows: both fit the failure result.
constexpr size_t refusal_path_shown = 400;

// How much of `path` a refusal shows: up to refusal_path_shown bytes, ending
// on a character boundary.
int shown_length(const char* path) {
  return static_cast<int>(
      json_utf8_trim(std::string_view(path, strnlen(path, refusal_path_shown))));
}

// The refusal of a path outside the confined directories, into `out`: the
// path as asked for, and where it leads when that differs.
void outside_message(std::span<char, router_error_size> out, const char* path,
                     const char* resolved) {
  if (std::strcmp(path, resolved) == 0)
    std::snprintf(out.data(), out.size(),
                  "write_file_b64: refused: %.*s is outside the directories this bridge may write "
                  "to",
                  shown_length(path), path);
  else
    std::snprintf(out.data(), out.size(),
                  "write_file_b64: refused: %.*s leads to %.*s, outside the directories this "
                  "bridge may write to",
                  shown_length(path), path, shown_length(resolved), resolved);
}

}  // namespace

void write_file_b64(function_note& note, const function_reply& reply, const function_ids& ids,
                    std::optional<std::string_view> args) {
  note.kind = function_kind::write_file;
  auto fail = [&](const char* message) {
    function_note_error(note, message);
    send_function_error(reply, ids, message);
  };
  json_kind kind{};
  std::string_view raw_path;
  if (!args || !json_find(kind, raw_path, *args, "path") || kind != json_kind::string ||
      raw_path.empty()) {
    fail("write_file_b64 requires args.path");
    return;
  }
  std::unique_ptr<char[]> path(new (std::nothrow) char[raw_path.size() + 1]);
  if (!path) {
    fail("out of memory");
    return;
  }
  size_t path_length = 0;
  // A path with an escaped zero byte would name a different, shorter path
  // once handed to the system; it is refused as malformed.
  if (!json_get_string(std::span<char>(path.get(), raw_path.size() + 1), path_length, *args,
                       "path") ||
      std::strlen(path.get()) != path_length) {
    fail("write_file_b64: malformed args.path");
    return;
  }
  note.understood = true;
  std::snprintf(note.path, sizeof note.path, "%s", path.get());
  note.path[json_utf8_trim(note.path)] = '\0';

  std::string_view data_b64;
  if (!json_find(kind, data_b64, *args, "dataB64") || kind != json_kind::string) {
    fail("write_file_b64 requires args.dataB64");
    return;
  }

  write_file_plan plan;
  json_get_long(plan.offset, *args, "offset");
  if (plan.offset < append_offset) {
    fail("write_file_b64: offset must be >= -1");
    return;
  }
  int truncate_flag = plan.offset == 0 ? 1 : 0;
  (void)json_get_bool(truncate_flag, *args, "truncate");
  plan.truncate = truncate_flag != 0;
  note.offset = plan.offset;
  note.truncate = plan.truncate;
  if (plan.offset == append_offset && plan.truncate) {
    fail("write_file_b64: cannot combine offset=-1 (append) with truncate=true");
    return;
  }

  // Three bytes per four digits, and room for a final partial group.
  size_t capacity = data_b64.size() / 4 * 3 + 4;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[capacity]);
  if (!data) {
    fail("out of memory");
    return;
  }
  size_t length = base64_decode(std::span<uint8_t>(data.get(), capacity), data_b64);
  if (length == 0 && !data_b64.empty()) {
    fail("write_file_b64: invalid base64");
    return;
  }
  note.bytes = length;

  // Confined sessions' files only: the path resolved as the system would
  // resolve it, and written by that resolved path.
  char resolved[confine_path_size];
  const char* target = path.get();
  if (confine_active()) {
    int where = confine_check_path(resolved, path.get());
    if (where != 0) {
      char message[router_error_size];
      if (where > 0)
        outside_message(message, path.get(), resolved);
      else
        std::snprintf(message, sizeof message,
                      "write_file_b64: open failed: the path cannot be resolved (%s)",
                      std::strerror(errno));
      fail(message);
      return;
    }
    target = resolved;
    plan.no_links = true;
  }

  long long total_size = 0;
  const char* error = nullptr;
  if (write_file_store(total_size, error, target, std::span<const uint8_t>(data.get(), length),
                       plan) != 0) {
    fail(error);
    return;
  }
  char result[result_size];
  int n = std::snprintf(result, sizeof result, "{\"bytesWritten\":%zu,\"totalSize\":%lld}", length,
                        total_size);
  send_function_result(reply, ids, std::string_view(result, static_cast<size_t>(n)));
}
