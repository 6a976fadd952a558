// Stands in for bash in the Windows end-to-end tests, since Wine has none.
// Called as `stand_in_shell -c <command>` (the tool probe's form) it hands the
// command to cmd.exe on its own standard handles and exits with cmd's code.
// Called with no arguments (a session's shell on a pseudo console) it reads
// nothing and waits until it is ended, or for at most two minutes.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Longer than any session of the tests; a left-over shell still ends.
constexpr DWORD idle_limit_ms = 120000;
// cmd.exe's command-line limit.
constexpr size_t command_line_size = 8192;
}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    Sleep(idle_limit_ms);
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "-c") != 0) return 2;
  std::string line = std::string("cmd.exe /d /c ") + argv[2];
  if (line.size() >= command_line_size) return 2;
  char buf[command_line_size];
  std::snprintf(buf, sizeof buf, "%s", line.c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // cmd.exe shares this program's console (the probe starts it without a
  // window), so it opens none of its own.
  if (!CreateProcessA(nullptr, buf, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 127;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
