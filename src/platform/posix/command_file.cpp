// Staged commands on POSIX: one owner-only directory per step under the
// temporary directory, holding one owner-only file.
#include "platform/command_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace {

constexpr const char* fallback_base = "/tmp";
constexpr const char* dir_prefix = "/quillmote-step-";
constexpr const char* file_name = "command";
// Owner-only, whatever the umask says.
constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;

// Whether `dir` may hold staged files (see command_file_base).
bool usable_base(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  size_t n = std::strlen(dir);
  if (n > command_file_base_max) return false;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(dir[i]);
    // The path is written into the shell's input as one quoted word.
    if (c == '\'' || c < 0x20 || c == 0x7f) return false;
  }
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Where others may write, only the sticky bit keeps them from renaming this
  // user's directory and putting one of theirs in its place.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// "<base>/quillmote-step-<name>" into `out`; false when it does not fit.
bool dir_path(std::span<char> out, const char* base, std::string_view name) {
  if (base == nullptr || base[0] == '\0' || name.empty() || name.size() > command_file_name_max)
    return false;
  int n = std::snprintf(out.data(), out.size(), "%s%s%.*s", base, dir_prefix,
                        static_cast<int>(name.size()), name.data());
  return n > 0 && static_cast<size_t>(n) < out.size();
}

int write_all(int fd, std::span<const uint8_t> text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes the file inside the directory just made (open as `dir_fd`).
int fill(int dir_fd, std::span<const uint8_t> text) {
  // The directory must be the one made: this user's, nobody else's to enter.
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  if (fchmod(dir_fd, dir_mode) != 0) return -1;
  int raw;
  do {
    raw =
        openat(dir_fd, file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return -1;
  unique_fd file(raw);
  if (fchmod(file.fd, file_mode) != 0 || write_all(file.fd, text) != 0) return -1;
  if (close(file.release()) != 0 && errno != EINTR) return -1;
  return 0;
}

}  // namespace

bool command_file_supported() {
  return true;
}

int command_file_choose_base(std::span<char, command_file_base_max + 1> out, const char* tmpdir) {
  auto pick = [&](const char* dir) {
    if (!usable_base(dir)) return false;
    // "/tmp/" and "/tmp" are the same place; paths stay free of double slashes.
    size_t n = std::strlen(dir);
    while (n > 1 && dir[n - 1] == '/') --n;
    if (n == 1) return false;  // the root itself is no temporary directory
    std::memcpy(out.data(), dir, n);
    out[n] = '\0';
    return true;
  };
  if (pick(tmpdir) || pick(fallback_base)) return 0;
  out[0] = '\0';
  return -1;
}

const char* command_file_base() {
  static char base[command_file_base_max + 1];
  static bool chosen = false;
  if (!chosen) {
    (void)command_file_choose_base(base, std::getenv("TMPDIR"));
    chosen = true;
  }
  return base;
}

int command_file_stage(std::span<char, command_file_path_size> path, const char* base,
                       std::string_view name, std::span<const uint8_t> text) {
  path[0] = '\0';
  char dir[command_file_path_size];
  if (!dir_path(dir, base, name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A directory of this name that already exists is somebody else's doing.
  if (mkdir(dir, dir_mode) != 0) return -1;
  int raw = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    (void)rmdir(dir);
    errno = e;
    return -1;
  }
  unique_fd dir_fd(raw);
  int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, file_name);
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) errno = ENAMETOOLONG;
  if (n <= 0 || static_cast<size_t>(n) >= path.size() || fill(dir_fd.fd, text) != 0) {
    int e = errno;
    (void)unlinkat(dir_fd.fd, file_name, 0);
    (void)rmdir(dir);
    path[0] = '\0';
    errno = e;
    return -1;
  }
  return 0;
}

void command_file_remove(const char* base, std::string_view name) {
  char dir[command_file_path_size];
  if (!dir_path(dir, base, name)) return;
  char file[command_file_path_size + 16];
  std::snprintf(file, sizeof file, "%s/%s", dir, file_name);
  (void)unlink(file);
  (void)rmdir(dir);
}
