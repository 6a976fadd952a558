// Files and folders as the program keeps them: where each user's settings
// live, owner-only folders, advisory lock files, a new private file flushed to
// the disk and renamed over its target, writes into a regular file at an
// offset, the running program's own file and whether a file may be trusted to
// replace it, and the limit on open files. Part of the platform layer: POSIX
// calls and the Windows system and C runtime calls differ only in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// The separator the system's own paths are written with.
#ifdef _WIN32
inline constexpr char files_separator = '\\';
#else
inline constexpr char files_separator = '/';
#endif

// Room for the texts the describing calls below write.
inline constexpr size_t files_text_size = 128;

// ---- Folders

// The folder each user's programs keep their settings in: on POSIX
// $XDG_CONFIG_HOME when set and not empty, else <home>/.config (the home
// folder: $HOME when set, even empty, else the user's passwd entry); on
// Windows <profile>\AppData\Roaming (the system's profile folder, else
// USERPROFILE). A home or profile folder of at most 511 bytes must exist even
// where XDG_CONFIG_HOME names the folder. Returns 0, or -1 when there is none
// or the path does not fit `out` (out empty).
[[nodiscard]] int files_config_dir(std::span<char> out);

// Creates the folder `path` when missing, owner-only on POSIX (whatever the
// umask says; a folder that exists is left as it is). Failures are not
// reported: whatever uses the folder next fails instead.
void files_make_dir(const char* path);

// Makes the folder `name` in the system's temporary folder (POSIX: TMPDIR, or
// /tmp when unset or empty, the name followed by "-<user id>"; Windows: the
// temporary path, which is the user's own, or "C:\" itself when the system
// has none) and checks, on POSIX, that it is a real folder of this
// user that nobody else may write to (in a shared temporary folder another
// user could have made it first). Returns null with its path in `out`; else
// what was refused: the folder (in `out`), or the temporary folder itself
// when the path would not fit (valid while the environment is unchanged).
[[nodiscard]] const char* files_private_temp_dir(std::span<char> out, const char* name);

// ---- Lock files

// An open lock file (a descriptor or a HANDLE), files_no_lock when none.
using files_lock_handle = intptr_t;
inline constexpr files_lock_handle files_no_lock = -1;

// Opens the lock file `path`, creating it owner-only when missing and never
// through a symbolic link. Returns its handle, or files_no_lock.
[[nodiscard]] files_lock_handle files_lock_open(const char* path);

// One try at the exclusive advisory lock on the open file, without waiting.
// Returns 0 when taken; 1 when held elsewhere (another open of the same file
// in this process counts); -1 when the file cannot be locked at all.
[[nodiscard]] int files_lock_try(files_lock_handle h);

// Releases the lock, if held, and closes the file; the file stays.
void files_lock_close(files_lock_handle h);

// Which process holds the lock on the open lock file `h` (held elsewhere),
// as "process <pid> (<name>)", or "process <pid>" when its name cannot be
// read, into `out`; returns 0. -1 with `out` empty when the system does not
// tell (Linux tells in /proc/locks: the process that took the lock).
[[nodiscard]] int files_lock_holder(files_lock_handle h, std::span<char> out);

// ---- Replacing a file whole

// Creates `path` exclusively (never an existing file or link), readable and
// writable by the owner only on POSIX, and opens it for writing (text mode on
// Windows). Returns the stream, or null with errno set (EEXIST: the name is
// taken) and nothing left behind.
[[nodiscard]] FILE* files_create_exclusive(const char* path);

// Makes what was written to the stream's file reach the disk (flush the
// stream first). Returns 0, or -1.
[[nodiscard]] int files_sync(FILE* f);

// Renames `from` over `to`, replacing it. With `durable` the rename itself is
// made to reach the disk too (POSIX: the folder is flushed; Windows: written
// through). Returns 0, or -1 (files_replace_error tells why).
[[nodiscard]] int files_replace(const char* from, const char* to, bool durable);

// The name of the call files_replace makes, for messages: "rename" on POSIX,
// "MoveFileEx" on Windows.
extern const char* const files_replace_call;

// Why the last files_replace failed, as messages quote it: the system's text
// for errno on POSIX, the system error code in decimal on Windows. The
// returned text lives as long as `out`.
const char* files_replace_error(char (&out)[files_text_size]);

// ---- Writing into a file

// A file open for writing; closed (without a report) when the owner goes
// away unless files_close closed it first.
struct files_writer {
  int fd = -1;  // a descriptor (the C runtime's on Windows); -1 when closed
  files_writer() = default;
  ~files_writer();
  files_writer(const files_writer&) = delete;
  files_writer& operator=(const files_writer&) = delete;
};

// Opens the file `path` for writing in binary, creating it when missing (on
// POSIX readable by everyone and writable by the owner, less the umask), with
// every write going to its end when `append`. Only a regular file is opened:
// an existing target is looked at first, so that nothing else is even opened
// (a FIFO, a device, a named pipe have effects of their own; the open itself
// never waits), and what was opened is looked at again. Returns 0; -1 when it
// cannot be opened; -2 when it is not a regular file (nothing is open then).
// With `no_links` (POSIX), any symbolic link anywhere on the path fails the
// open (-1): the path was resolved and checked beforehand, and a link swapped
// in since must not lead the write elsewhere.
[[nodiscard]] int files_open_regular(files_writer& out, const char* path, bool append,
                                     bool no_links = false);

// Writes all of `data`: at `offset` when it is positive, else at the file's
// position (its start, or its end when appending). Returns 0; -1 when a write
// failed; -2 when the offset could not be reached. Bytes written before a
// failure stay.
[[nodiscard]] int files_write_all(const files_writer& f, std::span<const uint8_t> data,
                                  long offset);

// Cuts or extends the file to `size` bytes. Returns 0, or -1.
[[nodiscard]] int files_truncate(const files_writer& f, long long size);

// The file's size now, or -1 when the system does not tell.
[[nodiscard]] long long files_size(const files_writer& f);

// Closes the file. Returns 0, or -1 when the system reports a failed write
// only now (as some network file systems do); closed either way.
[[nodiscard]] int files_close(files_writer& f);

// ---- The program's own file

inline constexpr size_t files_exe_path_size = 4096;  // at most 4095 bytes and a zero

// The running program's own file: the link /proc/self/exe on POSIX, the module
// file name on Windows. Returns true with `out` set, false when the system
// does not tell.
[[nodiscard]] bool files_executable_path(char (&out)[files_exe_path_size]);

// Whether the file `path` may replace the program: a regular file that only
// this user can change (POSIX: judged as itself when it is a symbolic link,
// owned by this user or root, writable by nobody else, group write allowed
// only for the user's own private group). Returns 1 when it may; 0 when it
// may not, with `why` saying why; -1 when there is no such file.
[[nodiscard]] int files_trusted(const char* path, const char*& why);

// Whether the file `path` holds a program this system can run: on POSIX an
// ELF executable of this machine's architecture and word size, on Windows a
// PE image for this machine. Returns 1 when it does; 0 when it does not, with
// `why` saying what it is instead; -1 when it cannot be read.
[[nodiscard]] int files_native_program(const char* path, const char*& why);

// Makes `to` a copy of the file `from` (on POSIX a second name for the same
// file when both are on one file system), replacing whatever `to` was.
// Returns 0, or -1.
[[nodiscard]] int files_keep_copy(const char* from, const char* to);

// 1 when `path` itself is a symbolic link (Windows: a reparse point, such as a
// symbolic link or a junction); 0 when it is anything else or does not exist.
[[nodiscard]] int files_is_link(const char* path);

// ---- Limits

// Raises the soft limit on open files to `target` (or the hard limit when
// lower). Returns 0 when nothing needed doing or it was done (always on
// Windows, which has no such limit); -1 when it could not be raised, with
// `before` the limit that stays and errno set.
[[nodiscard]] int files_raise_open_limit(int target, unsigned long& before);
