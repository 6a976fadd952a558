// Resolving where a write lands, for the record file and the confinement check.
#include "platform/posix/resolve_for_write.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Symbolic links followed while resolving one path, as the kernel allows.
constexpr int links_max = 40;

bool copy_text(std::span<char> out, const char* text) {
  size_t n = std::strlen(text);
  if (n >= out.size()) return false;
  std::memcpy(out.data(), text, n + 1);
  return true;
}

}  // namespace

int resolve_for_write(std::span<char, resolve_for_write_size> out, const char* path) {
  char current[resolve_for_write_size];
  if (!copy_text(current, path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int hop = 0; hop <= links_max; ++hop) {
    if (realpath(current, out.data()) != nullptr) return 0;
    if (errno != ENOENT) return -1;
    char* slash = std::strrchr(current, '/');
    const char* name = slash == nullptr ? current : slash + 1;
    // A write cannot make a directory ("x/") or name one ("." and "..").
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      errno = EISDIR;
      return -1;
    }
    char parent[resolve_for_write_size];
    if (slash == nullptr) {
      copy_text(parent, ".");
    } else if (slash == current) {
      copy_text(parent, "/");
    } else {
      *slash = '\0';
      copy_text(parent, current);
    }
    char dir[resolve_for_write_size];
    if (realpath(parent, dir) == nullptr) return -1;
    char candidate[resolve_for_write_size];
    int n = std::snprintf(candidate, sizeof candidate, "%s/%s",
                          std::strcmp(dir, "/") == 0 ? "" : dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof candidate) {
      errno = ENAMETOOLONG;
      return -1;
    }
    struct stat st {};
    if (lstat(candidate, &st) != 0 && errno != ENOENT) return -1;
    // A new file (or one that appeared meanwhile, which is what it is).
    if (!S_ISLNK(st.st_mode)) return copy_text(out, candidate) ? 0 : -1;
    // A link to something that does not exist: the write creates its target.
    char target[resolve_for_write_size];
    ssize_t len = readlink(candidate, target, sizeof target - 1);
    if (len < 0) return -1;
    target[len] = '\0';
    n = target[0] == '/' ? std::snprintf(current, sizeof current, "%s", target)
                         : std::snprintf(current, sizeof current, "%s/%s", dir, target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  errno = ELOOP;
  return -1;
}
