// The machine and the account on POSIX: uname, the passwd entry, getcwd.
#include "platform/host.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "util/json.h"

namespace {

// Copies text into a fixed buffer, cut to its capacity - 1 bytes on a
// character boundary.
template <size_t N>
void copy(char (&out)[N], const char* text) {
  int n = std::snprintf(out, N, "%s", text);
  if (n >= static_cast<int>(N)) out[json_utf8_trim(std::string_view(out, N - 1))] = '\0';
}

}  // namespace

void host_get_names(host_names& out) {
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    copy(out.os, uts.sysname);
    copy(out.arch, uts.machine);
    copy(out.hostname, uts.nodename);
    copy(out.kernel, uts.release);
  } else {
    copy(out.os, "unknown");
    copy(out.arch, "unknown");
    copy(out.hostname, "unknown");
    copy(out.kernel, "unknown");
  }
}

void host_get_account(host_account& out) {
  out.name = out.shell = out.home = nullptr;
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return;
  out.name = pw->pw_name;
  out.shell = pw->pw_shell;
  out.home = pw->pw_dir;
}

void host_get_cwd(std::span<char> out) {
  // getcwd fails for a folder longer than the buffer; the root stands in then.
  if (::getcwd(out.data(), out.size()) == nullptr) std::snprintf(out.data(), out.size(), "/");
}

int host_machine_guid(std::span<char>) {
  return -1;
}
