// Commands and the opener on Windows: the resolved bash started with its
// output through a pipe that is the one handle it inherits, and the shell's
// open verb.
#include "platform/process.h"

#include <io.h>
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/process_run.h"
#include "platform/windows/pty_windows.h"

struct process_env_data {
  char shell[pty_shell_path_size];  // empty when there is none
};

void process_env_free::operator()(process_env_data* env) const {
  delete env;
}

namespace {

// Bytes thrown away per read once the output is full, so that the command
// never blocks on a full pipe.
constexpr size_t discard_chunk = 256;
// The shell's command line: "\"shell\" -c \"command\"".
constexpr size_t command_line_size = 2048;
// The exit code given to a command stopped at its limit.
constexpr UINT killed_exit_code = 1;
// How long to wait for a command after it was stopped or its output ended.
constexpr DWORD final_wait_ms = 2000;

// The bash the commands run in, found once per process; empty when there is
// none.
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

}  // namespace

// Both once-per-process steps run here, on the thread that starts the batch
// (the loop's, for a call), so that the batch's threads never change the
// environment or the cached shell while the loop starts shells of its own.
process_env process_env_make() {
  process_env env(new (std::nothrow) process_env_data{});
  if (!env) return nullptr;
  (void)pty_extend_path();
  std::snprintf(env->shell, sizeof env->shell, "%s", probe_shell());
  return env;
}

int process_run(process_result& result, std::span<char> output, const char* command,
                const process_env& env, const process_limits& limits) {
  if (!process_may_start(result, output, env && env->shell[0] != '\0', limits)) return -1;

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return -1;
  unique_handle pipe_in(read_end);
  unique_handle pipe_out(write_end);
  if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return -1;
  char line[command_line_size];
  int n = std::snprintf(line, sizeof line, "\"%s\" -c \"%s\"", env->shell, command);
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
  const process_time t = process_time_of(limits, monotonic_ms());

  size_t& captured = result.captured;
  bool killed = false;
  for (;;) {
    bool got = read_available(pipe_in.h, output, captured);
    // The time is looked at whether or not output came: a command that
    // prints without pause must still be stopped.
    if (process_time_over(t, limits)) {
      if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) break;
      result.end = process_killed_end(t, limits);
      TerminateProcess(process.h, killed_exit_code);
      killed = true;
      break;
    }
    if (got) continue;
    if (WaitForSingleObject(process.h, static_cast<DWORD>(process_wait_ms(t, limits))) ==
        WAIT_OBJECT_0)
      break;
  }
  // Only what is already there: a process the command left behind may hold
  // the pipe open, and a blocking read would then wait for it.
  while (read_available(pipe_in.h, output, captured)) {
  }
  WaitForSingleObject(process.h, final_wait_ms);
  DWORD code = 0;
  bool have_code = GetExitCodeProcess(process.h, &code) != 0 && code != STILL_ACTIVE;
  if (killed || !have_code) return -1;
  result.end = process_end::exited;
  return static_cast<int>(code);
}

void process_open_address(const char* url) {
  // Its result is not needed: the address is printed for the user anyway.
  ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

bool process_child_may_have_ended() {
  return true;
}

void process_keep_private() {}

bool process_runs_as_root() {
  return false;
}

void process_ignore_broken_pipe() {}

bool process_stream_is_terminal(int stream) {
  return _isatty(stream) != 0;
}

int process_version_check(std::span<char> output, const char*, int) {
  if (!output.empty()) output[0] = '\0';
  return -1;
}
