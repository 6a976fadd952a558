// The device identity report: what kind of machine this is (system, processor,
// host, account, directories, machine id, sandbox or PC), as one JSON object
// sent bare in login requests and wrapped as an "identity" bridge message.
#pragma once

#include <cstddef>

// Size of the buffer the report is produced into; the text and its terminator
// take at most 1023 bytes of it.
inline constexpr size_t identity_text_size = 1024;

enum class identity_form {
  bare,     // the identity object itself
  wrapped,  // {"type":"identity","data":<object>}
};

// Gathers the machine's facts and writes the report, zero-terminated, into
// `out`. Returns its length, or -1 when it does not fit (out then holds junk).
[[nodiscard]] int build_identity(char (&out)[identity_text_size], identity_form form);

// Looks `key` up in "/etc/os-release" and copies its value (double quotes
// dropped, cut to capacity - 1 bytes) into dest. Returns 0, or -1 when the file
// or the key is missing (dest untouched).
[[nodiscard]] int read_os_release(char* dest, size_t capacity, const char* key);

// ---- Building blocks, exposed so tests can supply the system's files and facts.

// The facts in report order, each a zero-terminated text cut to its buffer.
struct identity_facts {
  char os[65];
  char arch[65];
  char hostname[65];
  char kernel[65];
  char distro[65];
  char distro_version[32];
  char device_type[16];
  char user[64];
  char shell[128];
  char home[256];
  char cwd[512];
  char machine_id[65];  // empty: the member is left out
};

// Where the system files are read from; identity_system_sources() gives the
// fixed paths the program always uses.
struct identity_sources {
  const char* os_release;
  const char* sandbox_marker;
  const char* dmi_product_name;
  const char* machine_id;
  const char* dbus_machine_id;
};
identity_sources identity_system_sources();

// read_os_release on the file at `path`.
[[nodiscard]] int identity_read_os_release(char* dest, size_t capacity, const char* key,
                                           const char* path);

// Sets "user", "shell" and "home" from a passwd entry's fields, each absent
// (nullptr) one replaced by its fallback ("unknown", "/bin/sh", "/").
void identity_set_account(identity_facts& facts, const char* name, const char* shell,
                          const char* home);

// Given "os" and the other facts the system reports directly, derives "distro",
// "distro_version", "deviceType" and "machine_id" from the system name and the
// files in `src`, then replaces control bytes 0x01-0x1F in every value by spaces.
void identity_complete(identity_facts& facts, const identity_sources& src);

// Gathers every fact of this machine, reading the files in `src`.
void identity_gather(identity_facts& facts, const identity_sources& src);

// Writes the facts as the report into `out`. Returns the length, or -1 when
// the text does not fit.
[[nodiscard]] int identity_write(char (&out)[identity_text_size], const identity_facts& facts,
                                 identity_form form);
