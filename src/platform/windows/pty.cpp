// Session shells on Windows pseudo consoles. Each shell starts suspended, joins
// a job object that is killed when its last handle closes, and only then runs,
// so every process it starts belongs to the job too.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/closing_list.h"
#include "platform/windows/pty_windows.h"

namespace {

constexpr const char* fallback_shell = "cmd.exe";
constexpr const char* git_bash_paths[] = {
    "C:\\Program Files\\Git\\bin\\bash.exe",
    "C:\\Program Files (x86)\\Git\\bin\\bash.exe",
};
constexpr const char* tools_path_format = "%s\\.quillmote\\tools\\bin;%s";

// Set once the PATH extension has been made in this process.
bool path_extended = false;
// How often the loop looks whether a closed shell has ended.
constexpr int64_t closing_check_ms = 50;
// Input is written in pieces of this size (the typed form is made on the stack).
constexpr size_t write_chunk = 4096;
// How long pty_write_all waits before it tries a full input pipe again.
constexpr DWORD write_retry_ms = 5;

int system_search(char (&out)[pty_shell_path_size], const char* name) {
  DWORD n = SearchPathA(nullptr, name, nullptr, pty_shell_path_size, out, nullptr);
  if (n == 0 || n >= pty_shell_path_size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

bool system_exists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void copy_cut(char (&out)[pty_shell_path_size], const char* text) {
  size_t n = std::strlen(text);
  if (n > pty_shell_path_size - 1) n = pty_shell_path_size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

void close_handle(void*& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

// A job that kills everything in it when its last handle is closed; null when
// none can be made (the shell then runs without one).
HANDLE make_job() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Shells whose console has been closed but which have not ended yet, with
// their jobs: one list for the process. Only the loop thread touches it.
struct closing_shell {
  void* process;
  void* job;
  int64_t kill_at_ms;  // when it is ended if it still runs
};
closing_list<closing_shell> closing;

// Adds a shell to the closing list. Returns false when memory is short.
bool hand_over(void* process, void* job, int64_t kill_at_ms) {
  return closing.add(closing_shell{process, job, kill_at_ms});
}

}  // namespace

pty_attribute_list::~pty_attribute_list() {
  auto* l = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list);
  if (initialised) DeleteProcThreadAttributeList(l);
  if (l != nullptr) HeapFree(GetProcessHeap(), 0, l);
}

int pty_attribute_list::make(uintptr_t attribute, void* value, size_t size) {
  SIZE_T need = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &need);
  if (need == 0) return -1;
  auto* l = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, need));
  if (l == nullptr) return -1;
  list = l;
  if (!InitializeProcThreadAttributeList(l, 1, 0, &need)) return -1;
  initialised = true;
  if (!UpdateProcThreadAttribute(l, 0, attribute, value, size, nullptr, nullptr)) return -1;
  return 0;
}

pty_shell_lookup pty_system_lookup() {
  pty_shell_lookup sys;
  sys.bridge_shell = std::getenv("BRIDGE_SHELL");
  sys.search = system_search;
  sys.exists = system_exists;
  return sys;
}

int pty_find_bash(char (&out)[pty_shell_path_size], const pty_shell_lookup& sys) {
  out[0] = '\0';
  if (sys.bridge_shell != nullptr && sys.bridge_shell[0] != '\0') {
    copy_cut(out, sys.bridge_shell);
    return 0;
  }
  if (sys.search != nullptr && sys.search(out, "bash.exe") == 0 && out[0] != '\0') return 0;
  out[0] = '\0';
  for (const char* path : git_bash_paths) {
    if (sys.exists != nullptr && sys.exists(path)) {
      copy_cut(out, path);
      return 0;
    }
  }
  return -1;
}

void pty_choose_shell(char (&out)[pty_shell_path_size], const pty_shell_lookup& sys) {
  if (pty_find_bash(out, sys) != 0) copy_cut(out, fallback_shell);
}

int pty_command_line(char (&out)[pty_command_line_size], const char* shell) {
  int n = std::snprintf(out, sizeof out, "\"%s\"", shell);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

pty_text pty_tools_path_value(const char* user_profile, const char* old_path) {
  if (old_path == nullptr) old_path = "";
  int len = std::snprintf(nullptr, 0, tools_path_format, user_profile, old_path);
  if (len < 0) return nullptr;
  pty_text text(static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1)));
  if (!text) return nullptr;
  std::snprintf(text.get(), static_cast<size_t>(len) + 1, tools_path_format, user_profile,
                old_path);
  return text;
}

int pty_extend_path() {
  if (path_extended) return 0;
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || profile[0] == '\0') return -1;
  // The current PATH, or the empty string when it is unset or cannot be read
  // completely.
  pty_text old_path;
  DWORD need = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (need > 0) {
    old_path.reset(static_cast<char*>(std::malloc(need)));
    if (old_path && GetEnvironmentVariableA("PATH", old_path.get(), need) + 1 != need)
      old_path.get()[0] = '\0';
  }
  pty_text value = pty_tools_path_value(profile, old_path ? old_path.get() : "");
  if (!value || !SetEnvironmentVariableA("PATH", value.get())) return -1;
  // The C runtime keeps its own copy of the environment; keep it in step so
  // that getenv("PATH") agrees with what children inherit.
  (void)_putenv_s("PATH", value.get());
  path_extended = true;
  return 0;
}

pty_text tools_path_entry() {
  if (pty_extend_path() != 0) return nullptr;
  DWORD need = GetEnvironmentVariableA("PATH", nullptr, 0);
  constexpr size_t prefix_len = 5;  // "PATH="
  pty_text entry(static_cast<char*>(std::malloc(prefix_len + need + 1)));
  if (!entry) return nullptr;
  std::memcpy(entry.get(), "PATH=", prefix_len);
  entry.get()[prefix_len] = '\0';
  if (need > 0 && GetEnvironmentVariableA("PATH", entry.get() + prefix_len, need + 1) >= need + 1)
    entry.get()[prefix_len] = '\0';
  return entry;
}

int pty_spawn(pty_process& proc, const char* work_dir) {
  pty_process fresh{};
  (void)pty_extend_path();

  // Non-inheritable pipe handles: the pseudo console duplicates what it needs.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = FALSE;
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &sa, 0)) return -1;
  if (!CreatePipe(&out_read, &out_write, &sa, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    return -1;
  }
  // The bridge's end of the input never waits: a console whose output
  // nobody reads stops taking input, and a blocking write would then stall
  // the loop that reads that output. Anonymous pipes take this mode too.
  DWORD no_wait = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(in_write, &no_wait, nullptr, nullptr)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(out_write);
    return -1;
  }
  HPCON console = nullptr;
  // The pseudo console's size in character cells (pty_size_max fits a SHORT).
  const pty_size size = pty_current_size();
  HRESULT made = CreatePseudoConsole(
      COORD{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)}, in_read, out_write,
      0, &console);
  // The pseudo console holds its own copies of these two ends.
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (FAILED(made)) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    return -1;
  }

  pty_attribute_list attributes;
  if (attributes.make(PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console) != 0) {
    ClosePseudoConsole(console);
    CloseHandle(in_write);
    CloseHandle(out_read);
    return -1;
  }
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.list);
  // Standard handles are given explicitly as none, so that the shell talks to
  // the pseudo console even when the bridge's own output is redirected (it
  // would otherwise be handed the bridge's redirected handles).
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = nullptr;
  si.StartupInfo.hStdError = nullptr;

  char shell[pty_shell_path_size];
  pty_choose_shell(shell, pty_system_lookup());
  char command[pty_command_line_size];
  HANDLE job = nullptr;
  PROCESS_INFORMATION pi{};
  bool created = false;
  if (pty_command_line(command, shell) == 0) {
    job = make_job();
    const char* dir = work_dir != nullptr && work_dir[0] != '\0' ? work_dir : nullptr;
    created = CreateProcessA(nullptr, command, nullptr, nullptr, FALSE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, dir,
                             &si.StartupInfo, &pi) != 0;
  }
  if (!created) {
    if (job != nullptr) CloseHandle(job);
    ClosePseudoConsole(console);
    CloseHandle(in_write);
    CloseHandle(out_read);
    return -1;
  }
  if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  fresh.process = pi.hProcess;
  fresh.console = console;
  fresh.input = in_write;
  fresh.output = out_read;
  fresh.job = job;
  fresh.pid = pi.dwProcessId;
  fresh.alive = 1;
  proc = fresh;
  return 0;
}

int pty_write_all_within(const pty_process& proc, const void* data, size_t len, int limit_ms) {
  if (proc.input == nullptr) return len == 0 ? 0 : -1;
  const auto* bytes = static_cast<const char*>(data);
  const int64_t deadline = monotonic_ms() + limit_ms;
  size_t off = 0;
  while (off < len) {
    std::ptrdiff_t n = pty_write_some(proc, bytes + off, len - off);
    if (n < 0) return -1;
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    // The console takes no input now: wait until it does, never past the
    // deadline.
    if (monotonic_ms() >= deadline) return -1;
    Sleep(write_retry_ms);
  }
  return 0;
}

int pty_write_all(const pty_process& proc, const void* data, size_t len) {
  return pty_write_all_within(proc, data, len, pty_write_limit_ms);
}

// Input is typed on a console's keyboard: Enter is a carriage return, and a
// line feed is Ctrl+J, which ends no line (a console's line editing shows it
// as "^J"). Each line feed is typed as Enter, one byte for one, so a line
// ends as it does on a POSIX terminal, which reads both as the line's end.
std::ptrdiff_t pty_write_some(const pty_process& proc, const void* data, size_t len) {
  if (proc.input == nullptr) return -1;
  const auto* bytes = static_cast<const char*>(data);
  char typed[write_chunk];
  size_t off = 0;
  while (off < len) {
    const size_t n = len - off < sizeof typed ? len - off : sizeof typed;
    for (size_t k = 0; k < n; ++k) typed[k] = bytes[off + k] == '\n' ? '\r' : bytes[off + k];
    DWORD written = 0;
    // The handle does not wait: what the pipe has no room for now is not taken.
    if (!WriteFile(proc.input, typed, static_cast<DWORD>(n), &written, nullptr)) return -1;
    off += written;
    if (written < n) break;
  }
  return static_cast<std::ptrdiff_t>(off);
}

int pty_flush_input(const pty_process& proc) {
  // A pseudo console reads its input pipe as it comes: nothing waits in it
  // to be discarded.
  return proc.input != nullptr ? 0 : -1;
}

bool pty_output_waiting(const pty_process& proc) {
  DWORD available = 0;
  return proc.output != nullptr &&
         PeekNamedPipe(proc.output, nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

size_t pty_output_available(const pty_process& proc) {
  DWORD available = 0;
  if (proc.output == nullptr ||
      !PeekNamedPipe(proc.output, nullptr, 0, nullptr, &available, nullptr))
    return 0;
  return available;
}

std::ptrdiff_t pty_read(const pty_process& proc, void* buf, size_t cap) {
  if (proc.output == nullptr) return -1;
  DWORD available = 0;
  if (!PeekNamedPipe(proc.output, nullptr, 0, nullptr, &available, nullptr)) {
    // The console's side has gone: the same as a terminal's hang-up.
    return GetLastError() == ERROR_BROKEN_PIPE ? -1 : 0;
  }
  if (available == 0 || cap == 0) return 0;
  DWORD want = available < cap ? available : static_cast<DWORD>(cap < MAXDWORD ? cap : MAXDWORD);
  DWORD got = 0;
  if (!ReadFile(proc.output, buf, want, &got, nullptr)) return -1;
  return static_cast<std::ptrdiff_t>(got);
}

int pty_try_reap(pty_process& proc, int& exit_code) {
  if (proc.alive != 1 || proc.process == nullptr) return 0;
  if (WaitForSingleObject(proc.process, 0) != WAIT_OBJECT_0) return 0;
  DWORD code = 0;
  if (!GetExitCodeProcess(proc.process, &code)) return 0;
  proc.alive = 0;
  // Status codes with the top bit set (NTSTATUS failures) come out negative.
  exit_code = static_cast<int>(static_cast<int32_t>(code));
  return 1;
}

void pty_kill(pty_process& proc) {
  if (proc.alive != 1) return;
  if (proc.job != nullptr) {
    TerminateJobObject(proc.job, pty_kill_exit_code);
  } else if (proc.process != nullptr) {
    TerminateProcess(proc.process, pty_kill_exit_code);
  }
}

void pty_close(pty_process& proc) {
  // The output pipe goes before the pseudo console: its host writes a last
  // frame while closing, and with nobody reading that write (and with it
  // ClosePseudoConsole) could block the bridge for good. Nothing more is read
  // from a session being closed anyway.
  close_handle(proc.output);
  if (proc.console != nullptr) ClosePseudoConsole(static_cast<HPCON>(proc.console));
  proc.console = nullptr;
  close_handle(proc.input);
  // A shell still running has its grace time to end on its own; the reap
  // phase collects it, then closes its job (which ends what is left in it).
  if (proc.process != nullptr && proc.alive == 1 &&
      WaitForSingleObject(proc.process, 0) == WAIT_TIMEOUT) {
    if (hand_over(proc.process, proc.job, monotonic_ms() + pty_close_grace_ms)) {
      proc.process = nullptr;
      proc.job = nullptr;
    } else {
      // No room to remember it: the grace time here.
      WaitForSingleObject(proc.process, pty_close_grace_ms);
    }
  }
  close_handle(proc.process);
  // Ends every process still in the job.
  close_handle(proc.job);
  proc.pid = 0;
  proc.alive = 0;
}

size_t pty_reap_closed() {
  if (closing.count == 0) return 0;
  const int64_t now = monotonic_ms();
  size_t kept = 0;
  for (size_t i = 0; i < closing.count; ++i) {
    closing_shell c = closing.items[i];
    bool ended = WaitForSingleObject(c.process, 0) != WAIT_TIMEOUT;
    if (!ended && now < c.kill_at_ms) {
      closing.items[kept++] = c;
      continue;
    }
    // Ended, or its grace time is over: closing the job ends everything in
    // it; a shell without a job is ended by itself.
    if (!ended && c.job == nullptr) TerminateProcess(c.process, pty_kill_exit_code);
    close_handle(c.job);
    close_handle(c.process);
  }
  closing.count = kept;
  return kept;
}

int64_t pty_closed_due_ms() {
  if (closing.count == 0) return 0;
  // A process's end cannot join the loop's socket wait: looked for this often.
  int64_t due = monotonic_ms() + closing_check_ms;
  for (size_t i = 0; i < closing.count; ++i)
    if (closing.items[i].kill_at_ms < due) due = closing.items[i].kill_at_ms;
  return due;
}

wait_handle pty_output_handle(const pty_process&) {
  return wait_none;  // pipes cannot join a socket wait
}

wait_handle pty_end_handle(const pty_process&) {
  return wait_none;
}
