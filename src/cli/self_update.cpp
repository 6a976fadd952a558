#include "cli/self_update.h"

#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr size_t candidate_buffer_size = 4100;  // the path plus ".new"
// A program's version line is short; its start is enough to judge.
constexpr size_t version_output_size = 256;
// A real program answers --version at once; one that takes longer is hung.
constexpr int version_limit_ms = 5000;

// Whether `text` begins with this program's version form: "v" and a digit.
bool looks_like_version(const char* text) {
  return text[0] == 'v' && text[1] >= '0' && text[1] <= '9';
}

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
  // A file that is not this system's program, or does not start, would leave
  // the install broken on the next start: the current program stays.
  const char* not_program = nullptr;
  int native = files_native_program(candidate, not_program);
  if (native <= 0) {
    std::fprintf(stderr, "update: left %s in place: %s\n", candidate,
                 native < 0 ? "it cannot be read" : not_program);
    return;
  }
  char version[version_output_size];
  int started = process_version_check(version, candidate, version_limit_ms);
  if (started == 0 || (started == 1 && !looks_like_version(version))) {
    std::fprintf(stderr, "update: left %s in place: %s\n", candidate,
                 started == 0 ? "`--version` did not run (it failed to start, failed or hung)"
                              : "its `--version` does not print a version");
    return;
  }
  char old_copy[candidate_buffer_size];
  n = std::snprintf(old_copy, sizeof old_copy, "%s.old", path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof old_copy || files_keep_copy(path, old_copy) != 0) {
    std::fprintf(stderr, "update: left %s in place: cannot keep the current program as %s.old\n",
                 candidate, path);
    return;
  }
  replace_executable(candidate, path);
}
