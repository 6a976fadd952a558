#include "account/atomic_file.h"

#include <cerrno>
#include <cstring>

#include "crypto/random.h"
#include "platform/clock.h"
#include "platform/files.h"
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
  files_lock_handle h = files_lock_open(lock_path);
  if (h == files_no_lock) return -2;
  const long long deadline = monotonic_ms() + (wait_ms > 0 ? wait_ms : 0);
  int pause = lock_first_pause_ms;
  for (;;) {
    int r = files_lock_try(h);
    if (r == 0) {
      lock.handle = h;
      return 0;
    }
    // The clock counts whole milliseconds: only once it has passed the
    // deadline has the whole bound surely gone by.
    long long left = deadline - monotonic_ms();
    if (r < 0 || left < 0) {
      files_lock_close(h);
      return r < 0 ? -2 : -1;
    }
    clock_sleep_ms(static_cast<int>(left < pause ? left : pause));
    pause = pause * 2 < lock_longest_pause_ms ? pause * 2 : lock_longest_pause_ms;
  }
}

void atomic_file_lock_release(atomic_file_lock& lock) {
  if (lock.handle == files_no_lock) return;
  files_lock_close(lock.handle);
  lock.handle = files_no_lock;
}

int atomic_file_begin(atomic_file& out, const char* target) {
  out.stream = nullptr;
  out.temp_path[0] = '\0';
  int n = std::snprintf(out.target, sizeof out.target, "%s", target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof out.target) return -1;
  for (int i = 0; i < temp_name_tries; ++i) {
    if (temp_name(out.temp_path, target) != 0) break;
    out.stream = files_create_exclusive(out.temp_path);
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
  ok = ok && files_sync(f.stream) == 0;
  ok = std::fclose(f.stream) == 0 && ok;
  f.stream = nullptr;
  if (ok && files_replace(f.temp_path, f.target, true) == 0) {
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
