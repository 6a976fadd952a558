// Files and folders on POSIX.
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/confine_posix.h"
#include "platform/posix/unique_fd.h"

namespace {

// The home folder is taken into a buffer of this size.
constexpr size_t home_dir_size = 512;
// Room for the folder of a file whose rename is flushed.
constexpr size_t dir_path_size = 1056;
// Owner-only folders and files, whatever the umask says.
constexpr mode_t private_dir_mode = 0700;
constexpr mode_t private_file_mode = 0600;
// Files written on request are readable by everyone and writable by the
// owner, less whatever the umask removes, as for any file a user's program
// writes.
constexpr mode_t written_file_mode = 0644;

// The home folder: $HOME when set (even empty), else the passwd entry's.
// Returns 0, or -1 when there is none or it does not fit.
int home_folder(char (&out)[home_dir_size]) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    const struct passwd* pw = ::getpwuid(::getuid());
    if (pw != nullptr) home = pw->pw_dir;
  }
  if (home == nullptr) return -1;
  const int n = std::snprintf(out, sizeof out, "%s", home);
  return n >= 0 && static_cast<size_t>(n) < sizeof out ? 0 : -1;
}

// Makes the rename itself durable: the folder entry lives in the folder.
void sync_directory_of(const char* path) {
  char dir[dir_path_size];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  size_t n = static_cast<size_t>(slash - path);
  if (n == 0) n = 1;  // the root folder
  if (n >= sizeof dir) return;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// True when `gid` is this user's own private group, the one a system with a
// group per user (and a umask of 002) gives every new file: named after the
// user, and with no member but the user, neither listed nor by having it as
// primary group. Group write there lets nobody else change the file.
bool is_private_group(gid_t gid) {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_name == nullptr) return false;
  const std::string user = pw->pw_name;  // the entry is overwritten by the next lookup
  const bool primary = pw->pw_gid == gid;
  const group* gr = getgrgid(gid);
  if (gr == nullptr || gr->gr_name == nullptr || user != gr->gr_name) return false;
  bool listed = false;
  for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (user != *m) return false;
    listed = true;
  }
  if (!primary && !listed) return false;
  // Another account whose primary group it is would be a member too.
  bool shared = false;
  setpwent();
  while (const passwd* other = getpwent()) {
    if (other->pw_gid == gid && (other->pw_name == nullptr || user != other->pw_name)) {
      shared = true;
      break;
    }
  }
  endpwent();
  return !shared;
}

}  // namespace

int files_config_dir(std::span<char> out) {
  if (out.empty()) return -1;
  out[0] = '\0';
  char home[home_dir_size];
  if (home_folder(home) != 0) return -1;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const int n = (xdg != nullptr && xdg[0] != '\0')
                    ? std::snprintf(out.data(), out.size(), "%s", xdg)
                    : std::snprintf(out.data(), out.size(), "%s/.config", home);
  // A path cut short would name some other folder.
  if (n < 0 || static_cast<size_t>(n) >= out.size()) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

void files_make_dir(const char* path) {
  // chmod only what was created here: the umask must not widen or narrow it,
  // and folders that already exist (the home itself) are not ours.
  if (::mkdir(path, private_dir_mode) == 0) (void)::chmod(path, private_dir_mode);
}

const char* files_private_temp_dir(std::span<char> out, const char* name) {
  const char* base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  // Per user: on a shared /tmp one user's folder never blocks another's.
  int n = std::snprintf(out.data(), out.size(), "%s/%s-%lu", base, name,
                        static_cast<unsigned long>(geteuid()));
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) return base;
  // An existing folder is fine, but only when it is ours alone: looked at
  // through one open that follows no link, so what is checked is what was
  // opened, not whatever the name led to a moment before.
  (void)mkdir(out.data(), private_dir_mode);
  const int fd = open(out.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                    st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (fd >= 0) close(fd);
  return ours ? nullptr : out.data();
}

files_lock_handle files_lock_open(const char* path) {
  return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, private_file_mode);
}

int files_lock_try(files_lock_handle h) {
  for (;;) {
    if (flock(static_cast<int>(h), LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 1 : -1;
  }
}

int files_lock_holder(files_lock_handle h, std::span<char> out) {
  if (out.empty()) return -1;
  out[0] = '\0';
  struct stat st {};
  if (fstat(static_cast<int>(h), &st) != 0) return -1;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return -1;
  long holder = -1;
  char line[256];
  while (holder < 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
    // lines with "->" are waiters, not holders.
    if (std::strstr(line, "->") != nullptr) continue;
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major_n = 0, minor_n = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major_n,
                    &minor_n, &inode) != 7)
      continue;
    if (inode == st.st_ino && major_n == major(st.st_dev) && minor_n == minor(st.st_dev) && pid > 0)
      holder = pid;
  }
  std::fclose(locks);
  if (holder < 0) return -1;
  char comm_path[64];
  std::snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", holder);
  char name[64] = {};
  if (FILE* comm = std::fopen(comm_path, "re")) {
    if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
    std::fclose(comm);
  }
  name[std::strcspn(name, "\n")] = '\0';
  // The name is the holder's choice: only plain printable bytes are shown.
  for (char* c = name; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7f) *c = '?';
  if (name[0] != '\0')
    std::snprintf(out.data(), out.size(), "process %ld (%s)", holder, name);
  else
    std::snprintf(out.data(), out.size(), "process %ld", holder);
  return 0;
}

void files_lock_close(files_lock_handle h) {
  // Closing the only descriptor of the open file releases its lock.
  if (h != files_no_lock) close(static_cast<int>(h));
}

FILE* files_create_exclusive(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file_mode);
  if (fd < 0) return nullptr;
  // Exactly owner read and write, whatever the umask took away.
  if (fchmod(fd, private_file_mode) != 0) {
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

int files_sync(FILE* f) {
  return fsync(fileno(f)) == 0 ? 0 : -1;
}

const char* const files_replace_call = "rename";

int files_replace(const char* from, const char* to, bool durable) {
  if (std::rename(from, to) != 0) return -1;
  if (durable) sync_directory_of(to);
  return 0;
}

const char* files_replace_error(char (&out)[files_text_size]) {
  std::snprintf(out, sizeof out, "%s", std::strerror(errno));
  return out;
}

files_writer::~files_writer() {
  if (fd >= 0) close(fd);
}

int files_open_regular(files_writer& out, const char* path, bool append, bool no_links) {
  struct stat before {};
  if (stat(path, &before) == 0 && !S_ISREG(before.st_mode)) return -2;
  // O_NONBLOCK for the open itself: should the path have become a FIFO
  // nobody reads since, the open fails instead of waiting; O_NOCTTY so that a
  // terminal put there never becomes the bridge's.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (append) flags |= O_APPEND;
  int raw;
  do {
    raw = no_links ? confine_open(path, flags, written_file_mode)
                   : open(path, flags, written_file_mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return -1;
  unique_fd file(raw);
  // What was opened is what counts: the path may have changed after the look.
  struct stat opened {};
  if (fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return -2;
  int fl = fcntl(file.fd, F_GETFL);
  if (fl != -1) (void)fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK);
  if (out.fd >= 0) close(out.fd);
  out.fd = file.release();
  return 0;
}

int files_write_all(const files_writer& f, std::span<const uint8_t> data, long offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n;
    if (offset > 0) {
      n = pwrite(f.fd, data.data() + done, data.size() - done,
                 static_cast<off_t>(offset) + static_cast<off_t>(done));
    } else {
      n = write(f.fd, data.data() + done, data.size() - done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int files_truncate(const files_writer& f, long long size) {
  int r;
  do {
    r = ftruncate(f.fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

long long files_size(const files_writer& f) {
  struct stat st {};
  return fstat(f.fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int files_close(files_writer& f) {
  int fd = f.fd;
  f.fd = -1;
  // An interrupted close has still closed the descriptor on Linux.
  return close(fd) != 0 && errno != EINTR ? -1 : 0;
}

bool files_executable_path(char (&out)[files_exe_path_size]) {
  ssize_t n = readlink("/proc/self/exe", out, files_exe_path_size - 1);
  if (n < 1) return false;
  out[n] = '\0';
  return true;
}

int files_trusted(const char* path, const char*& why) {
  struct stat st {};
  // A symbolic link is judged as itself, never by what it points to.
  if (lstat(path, &st) != 0) return -1;
  why = nullptr;
  if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != geteuid() && st.st_uid != 0)
    why = "owned by another user";
  else if (st.st_mode & S_IWOTH)
    why = "writable by group or others";
  else if ((st.st_mode & S_IWGRP) && !is_private_group(st.st_gid))
    why = "writable by group or others";
  return why == nullptr ? 1 : 0;
}

int files_raise_open_limit(int target, unsigned long& before) {
  struct rlimit lim {};
  if (target < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = static_cast<rlim_t>(target);
  if (lim.rlim_cur >= want) return 0;
  before = static_cast<unsigned long>(lim.rlim_cur);
  lim.rlim_cur = (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) ? lim.rlim_max : want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : -1;
}

namespace {

// The ELF header fields the check reads.
constexpr size_t elf_header_read = 20;
constexpr unsigned char elf_class_64 = 2;
constexpr unsigned char elf_class_32 = 1;
constexpr unsigned char elf_data_lsb = 1;
constexpr unsigned char elf_data_msb = 2;
// e_type: an executable, or a position-independent one (ET_DYN).
constexpr unsigned elf_type_exec = 2;
constexpr unsigned elf_type_dyn = 3;

// This build's e_machine value.
constexpr unsigned native_elf_machine() {
#if defined(__x86_64__)
  return 62;  // EM_X86_64
#elif defined(__aarch64__)
  return 183;  // EM_AARCH64
#elif defined(__i386__)
  return 3;  // EM_386
#elif defined(__arm__)
  return 40;  // EM_ARM
#elif defined(__riscv)
  return 243;  // EM_RISCV
#else
  return 0;  // unknown here: any machine is taken
#endif
}

bool native_little_endian() {
  const uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

}  // namespace

int files_native_program(const char* path, const char*& why) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const int f = fd.fd;
  if (f < 0) return -1;
  unsigned char h[elf_header_read] = {};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof h)) {
    ssize_t n = read(f, h + got, sizeof h - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got < static_cast<ssize_t>(sizeof h) || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' ||
      h[3] != 'F') {
    why = got >= 2 && h[0] == '#' && h[1] == '!' ? "it is a script, not the program"
                                                 : "it is not an ELF executable";
    return 0;
  }
  const unsigned char word = sizeof(void*) == 8 ? elf_class_64 : elf_class_32;
  const unsigned char order = native_little_endian() ? elf_data_lsb : elf_data_msb;
  if (h[4] != word || h[5] != order) {
    why = "it is an ELF file for another word size or byte order";
    return 0;
  }
  const bool lsb = order == elf_data_lsb;
  auto half = [&](size_t at) {
    return lsb ? static_cast<unsigned>(h[at] | (h[at + 1] << 8))
               : static_cast<unsigned>((h[at] << 8) | h[at + 1]);
  };
  const unsigned type = half(16);
  if (type != elf_type_exec && type != elf_type_dyn) {
    why = "it is an ELF file but not an executable";
    return 0;
  }
  const unsigned machine = half(18);
  if (native_elf_machine() != 0 && machine != native_elf_machine()) {
    why = "it is an executable for another architecture";
    return 0;
  }
  why = nullptr;
  return 1;
}

int files_is_link(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int files_keep_copy(const char* from, const char* to) {
  if (unlink(to) != 0 && errno != ENOENT) return -1;
  if (link(from, to) == 0) return 0;
  unique_fd in(open(from, O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return -1;
  struct stat st {};
  if (fstat(in.fd, &st) != 0) return -1;
  unique_fd out(open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0) return -1;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      done += w;
    }
  }
}
