// The shell of the pseudo-console tests: gives cmd.exe the console's own
// handles. Wine attaches a child to its pseudo console but, unlike Windows,
// leaves one started without standard handles with none at all, so cmd.exe
// started directly there can neither print nor read. Opening CONIN$ and
// CONOUT$ reaches the console on every system; cmd.exe gets them as its
// standard handles and talks through the pseudo console's pipes as it would
// on Windows. Test-only: never packaged.
//
//   console_shell             runs an interactive cmd.exe; exits with its code
//   console_shell read-line   reads one line from the console and prints
//                             "read:<line>" (a program of the shell that
//                             reads its input)
//   console_shell lines N     prints "line 1" to "line N", one write each
//   console_shell spin        prints nothing and runs until it is ended
//   console_shell desktop     makes the desktop and leaves a user of it running
//                             (without a console; see make_desktop)
//   console_shell line TEXT   prints a line feed, TEXT and a line feed in one
//                             write, as a shell's printf prints a line
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Longer than any test run (the Wine server's end ends it sooner).
constexpr DWORD desktop_hold_ms = 30 * 60 * 1000;

// A console handle every child inherits.
HANDLE open_console(const char* name) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

void put(HANDLE out, const char* text, size_t len) {
  DWORD written = 0;
  while (len > 0 && WriteFile(out, text, static_cast<DWORD>(len), &written, nullptr) &&
         written > 0) {
    text += written;
    len -= written;
  }
}

int read_line(HANDLE in, HANDLE out) {
  char line[512];
  size_t len = 0;
  // Byte by byte up to the line's end, so nothing typed after it is taken.
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
    if (c == '\r' || c == '\n') break;
    if (len < sizeof line - 1) line[len++] = c;
  }
  char reply[sizeof line + 16];
  int n = std::snprintf(reply, sizeof reply, "read:%.*s\r\n", static_cast<int>(len), line);
  put(out, reply, static_cast<size_t>(n));
  return 0;
}

int lines(HANDLE out, long count) {
  char text[32];
  for (long i = 1; i <= count; ++i) {
    int n = std::snprintf(text, sizeof text, "line %ld\r\n", i);
    put(out, text, static_cast<size_t>(n));
  }
  return 0;
}

int run_cmd(HANDLE in, HANDLE out) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  char command[] = "cmd.exe /d";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 127;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// Wine starts the desktop's program (explorer.exe) the first time a program
// needs the desktop, as a console's host does, on that program's standard
// handles, and ends it some 35 s after the desktop's last user. Started by a
// test it would hold the test's output pipe open that long. Made here first,
// with a user that stays as long as a test run may take.
int make_desktop(const char* self) {
  if (GetDesktopWindow() == nullptr) return 1;
  char command[MAX_PATH + 32];
  int n = std::snprintf(command, sizeof command, "\"%s\" hold-desktop", self);
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) return 2;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &si, &pi))
    return 127;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "desktop") == 0) return make_desktop(argv[0]);
  if (argc == 2 && std::strcmp(argv[1], "hold-desktop") == 0) {
    if (GetDesktopWindow() == nullptr) return 1;
    Sleep(desktop_hold_ms);
    return 0;
  }
  HANDLE in = open_console("CONIN$");
  HANDLE out = open_console("CONOUT$");
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 126;
  if (argc == 1) return run_cmd(in, out);
  if (argc == 2 && std::strcmp(argv[1], "read-line") == 0) return read_line(in, out);
  if (argc == 3 && std::strcmp(argv[1], "lines") == 0) return lines(out, std::atol(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "line") == 0) {
    char text[600];
    int n = std::snprintf(text, sizeof text, "\n%s\n", argv[2]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return 2;
    put(out, text, static_cast<size_t>(n));
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "spin") == 0) {
    for (;;) Sleep(1000);
  }
  return 2;
}
