// scan_tools: the catalogue parser, the per-tool probe and the result JSON,
// shared by every platform; then the two platform functions, probe_run_all
// (POSIX: worker threads; Windows: one tool after another) and
// run_probe_command (POSIX: fork and exec of /bin/sh; Windows: the resolved
// bash through a pipe, under the same time limits).
#include "functions/scan_tools.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bridge/conn.h"
#include "platform/pty.h"
#include "util/base64.h"
#include "util/json.h"

#ifdef _WIN32
#include "platform/windows/pty_windows.h"
#else
#include "platform/posix/unique_fd.h"
extern char** environ;
#endif

namespace {

// A command field longer than this many Base64 digits cannot decode into a
// command buffer and does not count.
constexpr size_t command_field_max = 1023;
constexpr size_t command_max = probe_command_size - 1;

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// ---- Catalogue

// Decodes one command field into `command` (zero-terminated). Returns 1 when
// the field counts: 1 to 1023 digits decoding to 1 to 511 bytes. A command
// holding a zero byte would run only its part before that byte, so it does
// not count either.
int decode_command(char (&command)[probe_command_size], std::string_view field) {
  if (field.empty() || field.size() > command_field_max) return 0;
  uint8_t bytes[command_max];
  size_t n = base64_decode(bytes, field);
  if (n == 0 || std::memchr(bytes, 0, n) != nullptr) return 0;
  std::memcpy(command, bytes, n);
  command[n] = '\0';
  return 1;
}

// Checks one line; when it is acceptable and `entry` is given, fills it in.
bool parse_line(tool_entry* entry, std::string_view line) {
  size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return false;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return false;
  std::string_view name = line.substr(0, tab1);
  if (name.empty() || name.size() >= probe_name_size) return false;
  if (entry == nullptr) return true;

  size_t tab3 = line.find('\t', tab2 + 1);
  std::string_view version = line.substr(tab1 + 1, tab2 - tab1 - 1);
  std::string_view auth = tab3 == std::string_view::npos ? line.substr(tab2 + 1)
                                                         : line.substr(tab2 + 1, tab3 - tab2 - 1);
  std::memcpy(entry->name, name.data(), name.size());
  entry->name[name.size()] = '\0';
  entry->has_version_command = decode_command(entry->version_command, version);
  entry->has_auth_command = decode_command(entry->auth_command, auth);
  return true;
}

// Calls `visit` with every line of `catalogue` (separated by line feeds).
template <typename F>
void for_each_line(std::string_view catalogue, F visit) {
  size_t start = 0;
  for (;;) {
    size_t end = catalogue.find('\n', start);
    if (end == std::string_view::npos) {
      visit(catalogue.substr(start));
      return;
    }
    visit(catalogue.substr(start, end - start));
    start = end + 1;
  }
}

// ---- Result

int put_bool(json_out& out, const char* key, int flag) {
  return json_put_raw_field(out, key, flag ? "true" : "false");
}

int put_entry(json_out& out, const tool_entry& e) {
  if (json_put_string(out, e.name, -1) != 0 || json_put_raw(out, ":{") != 0) return -1;
  if (json_put_raw(out, e.installed ? "\"installed\":true" : "\"installed\":false") != 0) return -1;
  if (e.installed) {
    if (e.has_version_command && e.version_status == 0 && e.version[0] != '\0') {
      if (json_put_raw(out, ",\"version\":") != 0 || json_put_string(out, e.version, -1) != 0)
        return -1;
    }
    if (e.has_auth_command) {
      if (put_bool(out, "authenticated", e.authenticated) != 0) return -1;
      if (e.status_output[0] != '\0' && (json_put_raw(out, ",\"statusOutput\":") != 0 ||
                                         json_put_string(out, e.status_output, -1) != 0))
        return -1;
    }
  }
  return json_put_raw(out, "}");
}

// ---- Command output

// Drops trailing white space, then turns every control byte but tab, line
// feed and carriage return into a space, so the text is safe to show. Output
// that filled the buffer may have been cut inside a character: the cut moves
// back to that character's start.
void clean_output(std::span<char> output, size_t length) {
  if (length + 1 >= output.size()) length = json_utf8_trim(std::string_view(output.data(), length));
  while (length > 0) {
    char c = output[length - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    --length;
  }
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(output[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') output[i] = ' ';
  }
  output[length] = '\0';
}

#ifdef _WIN32

// ---- Windows processes

// Bytes thrown away per read once the output is full, so that the command
// never blocks on a full pipe.
constexpr size_t discard_chunk = 256;
// The shell's command line: "\"shell\" -c \"command\"".
constexpr size_t probe_command_line_size = 2048;
// How long one look at a running command waits for its end.
constexpr DWORD probe_wait_ms = 50;
// The exit code given to a command stopped at its limit.
constexpr UINT probe_killed_exit_code = 1;
// How long to wait for a command after it was stopped or its output ended.
constexpr DWORD probe_final_wait_ms = 2000;

// The bash the probe commands run in, found once per process; empty when
// there is none.
const char* probe_shell() {
  static bool resolved = false;
  static char shell[pty_shell_path_size] = {};
  if (!resolved) {
    if (pty_find_bash(shell, pty_system_lookup()) != 0) shell[0] = '\0';
    resolved = true;
  }
  return shell;
}

// Owns one handle.
struct unique_handle {
  HANDLE h = nullptr;
  explicit unique_handle(HANDLE handle) : h(handle) {}
  ~unique_handle() { reset(); }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

// Reads what the pipe holds without waiting: into the output while there is
// room, else up to 256 bytes thrown away. Returns true when anything was read.
bool read_available(HANDLE pipe, std::span<char> output, size_t& captured) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0)
    return false;
  char discard[discard_chunk];
  bool keep = captured + 1 < output.size();
  size_t room = keep ? output.size() - 1 - captured : sizeof discard;
  DWORD want = static_cast<DWORD>(std::min<size_t>(available, room));
  DWORD got = 0;
  if (!ReadFile(pipe, keep ? output.data() + captured : discard, want, &got, nullptr) || got == 0)
    return false;
  if (keep) {
    captured += got;
    output[captured] = '\0';
  }
  return true;
}

// One tool after another on the calling thread.
void probe_run_all(std::span<tool_entry> entries, const probe_limits& limits) {
  for (tool_entry& entry : entries) probe_tool(entry, limits);
}

#else

// What one read from the command's pipe gave.
enum class read_outcome { data, nothing_yet, ended };

// Bytes thrown away per read once the output is full, so that the command
// never blocks on a full pipe.
constexpr size_t discard_chunk = 256;

read_outcome read_output(int fd, std::span<char> output, size_t& captured) {
  char discard[discard_chunk];
  for (;;) {
    bool keep = captured + 1 < output.size();
    ssize_t n = keep ? read(fd, output.data() + captured, output.size() - 1 - captured)
                     : read(fd, discard, sizeof discard);
    if (n > 0) {
      if (keep) {
        captured += static_cast<size_t>(n);
        output[captured] = '\0';
      }
      return read_outcome::data;
    }
    if (n == 0) return read_outcome::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return read_outcome::nothing_yet;
    return read_outcome::ended;
  }
}

// ---- POSIX processes

constexpr const char* shell_path = "/bin/sh";
// What the child exits with when the shell cannot be started, as a shell does
// for a command it cannot find.
constexpr int exit_not_started = 127;
// How often the bounded wait for a command's end looks again once its output
// has ended.
constexpr int reap_poll_ms = 5;

// The child's environment, built before the fork so that the child only has
// to call execve (other probe threads may hold the allocator's locks): the
// bridge's own, with PATH replaced when `path_entry` is given. `path_entry`
// must outlive the result.
std::unique_ptr<char* [], free_deleter> child_environment(char* path_entry) {
  size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  // The inherited entries, a PATH and the closing null.
  std::unique_ptr<char*[], free_deleter> env(
      static_cast<char**>(std::malloc((count + 2) * sizeof(char*))));
  if (!env) return nullptr;
  size_t n = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (path_entry != nullptr && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env[n++] = *e;
  }
  if (path_entry != nullptr) env[n++] = path_entry;
  env[n] = nullptr;
  return env;
}

// In the child, between fork and exec: only async-signal-safe calls. The
// command gets /dev/null as input, the pipe as output and error, default
// signal handling (the bridge ignores SIGPIPE) and nothing else of the
// bridge's descriptors.
[[noreturn]] void exec_child(int null_fd, int out_fd, char* const argv[], char* const envp[]) {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);
  // Copies above the standard descriptors first, so that no dup2 below can
  // overwrite a source (the bridge's own 0-2 may be closed and reused).
  int in = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
  int out = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
    _exit(exit_not_started);
  }
#ifdef __linux__
  // Every other descriptor is close-on-exec already; this also covers any a
  // library opened without the flag.
  close_range(3, ~0U, 0);
#endif
  execve(shell_path, argv, envp);
  _exit(exit_not_started);
}

// Collects the child without waiting. Returns true once it has ended (or can
// no longer be waited for), with `status` set and `known` telling whether it is
// the real status.
bool try_collect(pid_t pid, int& status, bool& known) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      known = true;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    known = false;  // ECHILD: somebody else collected it
    return true;
  }
}

// Kills the command's whole process group (the child alone if that fails)
// and collects the child.
void kill_and_collect(pid_t pid) {
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- POSIX workers

struct probe_queue {
  tool_entry* entries = nullptr;
  int count = 0;
  int next = 0;  // guarded by lock
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  const probe_limits* limits = nullptr;
};

void* probe_worker(void* context) {
  auto* queue = static_cast<probe_queue*>(context);
  for (;;) {
    pthread_mutex_lock(&queue->lock);
    if (queue->next >= queue->count) {
      pthread_mutex_unlock(&queue->lock);
      return nullptr;
    }
    int index = queue->next++;
    pthread_mutex_unlock(&queue->lock);
    probe_tool(queue->entries[index], *queue->limits);
  }
}

// Probes two or more entries with up to 16 threads; the calling thread joins
// in when fewer could be started. Every thread is joined before return.
void probe_run_all(std::span<tool_entry> entries, const probe_limits& limits) {
  probe_queue queue;
  queue.entries = entries.data();
  queue.count = static_cast<int>(entries.size());
  queue.limits = &limits;
  int planned = std::min(queue.count, probe_max_workers);
  pthread_t threads[probe_max_workers];
  int started = 0;
  while (started < planned &&
         pthread_create(&threads[started], nullptr, probe_worker, &queue) == 0) {
    ++started;
  }
  if (started < planned) probe_worker(&queue);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  pthread_mutex_destroy(&queue.lock);
}

#endif

}  // namespace

size_t probe_count_entries(std::string_view catalogue) {
  size_t count = 0;
  for_each_line(catalogue, [&](std::string_view line) {
    if (parse_line(nullptr, line)) ++count;
  });
  return count;
}

size_t probe_parse_catalogue(std::span<tool_entry> entries, std::string_view catalogue) {
  size_t count = 0;
  for_each_line(catalogue, [&](std::string_view line) {
    if (count < entries.size() && parse_line(&entries[count], line)) ++count;
  });
  return count;
}

#ifdef _WIN32

int run_probe_command(std::span<char> output, const char* command, int limit_ms) {
  if (output.empty()) return -1;
  output[0] = '\0';
  (void)pty_extend_path();
  const char* shell = probe_shell();
  if (shell[0] == '\0') return -1;

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return -1;
  unique_handle pipe_in(read_end);
  unique_handle pipe_out(write_end);
  if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return -1;
  char line[probe_command_line_size];
  int n = std::snprintf(line, sizeof line, "\"%s\" -c \"%s\"", shell, command);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return -1;

  // The pipe's write end is the one handle the command inherits: any other
  // inheritable handle of the bridge stays with the bridge.
  HANDLE inherited[] = {write_end};
  pty_attribute_list attributes;
  if (attributes.make(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited) != 0)
    return -1;
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = write_end;
  si.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.list);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi))
    return -1;
  unique_handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  pipe_out.reset();
  const int64_t start = monotonic_ms();

  size_t captured = 0;
  bool timed_out = false;
  for (;;) {
    if (read_available(pipe_in.h, output, captured)) continue;
    if (WaitForSingleObject(process.h, probe_wait_ms) == WAIT_OBJECT_0) break;
    if (monotonic_ms() - start >= limit_ms) {
      TerminateProcess(process.h, probe_killed_exit_code);
      timed_out = true;
      break;
    }
  }
  // Only what is already there: a process the command left behind may hold
  // the pipe open, and a blocking read would then wait for it.
  while (read_available(pipe_in.h, output, captured)) {
  }
  WaitForSingleObject(process.h, probe_final_wait_ms);
  DWORD code = 0;
  bool have_code = GetExitCodeProcess(process.h, &code) != 0 && code != STILL_ACTIVE;
  clean_output(output, captured);
  if (timed_out || !have_code) return -1;
  return static_cast<int>(code);
}

#else

int run_probe_command(std::span<char> output, const char* command, int limit_ms) {
  if (output.empty()) return -1;
  output[0] = '\0';
  pty_text path_entry = tools_path_entry();
  auto env = child_environment(path_entry.get());
  if (!env) return -1;
  unique_fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  unique_fd pipe_in(fds[0]);
  unique_fd pipe_out(fds[1]);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec_child(null_in.fd, pipe_out.fd, argv, env.get());

  // Also from this side, so that a time-out right after the fork still finds
  // the group; fails harmlessly once the child has exec'd.
  setpgid(pid, pid);
  pipe_out.reset();
  null_in.reset();
  int fl = fcntl(pipe_in.fd, F_GETFL);
  if (fl != -1) (void)fcntl(pipe_in.fd, F_SETFL, fl | O_NONBLOCK);
  const int64_t start = monotonic_ms();

  size_t captured = 0;
  int status = 0;
  bool known = false;
  bool collected = false;
  bool output_ended = false;
  for (;;) {
    int64_t remaining = limit_ms - (monotonic_ms() - start);
    pollfd pfd{pipe_in.fd, POLLIN, 0};
    int ready = poll(&pfd, 1, remaining > 0 ? static_cast<int>(remaining) : 0);
    if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      read_outcome r = read_output(pipe_in.fd, output, captured);
      // More output may follow at once, but never past the limit: a command
      // that prints without pause must still be stopped.
      if (r == read_outcome::data && remaining > 0) continue;
      if (r == read_outcome::ended) {
        output_ended = true;
        break;
      }
    }
    if (try_collect(pid, status, known)) {
      collected = true;
      break;
    }
    if (remaining <= 0) {
      kill_and_collect(pid);
      clean_output(output, captured);
      return -1;
    }
  }

  if (output_ended) {
    // Output ended but the command may live on (it closed its output, or a
    // process holding the pipe ended first); the wait is bounded by the same
    // limit.
    while (!collected) {
      if (try_collect(pid, status, known)) {
        collected = true;
        break;
      }
      int64_t remaining = limit_ms - (monotonic_ms() - start);
      if (remaining <= 0) {
        kill_and_collect(pid);
        clean_output(output, captured);
        return -1;
      }
      poll(nullptr, 0, static_cast<int>(std::min<int64_t>(remaining, reap_poll_ms)));
    }
  } else {
    // The command ended; take what it left in the pipe while there is room.
    while (captured + 1 < output.size() &&
           read_output(pipe_in.fd, output, captured) == read_outcome::data) {
    }
  }
  pipe_in.reset();
  clean_output(output, captured);
  if (!known || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#endif

void probe_tool(tool_entry& entry, const probe_limits& limits) {
  entry.version_status = -1;
  entry.auth_status = -1;
  if (entry.has_version_command) {
    entry.version_status =
        run_probe_command(entry.version, entry.version_command, limits.version_ms);
  }
  if (entry.has_auth_command) {
    entry.auth_status = run_probe_command(entry.status_output, entry.auth_command, limits.auth_ms);
  }
  if (entry.has_version_command) {
    entry.installed = entry.version_status == 0 && entry.version[0] != '\0';
  } else if (entry.has_auth_command) {
    entry.installed = entry.auth_status == 0;
  } else {
    entry.installed = 0;
  }
  entry.authenticated = entry.auth_status == 0;
}

int probe_build_result(std::span<char, probe_result_size> out, probe_counters& counters,
                       std::span<const tool_entry> entries) {
  json_out o{out.data(), out.size(), 0};
  probe_counters found;
  if (json_put_raw(o, "{") != 0) return -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const tool_entry& e = entries[i];
    if (i > 0 && json_put_raw(o, ",") != 0) return -1;
    if (put_entry(o, e) != 0) return -1;
    if (e.installed) {
      ++found.installed;
      if (e.has_auth_command) {
        ++found.with_auth;
        if (e.authenticated) ++found.authenticated;
      }
    }
  }
  if (json_put_raw(o, "}") != 0) return -1;
  out[o.position] = '\0';
  counters = found;
  return static_cast<int>(o.position);
}

int probe_tools(std::span<char, probe_result_size> out, probe_counters& counters,
                std::string_view catalogue, const probe_limits& limits) {
  counters = probe_counters{};
  size_t count = probe_count_entries(catalogue);
  std::unique_ptr<tool_entry[]> entries;
  if (count > 0) {
    entries.reset(new (std::nothrow) tool_entry[count]());
    if (!entries) return -1;
  }
  std::span<tool_entry> all(entries.get(), count);
  size_t accepted = probe_parse_catalogue(all, catalogue);
  std::span<tool_entry> used = all.first(accepted);
  if (used.size() == 1) {
    probe_tool(used[0], limits);
  } else if (used.size() > 1) {
    probe_run_all(used, limits);
  }
  return probe_build_result(out, counters, used);
}

void scan_tools(const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits) {
  json_kind kind{};
  std::string_view raw;
  if (!args || !json_find(kind, raw, *args, "entries") || kind != json_kind::string) {
    send_function_error(reply, ids, "scan_tools requires args.entries");
    return;
  }
  std::unique_ptr<char[]> catalogue(new (std::nothrow) char[raw.size() + 1]);
  if (!catalogue) {
    send_function_error(reply, ids, "out of memory");
    return;
  }
  size_t length = 0;
  if (!json_get_string(std::span<char>(catalogue.get(), raw.size() + 1), length, *args,
                       "entries")) {
    send_function_error(reply, ids, "scan_tools: malformed args.entries");
    return;
  }
  std::unique_ptr<char[]> result(new (std::nothrow) char[probe_result_size]);
  if (!result) {
    send_function_error(reply, ids, "out of memory");
    return;
  }
  probe_counters counters;
  int n = probe_tools(std::span<char, probe_result_size>(result.get(), probe_result_size), counters,
                      std::string_view(catalogue.get(), length), limits);
  if (n < 1) {
    send_function_error(reply, ids, "scan_tools failed (overflow or empty catalog)");
    std::fprintf(stderr, "CLI tool probe failed (overflow or empty)\n");
    return;
  }
  send_function_result(reply, ids, std::string_view(result.get(), static_cast<size_t>(n)));
  std::fprintf(stderr,
               "\xE2\x9C\x93 Probed CLI tools: %d installed, %d/%d authenticated (of tools with "
               "auth)\n",
               counters.installed, counters.authenticated, counters.with_auth);
}
