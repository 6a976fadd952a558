#include "cli/self_update.h"

#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace {

constexpr size_t candidate_buffer_size = 4100;  // the path plus ".new"

// The running executable's path, or false when it cannot be found.
bool executable_path(char (&out)[files_exe_path_size], const char* argv0) {
  if (files_executable_path(out)) return true;
  if (argv0 && *argv0 && std::strlen(argv0) < files_exe_path_size) {
    std::memcpy(out, argv0, std::strlen(argv0) + 1);
    return true;
  }
  return false;
}

void replace_executable(const char* candidate, const char* path) {
  if (files_replace(candidate, path, false) == 0) {
    std::fprintf(stderr, "update: swapped in new binary at %s\n", path);
  } else {
    char why[files_text_size];
    std::fprintf(stderr, "update: %s %s -> %s failed: %s\n", files_replace_call, candidate, path,
                 files_replace_error(why));
  }
}

}  // namespace

void self_update(const char* argv0) {
  char path[files_exe_path_size];
  if (!executable_path(path, argv0)) return;
  char candidate[candidate_buffer_size];
  int n = std::snprintf(candidate, sizeof candidate, "%s.new", path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof candidate) return;

  // Anyone who can plant or alter this file would otherwise run code as this
  // user on the next start, so only a file of ours (or root's) that only we
  // can change qualifies.
  const char* why = nullptr;
  int trusted = files_trusted(candidate, why);
  if (trusted < 0) return;
  if (trusted == 0) {
    std::fprintf(stderr, "update: left %s in place: %s\n", candidate, why);
    return;
  }
  replace_executable(candidate, path);
}
