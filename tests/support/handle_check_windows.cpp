// Stands in for the tool probe's shell in the Windows tests: called as
// `handle_check -c <handle>`, it prints "inherited" when that handle value is
// a pipe holding the test's marker text, else "not inherited".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* marker = "inherited-pipe-marker";
}

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-c") != 0) return 2;
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
  char buf[64] = {};
  DWORD got = 0;
  bool seen = PeekNamedPipe(h, buf, sizeof buf - 1, &got, nullptr, nullptr) != 0 &&
              std::strncmp(buf, marker, std::strlen(marker)) == 0;
  std::fputs(seen ? "inherited" : "not inherited", stdout);
  return 0;
}
