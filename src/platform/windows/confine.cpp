// Confinement on Windows: none. The system has no unprivileged way for a
// process to fence in what its children may write (a restricted token or an
// AppContainer changes what they may read and run as well), so asking for it
// is refused and the bridge does not start.
#include "platform/confine.h"

#include <cstdio>
#include <cstring>

int confine_setup(std::span<char> why, const char*) {
  if (!why.empty())
    std::snprintf(why.data(), why.size(),
                  "confinement relies on Linux's Landlock, which Windows does not have");
  return -1;
}

bool confine_active() {
  return false;
}

size_t confine_dir_count() {
  return 0;
}

const char* confine_dir(size_t) {
  return "";
}

const char* confine_temp_dir() {
  return "";
}

int confine_abi_check(std::span<char> why, long, int) {
  if (!why.empty())
    std::snprintf(why.data(), why.size(), "Windows has no Landlock, which confinement needs");
  return -1;
}

// Never active here, so nothing is outside: the path is taken as given.
int confine_path_beneath(std::span<char, confine_path_size> out, const char* path,
                         std::span<const char* const>) {
  size_t n = std::strlen(path);
  if (n >= out.size()) {
    out[0] = '\0';
    return -1;
  }
  std::memcpy(out.data(), path, n + 1);
  return 0;
}

int confine_check_path(std::span<char, confine_path_size> out, const char* path) {
  return confine_path_beneath(out, path, {});
}
