#include "account/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <time.h>
#include <unistd.h>
#endif

#include "crypto/random.h"
#include "platform/clock.h"
#include "util/hex.h"

namespace {

// Random bytes in a temporary file's name: enough that names never collide
// by chance; a collision (or a planted file) only costs another try.
constexpr size_t temp_name_random_bytes = 8;
constexpr int temp_name_tries = 8;
// Pauses between tries for a held lock: short at first, since holders are
// quick, and never so long that the wait overshoots its bound by much.
constexpr int lock_first_pause_ms = 1;
constexpr int lock_longest_pause_ms = 20;

// ---- The platform pieces: the lock file, the exclusive
// create, flushing to the disk and the replacing rename.

#ifdef _WIN32

HANDLE as_handle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// Opens (creating) the lock file. Returns its handle, or -1.
intptr_t open_lock_file(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}
// One try at the lock: 0 taken, 1 held elsewhere, -1 failed.
int try_lock(intptr_t h) {
  OVERLAPPED at{};
  if (LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &at))
    return 0;
  return GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
}
void close_lock_file(intptr_t h) {
  OVERLAPPED at{};
  (void)UnlockFileEx(as_handle(h), 0, MAXDWORD, MAXDWORD, &at);
  CloseHandle(as_handle(h));
}

// Creates `path` exclusively. Returns the stream, or nullptr with errno set.
FILE* create_exclusive(const char* path) {
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  FILE* f = _fdopen(fd, "w");
  if (f == nullptr) _close(fd);
  return f;
}
int sync_to_disk(FILE* f) {
  return _commit(_fileno(f)) == 0 ? 0 : -1;
}
int replace_target(const char* from, const char* to) {
  // A plain rename refuses an existing target there.
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

#else

intptr_t open_lock_file(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd;
}
int try_lock(intptr_t fd) {
  for (;;) {
    if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 1 : -1;
  }
}
void close_lock_file(intptr_t fd) {
  // Closing the only descriptor of the open file releases its lock.
  close(static_cast<int>(fd));
}

FILE* create_exclusive(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Exactly owner read and write, whatever the umask took away.
  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    close(fd);
    unlink(path);
    errno = e;
    return nullptr;
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    int e = errno;
    close(fd);
    unlink(path);
    errno = e;
  }
  return f;
}
int sync_to_disk(FILE* f) {
  return fsync(fileno(f)) == 0 ? 0 : -1;
}
// Makes the rename itself durable: the directory entry lives in the directory.
void sync_directory_of(const char* path) {
  char dir[atomic_file_path_size];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  size_t n = static_cast<size_t>(slash - path);
  if (n == 0) n = 1;  // the root directory
  if (n >= sizeof dir) return;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}
int replace_target(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return -1;
  sync_directory_of(to);
  return 0;
}

#endif

// Writes a fresh name for the temporary file of `target` into `out`.
// Returns 0, or -1 when the random source fails or the name does not fit.
int temp_name(char (&out)[atomic_file_path_size], const char* target) {
  uint8_t raw[temp_name_random_bytes];
  char hex[2 * temp_name_random_bytes + 1];
  if (random_bytes(raw) != 0 || hex_encode(hex, raw) != 2 * temp_name_random_bytes) return -1;
  int n = std::snprintf(out, sizeof out, "%s.%s.tmp", target, hex);
  return n > 0 && static_cast<size_t>(n) < sizeof out ? 0 : -1;
}

}  // namespace

atomic_file_lock::~atomic_file_lock() {
  atomic_file_lock_release(*this);
}

int atomic_file_lock_take(atomic_file_lock& lock, const char* lock_path, int wait_ms) {
  atomic_file_lock_release(lock);
  intptr_t h = open_lock_file(lock_path);
  if (h == -1) return -2;
  const long long deadline = monotonic_ms() + (wait_ms > 0 ? wait_ms : 0);
  int pause = lock_first_pause_ms;
  for (;;) {
    int r = try_lock(h);
    if (r == 0) {
      lock.handle = h;
      return 0;
    }
    long long left = deadline - monotonic_ms();
    if (r < 0 || left <= 0) {
      close_lock_file(h);
      return r < 0 ? -2 : -1;
    }
    clock_sleep_ms(static_cast<int>(left < pause ? left : pause));
    pause = pause * 2 < lock_longest_pause_ms ? pause * 2 : lock_longest_pause_ms;
  }
}

void atomic_file_lock_release(atomic_file_lock& lock) {
  if (lock.handle == -1) return;
  close_lock_file(lock.handle);
  lock.handle = -1;
}

int atomic_file_begin(atomic_file& out, const char* target) {
  out.stream = nullptr;
  out.temp_path[0] = '\0';
  int n = std::snprintf(out.target, sizeof out.target, "%s", target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof out.target) return -1;
  for (int i = 0; i < temp_name_tries; ++i) {
    if (temp_name(out.temp_path, target) != 0) break;
    out.stream = create_exclusive(out.temp_path);
    if (out.stream != nullptr) return 0;
    // Only a name that is taken is worth another try.
    if (errno != EEXIST) break;
  }
  out.temp_path[0] = '\0';
  return -1;
}

int atomic_file_commit(atomic_file& f) {
  if (f.stream == nullptr) return -1;
  // The temporary file is about to become the only copy: it must be whole and
  // on the disk before the rename makes it the real one.
  bool ok = std::fflush(f.stream) == 0 && std::ferror(f.stream) == 0;
  ok = ok && sync_to_disk(f.stream) == 0;
  ok = std::fclose(f.stream) == 0 && ok;
  f.stream = nullptr;
  if (ok && replace_target(f.temp_path, f.target) == 0) {
    f.temp_path[0] = '\0';
    return 0;
  }
  (void)std::remove(f.temp_path);
  f.temp_path[0] = '\0';
  return -1;
}

void atomic_file_abort(atomic_file& f) {
  if (f.stream != nullptr) std::fclose(f.stream);
  f.stream = nullptr;
  if (f.temp_path[0] != '\0') (void)std::remove(f.temp_path);
  f.temp_path[0] = '\0';
}
