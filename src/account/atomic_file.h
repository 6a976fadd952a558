// Rewriting a file whole while other processes may do the same: an advisory
// lock file held around the read-modify-write, and a private temporary file
// with a name of its own, flushed to the disk and renamed over the target, so
// that readers see the old file or the new one and never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/files.h"

// How long a save waits for another process to release the lock. A holder
// keeps it for one read, write and flush (milliseconds); a lock held longer
// belongs to a stuck process, and the bridge's loop must not wait on it for
// long.
inline constexpr int atomic_file_lock_wait_ms = 5000;

// Room for a target path (at most 1023 bytes) and the temporary file's suffix
// ".<16 hex digits>.tmp".
inline constexpr size_t atomic_file_path_size = 1024 + 32;

// An advisory lock taken on a lock file; released when the object goes away.
struct atomic_file_lock {
  files_lock_handle handle = files_no_lock;  // the open lock file; files_no_lock when not held
  atomic_file_lock() = default;
  ~atomic_file_lock();
  atomic_file_lock(const atomic_file_lock&) = delete;
  atomic_file_lock& operator=(const atomic_file_lock&) = delete;
};

// Takes the exclusive advisory lock on the file `lock_path` (created
// owner-only when missing; never a symbolic link's target), waiting up to
// `wait_ms` for another holder to let go. Returns 0 with the lock held; -1
// when it was still held elsewhere at the end of the wait; -2 when the lock
// file cannot be opened or locked at all. Another open of the same file in
// this process counts as another holder.
[[nodiscard]] int atomic_file_lock_take(atomic_file_lock& lock, const char* lock_path, int wait_ms);

// Releases the lock (if held) and closes the lock file; the file stays, since
// removing it would let two processes lock two different files.
void atomic_file_lock_release(atomic_file_lock& lock);

// A temporary file being written beside its target.
struct atomic_file {
  FILE* stream = nullptr;  // open for writing between begin and commit/abort
  char temp_path[atomic_file_path_size] = {};
  char target[atomic_file_path_size] = {};
};

// Creates "<target>.<16 random hex digits>.tmp" exclusively (never an existing
// file or link, whatever a crashed writer left behind), readable and writable
// by the owner only on POSIX, and opens it for writing in `out.stream` (text
// mode on Windows). Returns 0, or -1 with nothing created.
[[nodiscard]] int atomic_file_begin(atomic_file& out, const char* target);

// Flushes the stream to the disk, closes it and renames the temporary file
// over the target. Returns 0; -1 when any write, the flush or the rename
// failed, with the temporary file removed and the target untouched.
[[nodiscard]] int atomic_file_commit(atomic_file& f);

// Closes and removes the temporary file; the target is untouched.
void atomic_file_abort(atomic_file& f);
