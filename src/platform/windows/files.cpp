// Files and folders on Windows: the system's profile folder, lock files held
// with LockFileEx, MoveFileExA, and the C runtime's descriptors for files the
// program writes.
#include "platform/files.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// shlobj.h needs the types of windows.h.
#include <shlobj.h>

#include <cstdlib>

namespace {

// The profile folder is taken into a buffer of this size.
constexpr size_t home_dir_size = 512;
// One _write takes an unsigned int count; pieces of 1 GiB stay well inside it.
constexpr size_t write_piece_max = 1073741824;

// The profile folder: the system's, else USERPROFILE. Returns 0, or -1 when
// there is none or it does not fit.
int home_folder(char (&out)[home_dir_size]) {
  char profile[MAX_PATH];
  const char* home = nullptr;
  if (SHGetFolderPathA(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile) == S_OK)
    home = profile;
  else
    home = std::getenv("USERPROFILE");
  if (home == nullptr) return -1;
  const int n = std::snprintf(out, sizeof out, "%s", home);
  return n >= 0 && static_cast<size_t>(n) < sizeof out ? 0 : -1;
}

HANDLE as_handle(files_lock_handle h) {
  return reinterpret_cast<HANDLE>(h);
}

bool is_regular(unsigned short mode) {
  return (mode & _S_IFMT) == _S_IFREG;
}

// The error of the last failed files_replace.
DWORD last_replace_error = 0;

}  // namespace

int files_config_dir(std::span<char> out) {
  if (out.empty()) return -1;
  out[0] = '\0';
  char home[home_dir_size];
  if (home_folder(home) != 0) return -1;
  const int n = std::snprintf(out.data(), out.size(), "%s\\AppData\\Roaming", home);
  // A path cut short would name some other folder.
  if (n < 0 || static_cast<size_t>(n) >= out.size()) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

void files_make_dir(const char* path) {
  (void)_mkdir(path);
}

const char* files_private_temp_dir(std::span<char> out, const char* name) {
  char temp[MAX_PATH] = {};
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) {
    std::snprintf(out.data(), out.size(), "C:\\");
    return nullptr;
  }
  const char* sep = temp[n - 1] == '\\' ? "" : "\\";
  std::snprintf(out.data(), out.size(), "%s%s%s", temp, sep, name);
  (void)_mkdir(out.data());
  return nullptr;
}

files_lock_handle files_lock_open(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? files_no_lock : reinterpret_cast<files_lock_handle>(h);
}

int files_lock_try(files_lock_handle h) {
  OVERLAPPED at{};
  if (LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &at))
    return 0;
  return GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
}

void files_lock_close(files_lock_handle h) {
  if (h == files_no_lock) return;
  OVERLAPPED at{};
  (void)UnlockFileEx(as_handle(h), 0, MAXDWORD, MAXDWORD, &at);
  CloseHandle(as_handle(h));
}

FILE* files_create_exclusive(const char* path) {
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  FILE* f = _fdopen(fd, "w");
  if (f == nullptr) _close(fd);
  return f;
}

int files_sync(FILE* f) {
  return _commit(_fileno(f)) == 0 ? 0 : -1;
}

const char* const files_replace_call = "MoveFileEx";

int files_replace(const char* from, const char* to, bool durable) {
  // A plain rename refuses an existing target here.
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (MoveFileExA(from, to, flags)) return 0;
  last_replace_error = GetLastError();
  return -1;
}

const char* files_replace_error(char (&out)[files_text_size]) {
  std::snprintf(out, sizeof out, "%lu", static_cast<unsigned long>(last_replace_error));
  return out;
}

files_writer::~files_writer() {
  if (fd >= 0) _close(fd);
}

// Links are not refused here: confinement, whose checked paths ask for it,
// never runs on Windows.
int files_open_regular(files_writer& out, const char* path, bool append, bool) {
  // Opening a named pipe connects to its server: nothing but a regular file
  // is even opened.
  struct _stat64 before {};
  if (_stat64(path, &before) == 0 && !is_regular(before.st_mode)) return -2;
  // Binary mode: no line-end translation of the bytes.
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY;
  if (append) flags |= _O_APPEND;
  int raw = _open(path, flags, _S_IREAD | _S_IWRITE);
  if (raw < 0) return -1;
  // What was opened may not be what was looked at (device names such as NUL
  // or CON have no file behind them, and the path may have changed).
  struct _stat64 opened {};
  if (_fstat64(raw, &opened) != 0 || !is_regular(opened.st_mode)) {
    _close(raw);
    return -2;
  }
  if (out.fd >= 0) _close(out.fd);
  out.fd = raw;
  return 0;
}

int files_write_all(const files_writer& f, std::span<const uint8_t> data, long offset) {
  if (offset > 0 && _lseeki64(f.fd, offset, SEEK_SET) < 0) return -2;
  size_t done = 0;
  while (done < data.size()) {
    size_t piece = data.size() - done < write_piece_max ? data.size() - done : write_piece_max;
    int n = _write(f.fd, data.data() + done, static_cast<unsigned>(piece));
    if (n < 1) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int files_truncate(const files_writer& f, long long size) {
  return _chsize_s(f.fd, size) == 0 ? 0 : -1;
}

long long files_size(const files_writer& f) {
  struct _stat64 st {};
  return _fstat64(f.fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int files_close(files_writer& f) {
  int fd = f.fd;
  f.fd = -1;
  return _close(fd) == 0 ? 0 : -1;
}

bool files_executable_path(char (&out)[files_exe_path_size]) {
  DWORD n = GetModuleFileNameA(nullptr, out, files_exe_path_size);
  return n >= 1 && n < files_exe_path_size;
}

int files_trusted(const char* path, const char*& why) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  why = (st.st_mode & S_IFMT) != S_IFREG ? "not a regular file" : nullptr;
  return why == nullptr ? 1 : 0;
}

int files_raise_open_limit(int, unsigned long&) {
  return 0;  // no per-process limit on handles to raise
}

namespace {

// Where the DOS stub keeps the offset of the PE signature, and the image's
// machine field just after that signature.
constexpr long pe_offset_field = 0x3c;

constexpr unsigned native_pe_machine() {
#if defined(__x86_64__) || defined(_M_X64)
  return 0x8664;  // IMAGE_FILE_MACHINE_AMD64
#elif defined(__aarch64__) || defined(_M_ARM64)
  return 0xaa64;  // IMAGE_FILE_MACHINE_ARM64
#elif defined(__i386__) || defined(_M_IX86)
  return 0x14c;  // IMAGE_FILE_MACHINE_I386
#else
  return 0;
#endif
}

}  // namespace

int files_native_program(const char* path, const char*& why) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  unsigned char dos[64] = {};
  unsigned char pe[6] = {};
  bool ok = std::fread(dos, 1, sizeof dos, f) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z';
  if (ok) {
    const long at = static_cast<long>(dos[pe_offset_field] | (dos[pe_offset_field + 1] << 8) |
                                      (dos[pe_offset_field + 2] << 16));
    ok = std::fseek(f, at, SEEK_SET) == 0 && std::fread(pe, 1, sizeof pe, f) == sizeof pe &&
         pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0;
  }
  std::fclose(f);
  if (!ok) {
    why = "it is not a Windows executable";
    return 0;
  }
  const unsigned machine = static_cast<unsigned>(pe[4] | (pe[5] << 8));
  if (native_pe_machine() != 0 && machine != native_pe_machine()) {
    why = "it is an executable for another architecture";
    return 0;
  }
  why = nullptr;
  return 1;
}

int files_is_link(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
             ? 1
             : 0;
}

int files_keep_copy(const char* from, const char* to) {
  return CopyFileA(from, to, FALSE) ? 0 : -1;
}

int files_lock_holder(files_lock_handle, std::span<char> out) {
  if (!out.empty()) out[0] = '\0';
  return -1;
}
