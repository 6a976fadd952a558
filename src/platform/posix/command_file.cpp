// Staged commands on POSIX: one owner-only directory per step under a
// directory nobody else can change, holding one owner-only file.
#include "platform/command_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace {

constexpr const char* fallback_base = "/tmp";
constexpr const char* dir_prefix = "quillmote-step-";
constexpr const char* file_name = "command";
// Owner-only, whatever the umask says.
constexpr mode_t dir_mode = 0700;
constexpr mode_t file_mode = 0600;

// Whether nobody but this user (and root) can remove, rename or add entries
// of the directory `st` describes: it is owned by one of them, and either
// nobody else may write to it or it is sticky (then others can touch only
// their own entries; the owner of a sticky directory still can touch all,
// which is why the owner matters too).
bool nobody_else_changes(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Whether every directory from the root down to `resolved` (an absolute path
// without links, "." or "..") is one nobody else can change: then nobody else
// can swap any part of a path beneath it either.
bool every_part_trusted(const char* resolved) {
  char part[command_file_base_max + 1];
  const size_t n = std::strlen(resolved);
  if (n == 0 || n >= sizeof part || resolved[0] != '/') return false;
  for (size_t end = 1; end <= n; ++end) {
    if (end < n && resolved[end] != '/') continue;
    std::memcpy(part, resolved, end);
    part[end] = '\0';
    struct stat st {};
    if (lstat(part, &st) != 0 || !nobody_else_changes(st)) return false;
  }
  return true;
}

// Whether `dir` may hold staged files (see command_file_base); its resolved
// path in `out` when it may.
bool usable_base(std::span<char, command_file_base_max + 1> out, const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  if (std::strlen(dir) > command_file_base_max) return false;
  char resolved[PATH_MAX];
  if (realpath(dir, resolved) == nullptr) return false;
  const size_t n = std::strlen(resolved);
  if (n > command_file_base_max || n == 1) return false;  // the root itself is no such place
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(resolved[i]);
    // The path is written into the shell's input as one quoted word.
    if (c == '\'' || c < 0x20 || c == 0x7f) return false;
  }
  if (!every_part_trusted(resolved)) return false;
  std::memcpy(out.data(), resolved, n + 1);
  return true;
}

// Writes `value` in decimal into `out` (room for 21 bytes); async-signal-safe.
size_t put_decimal(char* out, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Appends `s` at `at` while it fits below `cap`; returns the new end, or cap
// when it did not fit. Async-signal-safe.
size_t put_text(char* out, size_t at, size_t cap, const char* s, size_t len) {
  if (at >= cap || len >= cap - at) return cap;
  std::memcpy(out + at, s, len);
  out[at + len] = '\0';
  return at + len;
}

// "<base>/quillmote-step-<pid>-<name>" into `out`; false when it does not
// fit. The process id lets a later start tell a dead bridge's directories
// from a running one's. Async-signal-safe.
bool dir_path_of(char* out, size_t cap, const char* base, long pid, const char* name,
                 size_t name_len) {
  if (base == nullptr || base[0] == '\0' || name_len == 0 || name_len > command_file_name_max)
    return false;
  char number[24];
  const size_t digits = put_decimal(number, static_cast<unsigned long>(pid));
  size_t at = put_text(out, 0, cap, base, std::strlen(base));
  at = put_text(out, at, cap, "/", 1);
  at = put_text(out, at, cap, dir_prefix, std::strlen(dir_prefix));
  at = put_text(out, at, cap, number, digits);
  at = put_text(out, at, cap, "-", 1);
  at = put_text(out, at, cap, name, name_len);
  return at < cap;
}

bool dir_path(std::span<char> out, const char* base, std::string_view name) {
  return dir_path_of(out.data(), out.size(), base, static_cast<long>(getpid()), name.data(),
                     name.size());
}

// The staged directories of this process, so that a stop by signal removes
// them as an ordinary end of the step would. Written on the thread that
// stages (a slot is filled before it is marked live), read by the handler.
constexpr size_t tracked_max = 4096;
struct tracked_dir {
  std::atomic<int> live{0};
  const char* base = nullptr;
  char name[command_file_name_max + 1] = {};
};
tracked_dir tracked[tracked_max];
std::atomic<bool> handlers_set{false};

// Removes one staged directory and its file; async-signal-safe.
void remove_tracked(const tracked_dir& t) {
  char dir[command_file_path_size];
  if (!dir_path_of(dir, sizeof dir, t.base, static_cast<long>(getpid()), t.name,
                   std::strlen(t.name)))
    return;
  char file[command_file_path_size + 16];
  size_t at = put_text(file, 0, sizeof file, dir, std::strlen(dir));
  at = put_text(file, at, sizeof file, "/", 1);
  at = put_text(file, at, sizeof file, file_name, std::strlen(file_name));
  if (at < sizeof file) (void)unlink(file);
  (void)rmdir(dir);
}

constexpr int cleaned_signals[] = {SIGTERM, SIGINT, SIGHUP};

// A stop by TERM, INT or HUP: the staged commands go, then the signal does
// what it would have done.
void on_stop_signal(int sig) {
  const int saved = errno;
  for (const tracked_dir& t : tracked)
    if (t.live.load(std::memory_order_acquire) == 1) remove_tracked(t);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(sig, &dfl, nullptr);
  (void)raise(sig);  // delivered once the handler returns
  errno = saved;
}

// Installs the handler for the signals whose default is to end the process,
// leaving alone any the program ignores or handles itself.
void set_handlers_once() {
  if (handlers_set.exchange(true)) return;
  for (int sig : cleaned_signals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = on_stop_signal;
    sigemptyset(&act.sa_mask);
    for (int other : cleaned_signals) sigaddset(&act.sa_mask, other);
    act.sa_flags = SA_RESTART;
    (void)sigaction(sig, &act, nullptr);
  }
}

void track(const char* base, std::string_view name) {
  set_handlers_once();
  for (tracked_dir& t : tracked) {
    if (t.live.load(std::memory_order_relaxed) != 0) continue;
    t.base = base;
    std::memcpy(t.name, name.data(), name.size());
    t.name[name.size()] = '\0';
    t.live.store(1, std::memory_order_release);
    return;
  }
  // More staged at once than slots: the next start clears what a signal leaves.
}

void untrack(const char* base, std::string_view name) {
  for (tracked_dir& t : tracked) {
    if (t.live.load(std::memory_order_relaxed) != 1 || std::strcmp(t.base, base) != 0) continue;
    if (std::string_view(t.name) != name) continue;
    t.live.store(0, std::memory_order_release);
    return;
  }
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

// The process id a staged directory's name carries, or -1 when the name is
// not one of a staged directory.
long staged_pid(const char* entry) {
  const size_t prefix = std::strlen(dir_prefix);
  if (std::strncmp(entry, dir_prefix, prefix) != 0) return -1;
  const char* p = entry + prefix;
  long pid = 0;
  size_t digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) pid = pid * 10 + (*p - '0');
  if (digits == 0 || *p != '-' || p[1] == '\0' || pid <= 0) return -1;
  return pid;
}

}  // namespace

bool command_file_supported() {
  return true;
}

int command_file_choose_base(std::span<char, command_file_base_max + 1> out,
                             const char* runtime_dir, const char* tmpdir) {
  if (usable_base(out, runtime_dir) || usable_base(out, tmpdir) || usable_base(out, fallback_base))
    return 0;
  out[0] = '\0';
  return -1;
}

int command_file_choose_base(std::span<char, command_file_base_max + 1> out, const char* tmpdir) {
  return command_file_choose_base(out, nullptr, tmpdir);
}

const char* command_file_base() {
  static char base[command_file_base_max + 1];
  static bool chosen = false;
  if (!chosen) {
    if (command_file_choose_base(base, std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR")) == 0)
      command_file_clear_stale(base);
    chosen = true;
  }
  return base;
}

size_t command_file_clear_stale(const char* base) {
  int raw = open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return 0;
  unique_fd base_fd(raw);
  int listing = dup(base_fd.fd);
  if (listing < 0) return 0;
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return 0;
  }
  size_t cleared = 0;
  const long self = static_cast<long>(getpid());
  while (const dirent* e = readdir(d)) {
    const long pid = staged_pid(e->d_name);
    if (pid < 0 || pid == self) continue;
    // A bridge that still runs keeps its own.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (fstatat(base_fd.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    int entry = openat(base_fd.fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) continue;
    (void)unlinkat(entry, file_name, 0);
    close(entry);
    if (unlinkat(base_fd.fd, e->d_name, AT_REMOVEDIR) == 0) ++cleared;
  }
  closedir(d);
  return cleared;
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
  track(base, name);
  int raw = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    (void)rmdir(dir);
    untrack(base, name);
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
    untrack(base, name);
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
  untrack(base, name);
}
