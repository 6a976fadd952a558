// Stands in for the tool probe's shell in the Windows tests, called as
// `handle_check -c <command>`:
// - a number: prints "inherited" when that handle value is a pipe holding the
//   test's marker text, else "not inherited";
// - "flood": prints lines without a pause for eight seconds, then ends with 0;
// - "sleep": prints "sleeping", then waits thirty seconds and ends with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* marker = "inherited-pipe-marker";
constexpr DWORD flood_ms = 8000;
constexpr DWORD sleep_ms = 30000;

int check_handle(const char* value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value, nullptr, 10)));
  char buf[64] = {};
  DWORD got = 0;
  bool seen = PeekNamedPipe(h, buf, sizeof buf - 1, &got, nullptr, nullptr) != 0 &&
              std::strncmp(buf, marker, std::strlen(marker)) == 0;
  std::fputs(seen ? "inherited" : "not inherited", stdout);
  return 0;
}

int flood() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char lines[4096];
  for (size_t i = 0; i + 1 < sizeof lines; i += 2) {
    lines[i] = 'y';
    lines[i + 1] = '\n';
  }
  const ULONGLONG start = GetTickCount64();
  while (GetTickCount64() - start < flood_ms) {
    DWORD written = 0;
    if (!WriteFile(out, lines, sizeof lines, &written, nullptr)) return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-c") != 0) return 2;
  if (std::strcmp(argv[2], "flood") == 0) return flood();
  if (std::strcmp(argv[2], "sleep") == 0) {
    std::fputs("sleeping", stdout);
    std::fflush(stdout);
    Sleep(sleep_ms);
    return 0;
  }
  return check_handle(argv[2]);
}
