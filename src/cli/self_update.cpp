#include "cli/self_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#endif

namespace {

constexpr size_t path_buffer_size = 4096;       // executable path, at most 4095 bytes
constexpr size_t candidate_buffer_size = 4100;  // the path plus ".new"

// The running executable's path, or false when it cannot be found.
bool executable_path(char (&out)[path_buffer_size], const char* argv0) {
#ifdef _WIN32
  DWORD n = GetModuleFileNameA(nullptr, out, path_buffer_size);
  if (n >= 1 && n < path_buffer_size) return true;
#else
  ssize_t n = readlink("/proc/self/exe", out, path_buffer_size - 1);
  if (n >= 1) {
    out[n] = '\0';
    return true;
  }
#endif
  if (argv0 && *argv0 && std::strlen(argv0) < path_buffer_size) {
    std::memcpy(out, argv0, std::strlen(argv0) + 1);
    return true;
  }
  return false;
}

#ifndef _WIN32
// True when `gid` is this user's own private group, the one a system with a
// group per user (and a umask of 002) gives every new file: named after the
// user, and with no member but the user, neither listed nor by having it as
// primary group. Group write there lets nobody else change the file.
bool is_private_group(gid_t gid) {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_name == nullptr) return false;
  const std::string user = pw->pw_name;  // the entry is overwritten by the next lookup
  const bool primary = pw->pw_gid == gid;
  const group* gr = getgrgid(gid);
  if (gr == nullptr || gr->gr_name == nullptr || user != gr->gr_name) return false;
  bool listed = false;
  for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (user != *m) return false;
    listed = true;
  }
  if (!primary && !listed) return false;
  // Another account whose primary group it is would be a member too.
  bool shared = false;
  setpwent();
  while (const passwd* other = getpwent()) {
    if (other->pw_gid == gid && (other->pw_name == nullptr || user != other->pw_name)) {
      shared = true;
      break;
    }
  }
  endpwent();
  return !shared;
}
#endif

// Why the candidate must not be swapped in, or nullptr when it may be. Anyone
// who can plant or alter this file would otherwise run code as this user on
// the next start, so only a file of ours (or root's) that only we can change
// qualifies.
const char* refusal(const struct stat& st) {
#ifdef _WIN32
  if ((st.st_mode & S_IFMT) != S_IFREG) return "not a regular file";
  return nullptr;
#else
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0) return "owned by another user";
  if (st.st_mode & S_IWOTH) return "writable by group or others";
  if ((st.st_mode & S_IWGRP) && !is_private_group(st.st_gid)) return "writable by group or others";
  return nullptr;
#endif
}

int candidate_status(const char* candidate, struct stat& st) {
#ifdef _WIN32
  return stat(candidate, &st);
#else
  // A symbolic link is judged as itself, never by what it points to.
  return lstat(candidate, &st);
#endif
}

void replace_executable(const char* candidate, const char* path) {
#ifdef _WIN32
  if (MoveFileExA(candidate, path, MOVEFILE_REPLACE_EXISTING)) {
    std::fprintf(stderr, "update: swapped in new binary at %s\n", path);
  } else {
    std::fprintf(stderr, "update: MoveFileEx %s -> %s failed: %lu\n", candidate, path,
                 static_cast<unsigned long>(GetLastError()));
  }
#else
  if (std::rename(candidate, path) == 0) {
    std::fprintf(stderr, "update: swapped in new binary at %s\n", path);
  } else {
    std::fprintf(stderr, "update: rename %s -> %s failed: %s\n", candidate, path,
                 std::strerror(errno));
  }
#endif
}

}  // namespace

void self_update(const char* argv0) {
  char path[path_buffer_size];
  if (!executable_path(path, argv0)) return;
  char candidate[candidate_buffer_size];
  int n = std::snprintf(candidate, sizeof candidate, "%s.new", path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof candidate) return;

  struct stat st {};
  if (candidate_status(candidate, st) != 0) return;
  if (const char* why = refusal(st)) {
    std::fprintf(stderr, "update: left %s in place: %s\n", candidate, why);
    return;
  }
  replace_executable(candidate, path);
}
