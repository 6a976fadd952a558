// What the system says about the machine and the account running the
// program, for the device identity report: its names (system, processor,
// host, kernel release), the account's name, shell and home folder, the
// current folder, and a machine identifier kept outside files. Part of the
// platform layer: uname and the passwd entry on POSIX, the native system
// information, the registry and the environment on Windows.
#pragma once

#include <cstddef>
#include <span>

inline constexpr size_t host_name_size = 65;  // at most 64 bytes and a zero

// The system's names of itself, each zero-terminated.
struct host_names {
  char os[host_name_size];
  char arch[host_name_size];
  char hostname[host_name_size];
  char kernel[host_name_size];
};

// POSIX: uname's system name, machine, node name and release (all four
// "unknown" when uname fails). Windows: "Windows", the native processor
// ("x86_64", "aarch64", "i686" or "unknown"), the DNS host name and
// RtlGetVersion's "major.minor.build" (each "unknown" when not to be had).
void host_get_names(host_names& out);

// The account running the program. On POSIX its passwd entry (the real
// user's), each field null when there is none; the texts stay valid until
// the next look-up in the user database. On Windows the user name (null when
// the system does not tell), BRIDGE_SHELL, else SHELL, else "bash.exe", and
// USERPROFILE, else "C:\"; an empty variable counts as unset. The record
// holds the texts it points to where needed: it must stay in place.
struct host_account {
  const char* name = nullptr;
  const char* shell = nullptr;
  const char* home = nullptr;
  char name_room[257] = {};  // the longest Windows user name (UNLEN) and a zero
};
void host_get_account(host_account& out);

// The current folder into `out`, zero-terminated; the root ("/" or "C:\")
// when it cannot be had or does not fit.
void host_get_cwd(std::span<char> out);

// The machine's identifier kept by the system outside files (Windows: the
// registry's MachineGuid). Returns 0 with `out` set (zero-terminated, cut to
// fit), or -1 (always on POSIX, whose identifiers are files).
[[nodiscard]] int host_machine_guid(std::span<char> out);
