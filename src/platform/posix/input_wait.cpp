// The awaiting-input probe on POSIX: Linux reads /proc; other systems have
// no /proc to read and report no wait.
#include "platform/input_wait.h"

#ifdef __linux__
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/posix/unique_fd.h"
#endif

#ifdef __linux__

namespace {

// Where the running kernel shows its processes.
constexpr std::string_view proc_root = "/proc";

// Room for one file's text as far as it is read, with its terminator.
constexpr size_t syscall_text_size = 256;   // number and six arguments, and more
constexpr size_t short_text_size = 64;      // a wait channel's name or an fd link
constexpr size_t stat_text_size = 512;      // pid, (name of up to 16 bytes), state, ids
constexpr size_t fdinfo_text_size = 16384;  // an epoll instance's header and targets
// A path below the /proc root: "<root>/<pid>/fd/<n>".
constexpr size_t proc_path_size = 512;
// Directory entries taken per read of /proc: about a hundred processes.
constexpr size_t dir_read_size = 4096;
// The kernel's directory record (linux_dirent64): inode (8 bytes), offset
// (8), record length (2), type (1), then the zero-terminated name.
constexpr size_t dirent_reclen_offset = 16;
constexpr size_t dirent_name_offset = 19;

// "<root>/<pid>/<leaf>" into `out`. Returns 0, or -1 when it does not fit.
template <size_t N>
int proc_path(char (&out)[N], std::string_view root, long pid, const char* leaf) {
  int n = snprintf(out, N, "%.*s/%ld/%s", static_cast<int>(root.size()), root.data(), pid, leaf);
  return n > 0 && static_cast<size_t>(n) < N ? 0 : -1;
}

// Opens a file read-only, close-on-exec: -1 with errno on failure.
int open_read(const char* path) {
  return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Reads at most N - 1 bytes of the file at `path` into `out`, terminated.
// Returns the count (0 for an empty file), or -1 with errno set.
template <size_t N>
ptrdiff_t read_text(char (&out)[N], const char* path) {
  out[0] = '\0';
  unique_fd f(open_read(path));
  if (f.fd < 0) return -1;
  ssize_t n;
  do {
    n = read(f.fd, out, N - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  out[n] = '\0';
  return n;
}

// The process state and the parent and group ids of a stat line, read after
// the last ")" (the name before it may hold anything, brackets too).
// Returns how many of the three were read (3 when all are there).
int parse_stat(char& state, int& parent, int& group, const char* text) {
  const char* close = strrchr(text, ')');
  if (!close || close[1] != ' ') return 0;
  return sscanf(close + 2, "%c %d %d", &state, &parent, &group);
}

// True when the fd link text names a terminal: a pseudo-terminal's slave or
// the controlling terminal.
bool is_terminal_link(const char* link) {
  constexpr std::string_view pts = "/dev/pts/";
  return strncmp(link, pts.data(), pts.size()) == 0 || strcmp(link, "/dev/tty") == 0;
}

// The process's descriptor `fd` is open on a terminal.
bool fd_on_terminal(std::string_view root, long pid, unsigned long fd) {
  char fd_leaf[32];
  snprintf(fd_leaf, sizeof fd_leaf, "fd/%lu", fd);
  char path[proc_path_size];
  char link[short_text_size];
  if (proc_path(path, root, pid, fd_leaf) != 0) return false;
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return is_terminal_link(link);
}

// Reads `len` bytes of the process's memory at `address` through its mem
// file (which the kernel opens to whoever may read its system call too).
bool read_memory(std::string_view root, long pid, unsigned long address, void* out, size_t len) {
  char path[proc_path_size];
  if (proc_path(path, root, pid, "mem") != 0) return false;
  if (address > static_cast<unsigned long>(std::numeric_limits<off_t>::max())) return false;
  unique_fd f(open_read(path));
  if (f.fd < 0) return false;
  ssize_t n;
  do {
    n = pread(f.fd, out, len, static_cast<off_t>(address));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(len);
}

// Whether any descriptor that poll or ppoll waits to read, in its array of
// `count` entries at `address`, is open on a terminal. Only the first
// entries are looked at: a program polling more is a server, not a prompt.
bool polling_terminal(std::string_view root, long pid, unsigned long address, unsigned long count) {
  struct poll_entry {  // struct pollfd
    int32_t fd;
    int16_t events;
    int16_t revents;
  };
  constexpr unsigned long entries_max = 256;
  poll_entry entries[entries_max];
  const unsigned long n = std::min(count, entries_max);
  if (address == 0 || n == 0 || !read_memory(root, pid, address, entries, n * sizeof entries[0]))
    return false;
  constexpr int16_t readable = POLLIN | POLLPRI | POLLRDNORM;
  for (unsigned long i = 0; i < n; ++i)
    if (entries[i].fd >= 0 && (entries[i].events & readable) != 0 &&
        fd_on_terminal(root, pid, static_cast<unsigned long>(entries[i].fd)))
      return true;
  return false;
}

// Whether any descriptor of the read set of select or pselect6 (`count`
// descriptors, the set at `address`) is open on a terminal.
bool selecting_terminal(std::string_view root, long pid, unsigned long count,
                        unsigned long address) {
  // The set is an array of longs, descriptor d at bit d % bits of word d / bits.
  constexpr unsigned long bits = 8 * sizeof(unsigned long);
  constexpr unsigned long words_max = 4096 / bits;
  unsigned long words[words_max];
  const unsigned long n = std::min((count + bits - 1) / bits, words_max);
  if (address == 0 || n == 0 || !read_memory(root, pid, address, words, n * sizeof words[0]))
    return false;
  for (unsigned long w = 0; w < n; ++w)
    for (unsigned long b = 0; b < bits && words[w] != 0; ++b)
      if ((words[w] >> b) & 1) {
        const unsigned long fd = w * bits + b;
        if (fd < count && fd_on_terminal(root, pid, fd)) return true;
      }
  return false;
}

// Whether the epoll instance `epfd` of the process waits to read from a
// terminal: its fdinfo file lists each target as
// "tfd: <fd> events: <hex mask> data: ...".
bool epolling_terminal(std::string_view root, long pid, unsigned long epfd) {
  char leaf[32];
  snprintf(leaf, sizeof leaf, "fdinfo/%lu", epfd);
  char path[proc_path_size];
  if (proc_path(path, root, pid, leaf) != 0) return false;
  // About 180 targets; a program watching more is a server, not a prompt.
  char text[fdinfo_text_size];
  if (read_text(text, path) <= 0) return false;
  constexpr unsigned readable = EPOLLIN | EPOLLPRI | EPOLLRDNORM;
  for (const char* at = strstr(text, "tfd:"); at != nullptr; at = strstr(at + 4, "tfd:")) {
    int fd = -1;
    unsigned events = 0;
    if (sscanf(at + 4, "%d events: %x", &fd, &events) != 2) continue;
    if (fd >= 0 && (events & readable) != 0 &&
        fd_on_terminal(root, pid, static_cast<unsigned long>(fd)))
      return true;
  }
  return false;
}

// The process is blocked in a system call that waits for a terminal's input:
// a read of a descriptor open on one, or a poll, select or epoll wait among
// whose descriptors to read is one.
bool reading_terminal(std::string_view root, long pid) {
  char path[proc_path_size];
  char text[syscall_text_size];
  if (proc_path(path, root, pid, "syscall") != 0 || read_text(text, path) <= 0) return false;
  // A process on a processor right now shows "running": it is not blocked.
  if (strncmp(text, "running", 7) == 0) return false;
  long number = 0;
  unsigned long arg[3] = {};
  const int got = sscanf(text, "%ld %lx %lx %lx", &number, &arg[0], &arg[1], &arg[2]);
  if (got < 2) return false;
  switch (input_wait_call_of(input_wait_target_arch(), number)) {
    case input_wait_call::read:
      return fd_on_terminal(root, pid, arg[0]);
    case input_wait_call::poll:
      return got >= 3 && polling_terminal(root, pid, arg[0], arg[1]);
    case input_wait_call::select:
      return got >= 3 && selecting_terminal(root, pid, arg[0], arg[1]);
    case input_wait_call::epoll:
      return epolling_terminal(root, pid, arg[0]);
    case input_wait_call::none:
      break;
  }
  return false;
}

// The kernel names the terminal's read routine as the process's wait channel
// (older kernels; newer ones show a generic wait there).
bool waiting_in_tty_read(std::string_view root, long pid) {
  char path[proc_path_size];
  char text[short_text_size];
  if (proc_path(path, root, pid, "wchan") != 0 || read_text(text, path) <= 0) return false;
  // "tty_read" also matches "n_tty_read".
  return strstr(text, "tty_read") != nullptr;
}

// A process of another user (a privileged program asking for a password) hides
// its system call; a sleeping one is taken to be waiting for its input.
bool hidden_and_sleeping(std::string_view root, long pid) {
  char path[proc_path_size];
  if (proc_path(path, root, pid, "syscall") != 0) return false;
  {
    unique_fd f(open_read(path));
    if (f.fd >= 0 || errno != EACCES) return false;
  }
  char text[stat_text_size];
  if (proc_path(path, root, pid, "stat") != 0 || read_text(text, path) <= 0) return false;
  char state = 0;
  int parent = 0;
  int group = 0;
  return parse_stat(state, parent, group, text) >= 1 && (state == 'S' || state == 'D');
}

// The foreground group's leader first; the walk over every process only when
// the leader is not the one reading.
int probe_terminal(long& found, const pty_process& proc, std::string_view root, bool foreign) {
  if (proc.master < 0 || !proc.alive) return 0;
  pid_t fg = tcgetpgrp(proc.master);
  if (fg <= 0) return 0;
  if (tty_input_wait_at(root, fg, foreign)) {
    found = fg;
    return 1;
  }
  long pid = input_wait_scan_group(root, fg, foreign);
  if (pid <= 0) return 0;
  found = pid;
  return 1;
}

}  // namespace

int tty_input_wait_at(std::string_view root, long pid, bool foreign) {
  if (pid <= 0) return 0;
  if (reading_terminal(root, pid)) return 1;
  if (waiting_in_tty_read(root, pid)) return 1;
  return foreign && hidden_and_sleeping(root, pid) ? 1 : 0;
}

long input_wait_scan_group(std::string_view root, long group, bool foreign) {
  char dir_path[proc_path_size];
  int n = snprintf(dir_path, sizeof dir_path, "%.*s", static_cast<int>(root.size()), root.data());
  if (n <= 0 || static_cast<size_t>(n) >= sizeof dir_path) return 0;
  unique_fd dir(open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return 0;
  // The entries are read into the stack (opendir would allocate on every
  // walk, and the walk may run every 250 ms per running step).
  alignas(8) char entries[dir_read_size];
  for (;;) {
    ssize_t got = getdents64(dir.fd, entries, sizeof entries);
    if (got <= 0) return 0;
    for (size_t at = 0; at + dirent_name_offset < static_cast<size_t>(got);) {
      uint16_t record = 0;
      memcpy(&record, entries + at + dirent_reclen_offset, sizeof record);
      if (record <= dirent_name_offset || at + record > static_cast<size_t>(got)) return 0;
      const char* name = entries + at + dirent_name_offset;
      at += record;
      if (name[0] < '0' || name[0] > '9') continue;
      long pid = strtol(name, nullptr, 10);
      if (pid <= 0 || pid == group) continue;
      char path[proc_path_size];
      char text[stat_text_size];
      if (proc_path(path, root, pid, "stat") != 0 || read_text(text, path) <= 0) continue;
      char state = 0;
      int parent = 0;
      int pgrp = 0;
      if (parse_stat(state, parent, pgrp, text) != 3 || pgrp != group) continue;
      if (tty_input_wait_at(root, pid, foreign)) return pid;
    }
  }
}

int input_wait_probe(long& found, const pty_process& proc, bool foreign) {
  return probe_terminal(found, proc, proc_root, foreign);
}

#else

// No /proc to read (macOS and others): no step is reported waiting.
int input_wait_probe(long&, const pty_process&, bool) {
  return 0;
}

#endif
