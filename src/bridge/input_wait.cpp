#include "bridge/input_wait.h"

#include <stdio.h>

#include <span>

#include "bridge/conn.h"
#include "bridge/events.h"
#include "bridge/sessions.h"
#include "bridge/steps.h"
#include "platform/clock.h"

#ifdef __linux__
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"
#endif
#ifdef _WIN32
#include "platform/windows/pty_windows.h"
#endif

namespace {

// Sends what the step printed up to its prompt, then step_awaiting_input, and
// turns the step into one that waits for its answer without a deadline.
void report_waiting(bridge_conn& conn, pty_session& s, long found) {
  // The held-back tail is usually the prompt itself: it must arrive first.
  if (s.pending_len > 0) {
    emit_output(conn, s, std::span<const uint8_t>(s.pending, s.pending_len));
    s.pending_len = 0;
  }
  finish_output(conn, s);
  // The agent answers later: the session must outlive the step and the step
  // must not time out while it waits for the answer.
  s.one_shot = 0;
  s.deadline_ms = 0;
  s.wait_since_ms = monotonic_ms();
  send_step_awaiting_input(conn.events, s);
  // The output after the answer gets a budget of its own (the limits stay).
  output_policy& p = s.output;
  p.tail_len = 0;
  p.head_sent = 0;
  p.total_seen = 0;
  p.truncated = 0;
  p.notice_sent = 0;
  p.line_len = 0;
  p.line_dropped = 0;
  fprintf(stderr, "RUN awaiting input: %.*s fg=%ld pwd=%d\n", static_cast<int>(s.block_id_len),
          s.block_id, found, 0);
}

}  // namespace

void input_wait_note_output(pty_session& s, std::span<const uint8_t> bytes) {
  // Only the end decides: the last visible byte or line feed, from the back.
  for (size_t i = bytes.size(); i > 0; --i) {
    const uint8_t c = bytes[i - 1];
    if (c == '\n') {
      s.prompt_tail = 0;
      return;
    }
    if (c > ' ' && c != 0x7F) {
      s.prompt_tail = 1;
      return;
    }
  }
}

void steps_check_waiting(bridge_conn& conn) {
  session_table& table = *conn.sessions;
  for (uint32_t i = 0; i < table.live_end; ++i) {
    pty_session& s = table.slots[i];
    if (!s.in_use || s.state != session_state::running || s.shell_ended) continue;
    const int64_t now = monotonic_ms();
    if (now - s.wait_check_ms < input_wait_interval_ms) {
      loop_wake_by(table.loop, s.wait_check_ms + input_wait_interval_ms);
      continue;
    }
    // The check that would report: only once the queue has room for the
    // output flushed before the report, the end notices and the report.
    if (s.wait_hits + 1 == input_wait_hits_to_fire &&
        !sink_has_room(conn.events, event_output_queue_room(step_line_copy_size(s.pending_len)) +
                                        step_end_queue_room))
      continue;
    s.wait_check_ms = now;
    // The next check is due an interval on, whatever this one finds.
    loop_wake_by(table.loop, now + input_wait_interval_ms);
    if (now - s.last_input_ms <= input_wait_quiet_ms) {
      s.wait_hits = 0;
      continue;
    }
    // Output not read yet may hold the step's marker: a shell that finished
    // the command reads the terminal for the next one.
    if (pty_output_waiting(s.pty)) {
      s.wait_hits = 0;
      continue;
    }
    long found = 0;
    if (input_wait_probe(found, s.pty, s.prompt_tail != 0) != 1) {
      s.wait_hits = 0;
      continue;
    }
    // Later positive checks of the same wait only count (saturating, so the
    // report can never come round again while the wait lasts).
    if (s.wait_hits < UINT32_MAX) ++s.wait_hits;
    if (s.wait_hits == input_wait_hits_to_fire) report_waiting(conn, s, found);
  }
}

input_wait_arch input_wait_target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return input_wait_arch::x86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return input_wait_arch::aarch64;
#else
  return input_wait_arch::other;
#endif
}

long input_wait_read_syscall(input_wait_arch arch) {
  // The kernel's numbers: x86-64 keeps its historic table, AArch64 uses the
  // generic one, where read is 63.
  constexpr long read_x86_64 = 0;
  constexpr long read_aarch64 = 63;
  switch (arch) {
    case input_wait_arch::x86_64:
      return read_x86_64;
    case input_wait_arch::aarch64:
      return read_aarch64;
    case input_wait_arch::other:
      break;
  }
  return -1;
}

#ifdef __linux__

namespace {

// Where the running kernel shows its processes.
constexpr std::string_view proc_root = "/proc";

// Room for one file's text as far as it is read, with its terminator.
constexpr size_t syscall_text_size = 256;  // number and six arguments, and more
constexpr size_t short_text_size = 64;     // a wait channel's name or an fd link
constexpr size_t stat_text_size = 512;     // pid, (name of up to 16 bytes), state, ids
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

// The process is in the read system call on a descriptor open on a terminal.
bool reading_terminal(std::string_view root, long pid) {
  char path[proc_path_size];
  char text[syscall_text_size];
  if (proc_path(path, root, pid, "syscall") != 0 || read_text(text, path) <= 0) return false;
  // A process on a processor right now shows "running": it is not blocked.
  if (strncmp(text, "running", 7) == 0) return false;
  long number = 0;
  unsigned long first = 0;
  if (sscanf(text, "%ld %lx", &number, &first) != 2) return false;
  if (number != input_wait_read_syscall(input_wait_target_arch())) return false;
  char fd_leaf[32];
  snprintf(fd_leaf, sizeof fd_leaf, "fd/%lu", first);
  char link[short_text_size];
  if (proc_path(path, root, pid, fd_leaf) != 0) return false;
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return is_terminal_link(link);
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
  const char* close = strrchr(text, ')');
  if (!close || close[1] != ' ') return false;
  return close[2] == 'S' || close[2] == 'D';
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

int tty_input_wait(long pid) {
  return tty_input_wait_at(proc_root, pid);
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

// No /proc to read (Windows, macOS and others): no process is seen blocked
// reading a terminal.
int tty_input_wait_at(std::string_view, long, bool) {
  return 0;
}
int tty_input_wait(long) {
  return 0;
}
long input_wait_scan_group(std::string_view, long, bool) {
  return 0;
}

#ifdef _WIN32
// The shell's job holds every process of the session: one of them with a
// thread waiting for the console is waiting for input.
int input_wait_probe(long& found, const pty_process& proc, bool) {
  return pty_job_waiting_for_input(found, proc);
}
#else
int input_wait_probe(long&, const pty_process&, bool) {
  return 0;  // no step is reported waiting
}
#endif

#endif
