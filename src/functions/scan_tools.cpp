// scan_tools: the catalogue parser, the per-tool probe and the result JSON,
// shared by every platform; the platform parts (the commands' environment,
// probe_run_all with worker threads on POSIX and one tool after another on
// Windows, the command runner: fork and exec of /bin/sh, or the resolved bash
// through a pipe, and the probe's own thread); then the job that runs one
// call's probe off the loop's thread and hands its answer back to the loop.
#include "functions/scan_tools.h"

#ifdef _WIN32
#include <process.h>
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
#include <atomic>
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
#include "platform/posix/confine_posix.h"
#include "platform/posix/unique_fd.h"
extern char** environ;
#endif

namespace {

// A command field longer than this many Base64 digits cannot decode into a
// command buffer and does not count.
constexpr size_t command_field_max = 1023;
constexpr size_t command_max = probe_command_size - 1;

// How long a command's wait may go without looking at the probe's stop
// request: it bounds how long stopping a probe holds the loop's thread.
constexpr int stop_check_ms = 50;
// What probe_tools returns for a probe that outran its time.
constexpr int probe_out_of_time = -2;

constexpr const char* overflow_text = "scan_tools failed (overflow or empty catalog)";
constexpr const char* busy_text = "scan_tools: another probe is running";
// Room for a failure text with a number in it.
constexpr size_t failure_text_size = 96;

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// ---- What every command of one probe shares

// The commands' environment (POSIX: the bridge's variables copied, with the
// tools directories in front of PATH; Windows: the bash they run in, found
// once per process, and the process's PATH extended once).
struct probe_environment {
#ifdef _WIN32
  char shell[pty_shell_path_size] = {};  // empty when there is none
#else
  std::unique_ptr<char*[], free_deleter> envp;  // one block: the table, then the texts
#endif
};

// Made on the thread that starts a probe, before any of the probe's threads
// exist; they only read it afterwards, except the two atomic flags: `stop`,
// set by the loop's thread, and `cut`, set by the probe's threads.
struct probe_context {
  std::atomic<int> stop{0};  // 1: kill what runs, start nothing more
  std::atomic<int> cut{0};   // 1: a command or tool was cut short by `stop` or the deadline
  int64_t deadline_ms = 0;   // monotonic time the whole probe ends by; 0 for none
  probe_environment env;
};

// True once the probe must start nothing more: stopped, or past its deadline.
bool probe_over(const probe_context& ctx) {
  if (ctx.stop.load(std::memory_order_acquire) != 0) return true;
  return ctx.deadline_ms != 0 && monotonic_ms() >= ctx.deadline_ms;
}

// When one command must end: at its own limit, or earlier at the probe's
// deadline.
struct command_time {
  int64_t end_ms = 0;
  bool probe_end = false;  // end_ms is the probe's deadline
};

command_time command_end(const probe_context& ctx, int64_t start_ms, int limit_ms) {
  command_time t{start_ms + limit_ms, false};
  if (ctx.deadline_ms != 0 && ctx.deadline_ms < t.end_ms) t = {ctx.deadline_ms, true};
  return t;
}

// True when the command must end now: stopped, or its time is up.
bool command_over(const command_time& t, const probe_context& ctx) {
  return ctx.stop.load(std::memory_order_acquire) != 0 || monotonic_ms() >= t.end_ms;
}

// Milliseconds a wait for the command may last now: never past its end, and
// never so long that a stop request goes unseen.
int command_wait_ms(const command_time& t) {
  int64_t remaining = t.end_ms - monotonic_ms();
  return static_cast<int>(std::clamp<int64_t>(remaining, 0, stop_check_ms));
}

// For a command being killed: when that is the stop's or the probe
// deadline's doing rather than its own limit, the probe's answer would lack
// what the command was to find, and the probe is marked cut short.
void note_cut(const command_time& t, probe_context& ctx) {
  if (t.probe_end || ctx.stop.load(std::memory_order_acquire) != 0)
    ctx.cut.store(1, std::memory_order_release);
}

// Builds the commands' environment (one per platform, below). Returns 0, or
// -1 when memory is short.
int environment_init(probe_environment& env);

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

// Probes one tool under the probe's context (defined with the shared code
// below the platform parts).
void probe_entry(tool_entry& entry, const probe_limits& limits, probe_context& ctx);
// The body of a probe's own thread (defined with the job).
void job_main(void* job);

#ifdef _WIN32

// ---- Windows processes

// Bytes thrown away per read once the output is full, so that the command
// never blocks on a full pipe.
constexpr size_t discard_chunk = 256;
// The shell's command line: "\"shell\" -c \"command\"".
constexpr size_t probe_command_line_size = 2048;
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

// Both once-per-process steps run here, on the thread that starts the probe
// (the loop's, for a call), so that the probe's thread never changes the
// environment or the cached shell while the loop starts shells of its own.
int environment_init(probe_environment& env) {
  (void)pty_extend_path();
  std::snprintf(env.shell, sizeof env.shell, "%s", probe_shell());
  return 0;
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

int run_command(std::span<char> output, const char* command, int limit_ms, probe_context& ctx) {
  if (output.empty()) return -1;
  output[0] = '\0';
  const char* shell = ctx.env.shell;
  if (shell[0] == '\0') return -1;
  if (probe_over(ctx)) {
    ctx.cut.store(1, std::memory_order_release);
    return -1;
  }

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
  const command_time t = command_end(ctx, monotonic_ms(), limit_ms);

  size_t captured = 0;
  bool timed_out = false;
  for (;;) {
    bool got = read_available(pipe_in.h, output, captured);
    // The time is looked at whether or not output came: a command that
    // prints without pause must still be stopped.
    if (command_over(t, ctx)) {
      if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) break;
      note_cut(t, ctx);
      TerminateProcess(process.h, probe_killed_exit_code);
      timed_out = true;
      break;
    }
    if (got) continue;
    if (WaitForSingleObject(process.h, static_cast<DWORD>(command_wait_ms(t))) == WAIT_OBJECT_0)
      break;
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

// One tool after another on the calling thread, until the probe is over.
void probe_run_all(std::span<tool_entry> entries, const probe_limits& limits, probe_context& ctx) {
  for (tool_entry& entry : entries) {
    if (probe_over(ctx)) {
      ctx.cut.store(1, std::memory_order_release);
      return;
    }
    probe_entry(entry, limits, ctx);
  }
}

// ---- The probe's own thread

struct job_thread {
  HANDLE handle = nullptr;
};

unsigned __stdcall job_thread_entry(void* job) {
  job_main(job);
  return 0;
}

// Started through the C runtime, which sets up and frees its own per-thread
// state for it. Returns 0, or -1 when no thread could be started.
int job_thread_start(job_thread& t, void* job) {
  uintptr_t h = _beginthreadex(nullptr, 0, job_thread_entry, job, 0, nullptr);
  if (h == 0) return -1;
  t.handle = reinterpret_cast<HANDLE>(h);
  return 0;
}

void job_thread_join(job_thread& t) {
  WaitForSingleObject(t.handle, INFINITE);
  CloseHandle(t.handle);
  t.handle = nullptr;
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

// The commands' environment as one block the probe owns (the pointer table,
// then copies of the texts): the bridge's own variables, with PATH replaced
// when `path_entry` is given. Built before any fork, so that a child only has
// to call execve (other probe threads may hold the allocator's locks), and a
// copy, so that the probe's threads never read the process's environment
// while the loop's thread runs on.
std::unique_ptr<char* [], free_deleter> child_environment(const char* path_entry) {
  // Confined commands get the sessions' temporary directory as TMPDIR.
  const char* tmpdir_entry = confine_tmpdir_entry();
  auto kept = [&](const char* e) {
    return (path_entry == nullptr || std::strncmp(e, "PATH=", 5) != 0) &&
           (tmpdir_entry == nullptr || std::strncmp(e, "TMPDIR=", 7) != 0);
  };
  size_t count = 0;
  size_t bytes = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!kept(*e)) continue;
    ++count;
    bytes += std::strlen(*e) + 1;
  }
  for (const char* added : {path_entry, tmpdir_entry}) {
    if (added == nullptr) continue;
    ++count;
    bytes += std::strlen(added) + 1;
  }
  // The entries and the closing null, then the texts.
  const size_t table = (count + 1) * sizeof(char*);
  std::unique_ptr<char*[], free_deleter> env(static_cast<char**>(std::malloc(table + bytes)));
  if (!env) return nullptr;
  char* text = reinterpret_cast<char*>(env.get()) + table;
  size_t n = 0;
  auto add = [&](const char* e) {
    size_t size = std::strlen(e) + 1;
    std::memcpy(text, e, size);
    env[n++] = text;
    text += size;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (kept(*e)) add(*e);
  if (path_entry != nullptr) add(path_entry);
  if (tmpdir_entry != nullptr) add(tmpdir_entry);
  env[n] = nullptr;
  return env;
}

int environment_init(probe_environment& env) {
  pty_text path_entry = tools_path_entry();
  env.envp = child_environment(path_entry.get());
  return env.envp ? 0 : -1;
}

// In the child, between fork and exec: only async-signal-safe calls. The
// command gets /dev/null as input, the pipe as output and error, default
// signal handling (the bridge ignores SIGPIPE), the confinement's rules when
// the bridge confines its children, and nothing else of the bridge's
// descriptors.
[[noreturn]] void exec_child(int null_fd, int out_fd, char* const argv[], char* const envp[],
                             const confine_child& rules) {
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
  if (confine_child_apply(rules) != 0) _exit(exit_not_started);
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

int run_command(std::span<char> output, const char* command, int limit_ms, probe_context& ctx) {
  if (output.empty()) return -1;
  output[0] = '\0';
  if (!ctx.env.envp) return -1;
  if (probe_over(ctx)) {
    ctx.cut.store(1, std::memory_order_release);
    return -1;
  }
  unique_fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  unique_fd pipe_in(fds[0]);
  unique_fd pipe_out(fds[1]);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};

  // The catalogue's commands come from the backend: they are confined as the
  // sessions' shells are.
  confine_child rules;
  if (confine_child_prepare(rules, -1) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) exec_child(null_in.fd, pipe_out.fd, argv, ctx.env.envp.get(), rules);
  confine_child_release(rules);
  if (pid < 0) return -1;

  // Also from this side, so that a time-out right after the fork still finds
  // the group; fails harmlessly once the child has exec'd.
  setpgid(pid, pid);
  pipe_out.reset();
  null_in.reset();
  int fl = fcntl(pipe_in.fd, F_GETFL);
  if (fl != -1) (void)fcntl(pipe_in.fd, F_SETFL, fl | O_NONBLOCK);
  const command_time t = command_end(ctx, monotonic_ms(), limit_ms);

  size_t captured = 0;
  int status = 0;
  bool known = false;
  bool collected = false;
  bool output_ended = false;
  auto give_up = [&] {
    note_cut(t, ctx);
    kill_and_collect(pid);
    clean_output(output, captured);
    return -1;
  };
  for (;;) {
    const bool over = command_over(t, ctx);
    pollfd pfd{pipe_in.fd, POLLIN, 0};
    int ready = poll(&pfd, 1, over ? 0 : command_wait_ms(t));
    if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      read_outcome r = read_output(pipe_in.fd, output, captured);
      // More output may follow at once, but never past the end: a command
      // that prints without pause must still be stopped.
      if (r == read_outcome::data && !over) continue;
      if (r == read_outcome::ended) {
        output_ended = true;
        break;
      }
    }
    if (try_collect(pid, status, known)) {
      collected = true;
      break;
    }
    if (over) return give_up();
  }

  if (output_ended) {
    // Output ended but the command may live on (it closed its output, or a
    // process holding the pipe ended first); the wait is bounded by the same
    // end.
    while (!collected) {
      if (try_collect(pid, status, known)) {
        collected = true;
        break;
      }
      if (command_over(t, ctx)) return give_up();
      poll(nullptr, 0, std::min(command_wait_ms(t), reap_poll_ms));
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

// ---- POSIX workers

struct probe_queue {
  tool_entry* entries = nullptr;
  int count = 0;
  int next = 0;  // guarded by lock
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  const probe_limits* limits = nullptr;
  probe_context* context = nullptr;
};

void* probe_worker(void* p) {
  auto* queue = static_cast<probe_queue*>(p);
  for (;;) {
    pthread_mutex_lock(&queue->lock);
    if (queue->next >= queue->count) {
      pthread_mutex_unlock(&queue->lock);
      return nullptr;
    }
    // A probe that is over starts no more tools; the ones left out make its
    // answer incomplete.
    if (probe_over(*queue->context)) {
      queue->context->cut.store(1, std::memory_order_release);
      pthread_mutex_unlock(&queue->lock);
      return nullptr;
    }
    int index = queue->next++;
    pthread_mutex_unlock(&queue->lock);
    probe_entry(queue->entries[index], *queue->limits, *queue->context);
  }
}

// Probes two or more entries with up to 16 threads; the calling thread joins
// in when fewer could be started. Every thread is joined before return.
void probe_run_all(std::span<tool_entry> entries, const probe_limits& limits, probe_context& ctx) {
  probe_queue queue;
  queue.entries = entries.data();
  queue.count = static_cast<int>(entries.size());
  queue.limits = &limits;
  queue.context = &ctx;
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

// ---- The probe's own thread

struct job_thread {
  pthread_t id{};
};

void* job_thread_entry(void* job) {
  job_main(job);
  return nullptr;
}

// Returns 0, or -1 when no thread could be started.
int job_thread_start(job_thread& t, void* job) {
  return pthread_create(&t.id, nullptr, job_thread_entry, job) == 0 ? 0 : -1;
}

void job_thread_join(job_thread& t) {
  pthread_join(t.id, nullptr);
}

#endif

// ---- The probe, shared by every platform

// Sets the probe's deadline from `limits` and builds its environment. Returns
// 0, or -1 when memory is short.
int context_init(probe_context& ctx, const probe_limits& limits) {
  if (limits.total_ms > 0) ctx.deadline_ms = monotonic_ms() + limits.total_ms;
  return environment_init(ctx.env);
}

void probe_entry(tool_entry& entry, const probe_limits& limits, probe_context& ctx) {
  entry.version_status = -1;
  entry.auth_status = -1;
  if (entry.has_version_command) {
    entry.version_status =
        run_command(entry.version, entry.version_command, limits.version_ms, ctx);
  }
  if (entry.has_auth_command) {
    entry.auth_status = run_command(entry.status_output, entry.auth_command, limits.auth_ms, ctx);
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

// probe_tools under `ctx`.
int probe_catalogue(std::span<char, probe_result_size> out, probe_counters& counters,
                    std::string_view catalogue, const probe_limits& limits, probe_context& ctx) {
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
    probe_entry(used[0], limits, ctx);
  } else if (used.size() > 1) {
    probe_run_all(used, limits, ctx);
  }
  // What was cut short would be reported as not installed or not signed in.
  if (ctx.cut.load(std::memory_order_acquire) != 0) return probe_out_of_time;
  return probe_build_result(out, counters, used);
}

// ---- One call's probe, off the loop's thread

// Made, polled and freed on the loop's thread. The loop's thread fills in
// everything before it starts the job's thread, which then writes only
// `result`, `counters` and `outcome` and finally `finished`; the loop's thread
// reads those only once `finished` says so (and after joining the thread).
// While the job's thread runs, the loop's thread writes nothing but
// `context.stop`.
struct probe_job {
  function_reply reply;
  std::unique_ptr<char[]> copies;  // the identifiers and the catalogue, end to end
  function_ids ids;                // views into `copies`
  std::string_view catalogue;      // a view into `copies`
  probe_limits limits;
  probe_context context;
  std::unique_ptr<char[]> result;  // probe_result_size bytes
  probe_counters counters;
  int outcome = -1;  // what probe_catalogue returned
  std::atomic<int> finished{0};
  job_thread thread{};
  bool running = false;  // the thread was started and has not been joined
  // The answer, built once the probe has finished and kept until it is taken:
  // the result message in `message`, or a failure message in `failure`.
  std::string_view answer;
  bool answer_is_result = false;
  std::unique_ptr<char[]> message;
  char failure[router_error_size] = {};
  char failure_text[failure_text_size] = {};
};

// The process's one probe in progress, or null.
probe_job* current_job = nullptr;

bool same_reply(const function_reply& a, const function_reply& b) {
  return a.send == b.send && a.context == b.context;
}

void job_main(void* p) {
  probe_job& job = *static_cast<probe_job*>(p);
  job.outcome =
      probe_catalogue(std::span<char, probe_result_size>(job.result.get(), probe_result_size),
                      job.counters, job.catalogue, job.limits, job.context);
  job.finished.store(1, std::memory_order_release);
}

// A job for `catalogue` whose answer goes to `reply` with `ids`, owning copies
// of both, its deadline counted from now. Null when memory is short.
std::unique_ptr<probe_job> job_make(const function_reply& reply, const function_ids& ids,
                                    std::string_view catalogue, const probe_limits& limits) {
  std::unique_ptr<probe_job> job(new (std::nothrow) probe_job());
  if (!job) return nullptr;
  size_t total =
      ids.request_id.size() + ids.agent_id.size() + ids.edge_id.size() + catalogue.size();
  job->copies.reset(new (std::nothrow) char[total + 1]);
  job->result.reset(new (std::nothrow) char[probe_result_size]);
  if (!job->copies || !job->result) return nullptr;
  char* at = job->copies.get();
  auto keep = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    std::string_view copy(at, text.size());
    at += text.size();
    return copy;
  };
  job->ids.request_id = keep(ids.request_id);
  job->ids.agent_id = keep(ids.agent_id);
  job->ids.edge_id = keep(ids.edge_id);
  job->catalogue = keep(catalogue);
  job->reply = reply;
  job->limits = limits;
  if (context_init(job->context, limits) != 0) return nullptr;
  return job;
}

// Makes the failure answer with `text` in the job's own buffer (empty when
// the identifiers leave it no room).
void job_fail(probe_job& job, const char* text) {
  std::snprintf(job.failure_text, sizeof job.failure_text, "%s", text);
  json_out out{job.failure, sizeof job.failure, 0};
  ptrdiff_t n = router_build_error(out, job.ids, job.failure_text);
  job.answer = n > 0 ? std::string_view(job.failure, static_cast<size_t>(n)) : std::string_view();
  job.answer_is_result = false;
}

// Makes the answer of a finished probe.
void job_answer(probe_job& job) {
  if (job.outcome == probe_out_of_time) {
    char text[failure_text_size];
    std::snprintf(text, sizeof text, "scan_tools: probe stopped at its time limit (%d ms)",
                  job.limits.total_ms);
    return job_fail(job, text);
  }
  if (job.outcome < 1) return job_fail(job, overflow_text);
  const size_t length = static_cast<size_t>(job.outcome);
  const size_t capacity = router_result_capacity(job.ids, length);
  job.message.reset(new (std::nothrow) char[capacity]);
  if (!job.message) return job_fail(job, "out of memory");
  json_out out{job.message.get(), capacity, 0};
  ptrdiff_t n = router_build_result(out, job.ids, std::string_view(job.result.get(), length));
  if (n <= 0) return job_fail(job, overflow_text);
  job.answer = std::string_view(job.message.get(), static_cast<size_t>(n));
  job.answer_is_result = true;
}

// Offers the answer to the job's reply; an empty one cannot be sent at all.
int job_offer(const probe_job& job) {
  if (job.answer.empty()) return reply_refused;
  return job.reply.send(job.reply.context, job.answer);
}

// The console lines of an answer that was taken or given up, as for a call
// answered at once.
void job_report(const probe_job& job) {
  if (job.answer_is_result) {
    std::fprintf(stderr,
                 "\xE2\x9C\x93 Probed CLI tools: %d installed, %d/%d authenticated (of tools with "
                 "auth)\n",
                 job.counters.installed, job.counters.authenticated, job.counters.with_auth);
    return;
  }
  std::fprintf(stderr, "function_call_error: %s\n", job.failure_text);
  if (std::strcmp(job.failure_text, overflow_text) == 0)
    std::fprintf(stderr, "CLI tool probe failed (overflow or empty)\n");
}

void job_free(probe_job* job) {
  if (job->running) {
    job->context.stop.store(1, std::memory_order_release);
    job_thread_join(job->thread);
  }
  delete job;
}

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

int run_probe_command(std::span<char> output, const char* command, int limit_ms) {
  // No deadline beyond the command's own limit.
  probe_context ctx;
  (void)environment_init(ctx.env);  // without it the command is not started
  return run_command(output, command, limit_ms, ctx);
}

void probe_tool(tool_entry& entry, const probe_limits& limits) {
  probe_context ctx;
  (void)context_init(ctx, limits);  // without an environment no command starts
  probe_entry(entry, limits, ctx);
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
  probe_context ctx;
  if (context_init(ctx, limits) != 0) return -1;
  return probe_catalogue(out, counters, catalogue, limits, ctx);
}

void scan_tools(const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits) {
  function_note note;
  scan_tools(note, reply, ids, args, limits);
}

void scan_tools(function_note& note, const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits) {
  note.kind = function_kind::scan_tools;
  auto fail = [&](const char* message) {
    function_note_error(note, message);
    send_function_error(reply, ids, message);
  };
  json_kind kind{};
  std::string_view raw;
  if (!args || !json_find(kind, raw, *args, "entries") || kind != json_kind::string) {
    fail("scan_tools requires args.entries");
    return;
  }
  std::unique_ptr<char[]> catalogue(new (std::nothrow) char[raw.size() + 1]);
  if (!catalogue) {
    fail("out of memory");
    return;
  }
  size_t length = 0;
  if (!json_get_string(std::span<char>(catalogue.get(), raw.size() + 1), length, *args,
                       "entries")) {
    fail("scan_tools: malformed args.entries");
    return;
  }
  // One probe at a time: another would double the commands running, and the
  // agent learns at once that it should ask again later.
  if (current_job != nullptr) {
    fail(busy_text);
    return;
  }
  const std::string_view text(catalogue.get(), length);
  note.understood = true;
  note.tools = probe_count_entries(text);
  if (note.tools > limits.entries_max) {
    char message[failure_text_size];
    std::snprintf(message, sizeof message, "scan_tools: catalog has more than %zu tools",
                  limits.entries_max);
    fail(message);
    return;
  }
  std::unique_ptr<probe_job> job = job_make(reply, ids, text, limits);
  if (!job || job_thread_start(job->thread, job.get()) != 0) {
    fail("out of memory");
    return;
  }
  job->running = true;
  current_job = job.release();
}

bool scan_tools_poll(const function_reply& reply) {
  probe_job* job = current_job;
  if (job == nullptr || !same_reply(job->reply, reply)) return false;
  if (job->running) {
    if (job->finished.load(std::memory_order_acquire) == 0) return true;
    job_thread_join(job->thread);
    job->running = false;
    job_answer(*job);
  }
  int r = job_offer(*job);
  if (r == reply_refused && job->answer_is_result) {
    // Too long for the channel: answered as a result too large for its buffer.
    job_fail(*job, overflow_text);
    r = job_offer(*job);
  }
  if (r == reply_later) return true;
  job_report(*job);
  current_job = nullptr;
  job_free(job);
  return false;
}

void scan_tools_stop(const function_reply& reply) {
  probe_job* job = current_job;
  if (job == nullptr || !same_reply(job->reply, reply)) return;
  current_job = nullptr;
  job_free(job);
}
