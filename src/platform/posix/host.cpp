// The machine and the account on POSIX: uname, the passwd entry, getcwd.
#include "platform/host.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "util/json.h"

void host_get_names(host_names& out) {
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    json_copy_cut(out.os, uts.sysname);
    json_copy_cut(out.arch, uts.machine);
    json_copy_cut(out.hostname, uts.nodename);
    json_copy_cut(out.kernel, uts.release);
  } else {
    json_copy_cut(out.os, "unknown");
    json_copy_cut(out.arch, "unknown");
    json_copy_cut(out.hostname, "unknown");
    json_copy_cut(out.kernel, "unknown");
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
