// Confinement on POSIX systems: the setting's directories, the sessions'
// temporary directory and the path check are the same everywhere; the rule
// sets are Linux's Landlock, called through its system calls (the program
// links only the C library), and every other system refuses.
#include "platform/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/posix/confine_posix.h"
#include "platform/posix/resolve_for_write.h"
#include "platform/reason.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

static_assert(confine_path_size == resolve_for_write_size, "one room for a resolved path");

namespace {

// The name of the sessions' temporary directory inside the system's, followed
// by the user's number: users sharing one /tmp each have their own, and none
// can block another's by making it first.
constexpr const char* temp_dir_name = "quillmote-confined-";
// Files every confined child may write besides its directories: the data
// sink, the controlling-terminal alias many programs open by name, and the
// pseudo-terminal multiplexer, which only makes new terminals (using one also
// takes /dev/pts, which is the owner's to list: it holds every terminal of
// the user's).
constexpr const char* writable_devices[] = {"/dev/null", "/dev/tty", "/dev/ptmx"};
constexpr size_t devices_count = sizeof writable_devices / sizeof writable_devices[0];

// What one successful setup keeps for the life of the process. Written once,
// before any child or thread starts; only read afterwards (also in children
// between fork and exec).
struct confine_state {
  bool active = false;
  long abi = 0;
  size_t count = 0;
  char dirs[confine_dirs_max][confine_path_size] = {};
  const char* dir_list[confine_dirs_max + 1] = {};  // the directories, then the temporary one
  char temp[confine_path_size] = {};
  char tmpdir_entry[confine_path_size + 8] = {};
  // Descriptors (O_PATH where there is one) the rules are made from, so that
  // they name what was checked at start-up; -1 for a device that is missing.
  int dir_fds[confine_dirs_max + 1] = {};
  int device_fds[devices_count] = {};
};
confine_state state;

// `path` resolved as an existing directory into `out`.
int resolve_dir(std::span<char, confine_path_size> out, std::span<char> why, const char* path) {
  if (std::strlen(path) >= confine_path_size) {
    reason_say(why, "a directory name is longer than %zu bytes", confine_path_size - 1);
    return -1;
  }
  if (realpath(path, out.data()) == nullptr) {
    if (errno == ENOENT)
      reason_say(why, "%s does not exist", path);
    else
      reason_say(why, "%s cannot be resolved (%s)", path, std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (stat(out.data(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason_say(why, "%s is not a directory", path);
    return -1;
  }
  return 0;
}

// Splits the setting at its colons into resolved directories.
int parse_dirs(confine_state& s, std::span<char> why, const char* setting) {
  s.count = 0;
  const char* p = setting == nullptr ? "" : setting;
  char entry[confine_path_size];
  while (*p != '\0') {
    const char* end = std::strchr(p, ':');
    size_t n = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
    if (n >= sizeof entry) {
      reason_say(why, "a directory name is longer than %zu bytes", sizeof entry - 1);
      return -1;
    }
    if (n > 0) {
      if (s.count == confine_dirs_max) {
        reason_say(why, "more than %zu directories are named", confine_dirs_max);
        return -1;
      }
      std::memcpy(entry, p, n);
      entry[n] = '\0';
      if (resolve_dir(s.dirs[s.count], why, entry) != 0) return -1;
      ++s.count;
    }
    p += n;
    if (*p == ':') ++p;
  }
  if (s.count == 0) {
    reason_say(why, "no directory is named");
    return -1;
  }
  return 0;
}

// Makes <TMPDIR or /tmp>/quillmote-confined-<uid>, this user's own, opens it
// once (no link followed) and checks what was opened: the rule is made from
// that same descriptor, so a directory swapped for a link meanwhile changes
// nothing.
int make_temp_dir(confine_state& s, std::span<char> why) {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  char real_base[confine_path_size];
  if (std::strlen(base) >= sizeof real_base || realpath(base, real_base) == nullptr) {
    reason_say(why, "%s cannot be resolved (%s)", base, std::strerror(errno));
    return -1;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s%lu", temp_dir_name, static_cast<unsigned long>(geteuid()));
  const char* sep = std::strcmp(real_base, "/") == 0 ? "" : "/";
  int n = std::snprintf(s.temp, sizeof s.temp, "%s%s%s", real_base, sep, name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof s.temp) {
    reason_say(why, "a directory name is longer than %zu bytes", confine_path_size - 1);
    return -1;
  }
  int base_fd = open(real_base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) {
    reason_say(why, "%s cannot be opened (%s)", real_base, std::strerror(errno));
    return -1;
  }
  // Made owner-only whatever the umask; one left wider is refused below.
  if (mkdirat(base_fd, name, 0700) == 0) {
    const int narrowed = fchmodat(base_fd, name, 0700, 0);
    (void)narrowed;
  }
  const int fd = openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(base_fd);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (fd >= 0) close(fd);
    reason_say(why, "%s is not a private directory of this user", s.temp);
    return -1;
  }
  s.dir_fds[s.count] = fd;
  std::snprintf(s.tmpdir_entry, sizeof s.tmpdir_entry, "TMPDIR=%s", s.temp);
  return 0;
}

// True when `resolved` is `dir` or lies beneath it (both resolved).
bool beneath(const char* resolved, const char* dir) {
  size_t n = std::strlen(dir);
  if (n == 1 && dir[0] == '/') return resolved[0] == '/';
  return std::strncmp(resolved, dir, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

void close_fds(confine_state& s) {
  for (int& fd : s.dir_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (int& fd : s.device_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

#ifdef __linux__

namespace {

constexpr bool landlock_system = true;

// Landlock's system calls and records, as the kernel's interface defines
// them; the numbers are the same on every architecture.
constexpr long sys_landlock_create_ruleset = 444;
constexpr long sys_landlock_add_rule = 445;
constexpr long sys_landlock_restrict_self = 446;
constexpr long sys_openat2 = 437;
#ifdef SYS_landlock_create_ruleset
static_assert(SYS_landlock_create_ruleset == sys_landlock_create_ruleset &&
                  SYS_landlock_add_rule == sys_landlock_add_rule &&
                  SYS_landlock_restrict_self == sys_landlock_restrict_self,
              "the kernel's Landlock call numbers");
#endif
#ifdef SYS_openat2
static_assert(SYS_openat2 == sys_openat2, "the kernel's openat2 call number");
#endif
constexpr unsigned landlock_create_ruleset_version = 1U << 0;
constexpr int landlock_rule_path_beneath = 1;

// The rule set's attributes: what it handles on files (ABI 1), on the network
// (ABI 4, not used) and the scopes (ABI 6). The kernel takes a prefix of it.
struct landlock_ruleset_attr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
constexpr size_t ruleset_attr_fs_size = sizeof(uint64_t);
static_assert(sizeof(landlock_ruleset_attr) == 24, "the kernel's layout");

struct [[gnu::packed]] landlock_path_beneath_attr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
static_assert(sizeof(landlock_path_beneath_attr) == 12, "the kernel's packed layout");

// openat2's how: the open flags, the mode, and how the path may be resolved.
struct open_how {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t resolve_no_magiclinks = 0x02;
constexpr uint64_t resolve_no_symlinks = 0x04;

}  // namespace

confine_rights confine_rights_for(long abi) {
  confine_rights r;
  if (abi < confine_abi_min) return r;
  // Everything that changes what a directory holds or what a file says, but
  // never making device nodes: a node made in an allowed directory would
  // lead to a disk (or any device) whatever the rules say of paths.
  r.dir_rights = confine_fs_write_file | confine_fs_remove_dir | confine_fs_remove_file |
                 confine_fs_make_dir | confine_fs_make_reg | confine_fs_make_sock |
                 confine_fs_make_fifo | confine_fs_make_sym | confine_fs_refer |
                 confine_fs_truncate;
  r.handled_fs = r.dir_rights | confine_fs_make_char | confine_fs_make_block;
  r.file_rights = confine_fs_write_file | confine_fs_truncate;
  // From ABI 5: device ioctls only on the session's own terminal and the
  // devices it may write (so no changing or typing into another terminal
  // through a read-only open of it). Older kernels leave ioctls unchecked.
  if (abi >= 5) {
    r.handled_fs |= confine_fs_ioctl_dev;
    r.file_rights |= confine_fs_ioctl_dev;
  }
  // From ABI 6: no connecting to abstract UNIX sockets bound outside the
  // confinement, where a server of the user's session could write for it,
  // and no signals to processes outside it (the bridge itself, the user's
  // other programs). Older kernels let signals through.
  if (abi >= 6) r.scoped = confine_scope_abstract_unix_socket | confine_scope_signal;
  return r;
}

namespace {

int add_rule(int ruleset, int fd, uint64_t rights) {
  landlock_path_beneath_attr rule{rights, fd};
  return static_cast<int>(
      syscall(sys_landlock_add_rule, ruleset, landlock_rule_path_beneath, &rule, 0));
}

// A rule set with every rule of `s`, and the terminal's when `terminal_fd` is
// not -1. Returns its descriptor, or -1 with errno set.
int make_ruleset(const confine_state& s, int terminal_fd) {
  const confine_rights r = confine_rights_for(s.abi);
  landlock_ruleset_attr attr{r.handled_fs, 0, r.scoped};
  const size_t size = r.scoped != 0 ? sizeof attr : ruleset_attr_fs_size;
  int ruleset = static_cast<int>(syscall(sys_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return -1;
  bool ok = true;
  for (size_t i = 0; ok && i <= s.count; ++i)
    ok = add_rule(ruleset, s.dir_fds[i], r.dir_rights) == 0;
  for (size_t i = 0; ok && i < devices_count; ++i)
    if (s.device_fds[i] >= 0) ok = add_rule(ruleset, s.device_fds[i], r.file_rights) == 0;
  if (ok && terminal_fd >= 0) ok = add_rule(ruleset, terminal_fd, r.file_rights) == 0;
  if (!ok) {
    int err = errno;
    close(ruleset);
    errno = err;
    return -1;
  }
  return ruleset;
}

int apply_ruleset(int ruleset) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return syscall(sys_landlock_restrict_self, ruleset, 0) == 0 ? 0 : -1;
}

// Confines a child of the bridge with every rule and lets it end: the proof,
// before the bridge serves anyone, that its sessions can be confined here.
int try_confined_child(const confine_state& s, std::span<char> why) {
  int ruleset = make_ruleset(s, -1);
  if (ruleset < 0) {
    reason_say(why, "the kernel refused the rule set (%s)", std::strerror(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) _exit(apply_ruleset(ruleset) == 0 ? 0 : (errno > 0 && errno < 256 ? errno : 255));
  close(ruleset);
  if (pid < 0) {
    reason_say(why, "no process could be started to try it (%s)", std::strerror(errno));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  reason_say(why, "the kernel refused to confine a process (%s)",
             WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "it did not end normally");
  return -1;
}

int open_rule_fds(confine_state& s, std::span<char> why) {
  // The named directories as resolved: a link put in their path since then
  // makes the open fail instead of moving the rule. (The temporary directory
  // is open already.)
  for (size_t i = 0; i < s.count; ++i) {
    open_how how{O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve_no_symlinks | resolve_no_magiclinks};
    do {
      s.dir_fds[i] =
          static_cast<int>(syscall(sys_openat2, AT_FDCWD, s.dir_list[i], &how, sizeof how));
    } while (s.dir_fds[i] < 0 && errno == EINTR);
    if (s.dir_fds[i] < 0) {
      reason_say(why, "%s cannot be opened (%s)", s.dir_list[i], std::strerror(errno));
      return -1;
    }
  }
  // A system without one of them has nothing there to allow.
  for (size_t i = 0; i < devices_count; ++i)
    s.device_fds[i] = open(writable_devices[i], O_PATH | O_CLOEXEC);
  return 0;
}

long landlock_version(int& error) {
  long abi = syscall(sys_landlock_create_ruleset, nullptr, 0, landlock_create_ruleset_version);
  error = abi < 0 ? errno : 0;
  return abi;
}

}  // namespace

int confine_open(const char* resolved, int flags, unsigned mode) {
  // openat2 takes a mode only where the open may create the file.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  open_how how{static_cast<uint64_t>(static_cast<unsigned>(flags)), creates ? mode : 0u,
               resolve_no_symlinks | resolve_no_magiclinks};
  for (;;) {
    long fd = syscall(sys_openat2, AT_FDCWD, resolved, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

#else

confine_rights confine_rights_for(long) {
  return confine_rights{};
}

namespace {

// Other systems have no Landlock: confinement is refused there.
constexpr bool landlock_system = false;

int make_ruleset(const confine_state&, int) {
  errno = ENOSYS;
  return -1;
}
int apply_ruleset(int) {
  return -1;
}
int try_confined_child(const confine_state&, std::span<char>) {
  return -1;
}
int open_rule_fds(confine_state&, std::span<char>) {
  return -1;
}
long landlock_version(int& error) {
  error = ENOSYS;
  return -1;
}

}  // namespace

int confine_open(const char* resolved, int flags, unsigned mode) {
  return open(resolved, flags | O_NOFOLLOW, static_cast<mode_t>(mode));
}

#endif

int confine_abi_check(std::span<char> why, long abi, int error) {
  if (abi >= confine_abi_min) return 0;
  if (abi < 0 && error == ENOSYS) {
    reason_say(why, "this kernel has no Landlock, which confinement needs (Linux 6.2 or newer)");
  } else if (abi < 0 && error == EOPNOTSUPP) {
    reason_say(why,
               "Landlock is turned off in this kernel (it is turned on with \"landlock\" in the "
               "lsm= boot parameter)");
  } else if (abi < 0) {
    reason_say(why, "the kernel's Landlock did not tell its version (%s)", std::strerror(error));
  } else {
    reason_say(
        why,
        "this kernel's Landlock (ABI %ld) cannot deny truncating a file; confinement needs ABI "
        "%d (Linux 6.2) or newer",
        abi, confine_abi_min);
  }
  return -1;
}

int confine_setup(std::span<char> why, const char* setting) {
  if (!why.empty()) why[0] = '\0';
  if (state.active) {
    reason_say(why, "confinement is set up already");
    return -1;
  }
  // Built apart and kept only once everything has succeeded.
  static confine_state next;
  next = confine_state{};
  for (int& fd : next.dir_fds) fd = -1;
  for (int& fd : next.device_fds) fd = -1;
  if (parse_dirs(next, why, setting) != 0) return -1;
  if (!landlock_system) {
    reason_say(why, "confinement relies on Linux's Landlock, which this system does not have");
    return -1;
  }
  int error = 0;
  next.abi = landlock_version(error);
  if (confine_abi_check(why, next.abi, error) != 0) return -1;
  if (make_temp_dir(next, why) != 0) {
    close_fds(next);
    return -1;
  }
  for (size_t i = 0; i < next.count; ++i) next.dir_list[i] = next.dirs[i];
  next.dir_list[next.count] = next.temp;
  if (open_rule_fds(next, why) != 0 || try_confined_child(next, why) != 0) {
    close_fds(next);
    return -1;
  }
  state = next;
  for (size_t i = 0; i < state.count; ++i) state.dir_list[i] = state.dirs[i];
  state.dir_list[state.count] = state.temp;
  state.active = true;
  return 0;
}

bool confine_active() {
  return state.active;
}

size_t confine_dir_count() {
  return state.active ? state.count : 0;
}

const char* confine_dir(size_t index) {
  return index < confine_dir_count() ? state.dirs[index] : "";
}

const char* confine_temp_dir() {
  return state.active ? state.temp : "";
}

const char* confine_tmpdir_entry() {
  return state.active ? state.tmpdir_entry : nullptr;
}

int confine_path_beneath(std::span<char, confine_path_size> out, const char* path,
                         std::span<const char* const> dirs) {
  if (resolve_for_write(out, path) != 0) {
    out[0] = '\0';
    return -1;
  }
  for (const char* dir : dirs)
    if (beneath(out.data(), dir)) return 0;
  return 1;
}

int confine_check_path(std::span<char, confine_path_size> out, const char* path) {
  const size_t n = state.active ? state.count + 1 : 0;
  return confine_path_beneath(out, path, std::span<const char* const>(state.dir_list, n));
}

int confine_child_prepare(confine_child& out, int terminal_fd) {
  out.ruleset = -1;
  if (!state.active) return 0;
  out.ruleset = make_ruleset(state, terminal_fd);
  return out.ruleset < 0 ? -1 : 0;
}

int confine_child_apply(const confine_child& rules) {
  if (rules.ruleset < 0) return state.active ? -1 : 0;
  return apply_ruleset(rules.ruleset);
}

void confine_child_release(confine_child& rules) {
  if (rules.ruleset >= 0) close(rules.ruleset);
  rules.ruleset = -1;
}
