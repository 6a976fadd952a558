// The machine and the account on Windows: the native system information,
// RtlGetVersion (looked up in ntdll by name), the computer and user names,
// the environment and the registry.
#include "platform/host.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The value of an environment variable when it is set and not empty, else null.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

template <size_t N>
void copy(char (&out)[N], const char* text) {
  std::snprintf(out, N, "%s", text);
}

// "major.minor.build" from RtlGetVersion, which (unlike GetVersionEx) is not
// subject to the compatibility shims; -1 when it cannot be had.
int windows_version(char (&out)[host_name_size]) {
  using rtl_get_version_fn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return -1;
  FARPROC found = GetProcAddress(ntdll, "RtlGetVersion");
  if (found == nullptr) return -1;
  auto rtl_get_version = reinterpret_cast<rtl_get_version_fn>(reinterpret_cast<void (*)()>(found));
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtl_get_version(&info) != 0) return -1;
  std::snprintf(out, sizeof out, "%lu.%lu.%lu", static_cast<unsigned long>(info.dwMajorVersion),
                static_cast<unsigned long>(info.dwMinorVersion),
                static_cast<unsigned long>(info.dwBuildNumber));
  return 0;
}

const char* processor_name(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "i686";
    default:
      return "unknown";
  }
}

}  // namespace

void host_get_names(host_names& out) {
  copy(out.os, "Windows");
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  copy(out.arch, processor_name(si.wProcessorArchitecture));
  DWORD host_len = sizeof out.hostname;
  if (!GetComputerNameExA(ComputerNameDnsHostname, out.hostname, &host_len))
    copy(out.hostname, "unknown");
  if (windows_version(out.kernel) != 0) copy(out.kernel, "unknown");
}

void host_get_account(host_account& out) {
  DWORD user_len = sizeof out.name_room;
  out.name = GetUserNameA(out.name_room, &user_len) ? out.name_room : nullptr;
  out.shell = env_value("BRIDGE_SHELL");
  if (out.shell == nullptr) out.shell = env_value("SHELL");
  if (out.shell == nullptr) out.shell = "bash.exe";
  out.home = env_value("USERPROFILE");
  if (out.home == nullptr) out.home = "C:\\";
}

void host_get_cwd(std::span<char> out) {
  DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(out.size()), out.data());
  if (n == 0 || n >= out.size()) std::snprintf(out.data(), out.size(), "C:\\");
}

int host_machine_guid(std::span<char> out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return -1;
  char guid[host_name_size] = {};
  DWORD type = 0;
  DWORD size = sizeof guid - 1;
  int r = -1;
  if (RegQueryValueExA(key, "MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(guid), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    guid[size < sizeof guid ? size : sizeof guid - 1] = '\0';
    std::snprintf(out.data(), out.size(), "%s", guid);
    r = 0;
  }
  RegCloseKey(key);
  return r;
}
