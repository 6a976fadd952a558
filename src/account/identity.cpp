#include "account/identity.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/host.h"
#include "util/json.h"
#include "util/version.h"

namespace {

// The backend sees the program's version as "edge_version".
constexpr const char* identity_version_text = QB_VERSION_TEXT;

// The report with its terminator may take at most this many bytes; the
// receivers size their copies to it.
constexpr size_t identity_text_limit = 1023;

// os-release lines are read in pieces of this size; a longer line is seen as
// several pieces, each tested as a line of its own.
constexpr size_t os_release_line_size = 256;
// The DMI product name is a short word; its first 63 bytes are compared.
constexpr size_t product_name_size = 64;

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

void strip_trailing(char* text, const char* bytes) {
  size_t len = std::strlen(text);
  while (len > 0 && std::strchr(bytes, text[len - 1]) != nullptr) text[--len] = '\0';
}

// Reads the first line of the file at `path` (at most capacity - 1 bytes).
// Returns 0, or -1 when the file cannot be opened or read (dest then empty).
int read_first_line(char* dest, size_t capacity, const char* path) {
  dest[0] = '\0';
  file_ptr f(std::fopen(path, "r"));
  if (!f) return -1;
  if (std::fgets(dest, static_cast<int>(capacity), f.get()) == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  return 0;
}

bool path_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool starts_with_nocase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// "SANDBOX" for a sandbox marker or a Firecracker guest, "PC" for systems
// people sit at, else "UNKNOWN".
const char* device_type_of(const char* os, const identity_sources& src) {
  if (path_exists(src.sandbox_marker)) return "SANDBOX";
  char product[product_name_size];
  if (read_first_line(product, sizeof product, src.dmi_product_name) == 0) {
    strip_trailing(product, "\n\r ");
    if (strcasecmp(product, "Firecracker") == 0) return "SANDBOX";
  }
  if (strcasecmp(os, "Linux") == 0 || strcasecmp(os, "Darwin") == 0) return "PC";
  if (starts_with_nocase(os, "MINGW") || starts_with_nocase(os, "MSYS") ||
      starts_with_nocase(os, "CYGWIN") || starts_with_nocase(os, "Windows"))
    return "PC";
  return "UNKNOWN";
}

template <size_t N>
void replace_control_bytes(char (&text)[N]) {
  for (size_t i = 0; i < N && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x01 && c <= 0x1F) text[i] = ' ';
  }
}

// macOS keeps its product version and platform UUID behind two commands; on
// every other system this does nothing and both values stay empty.
void macos_facts(identity_facts& facts) {
#ifdef __APPLE__
  auto first_line_of = [](char* dest, size_t capacity, const char* command) {
    dest[0] = '\0';
    FILE* p = ::popen(command, "r");
    if (p == nullptr) return;
    if (std::fgets(dest, static_cast<int>(capacity), p) == nullptr) dest[0] = '\0';
    ::pclose(p);
  };
  first_line_of(facts.distro_version, sizeof facts.distro_version,
                "sw_vers -productVersion 2>/dev/null");
  strip_trailing(facts.distro_version, "\r\n");
  first_line_of(facts.machine_id, sizeof facts.machine_id,
                "ioreg -d2 -c IOPlatformExpertDevice 2>/dev/null | "
                "awk -F'\"' '/IOPlatformUUID/{print $4; exit}'");
  strip_trailing(facts.machine_id, "\t\n\r ");
#else
  (void)facts;
#endif
}

// Windows reports its distribution, device type and machine id from its own
// sources.
void windows_facts(identity_facts& facts) {
  json_copy_cut(facts.distro, "windows");
  if (std::strcmp(facts.kernel, "unknown") != 0) json_copy_cut(facts.distro_version, facts.kernel);
  json_copy_cut(facts.device_type, "PC");
  facts.machine_id[0] = '\0';
  char guid[sizeof facts.machine_id];
  if (host_machine_guid(guid) != 0) return;
  json_copy_cut(facts.machine_id, guid);
  strip_trailing(facts.machine_id, "\t\n\r ");
}

// The facts the system reports directly: its names, the account running the
// program and the current folder.
void system_facts(identity_facts& facts) {
  host_names names;
  host_get_names(names);
  json_copy_cut(facts.os, names.os);
  json_copy_cut(facts.arch, names.arch);
  json_copy_cut(facts.hostname, names.hostname);
  json_copy_cut(facts.kernel, names.kernel);
  host_account account;
  host_get_account(account);
  identity_set_account(facts, account.name, account.shell, account.home);
  host_get_cwd(facts.cwd);
}

}  // namespace

identity_sources identity_system_sources() {
  return identity_sources{
      "/etc/os-release", "/etc/quillmote-sandbox",   "/sys/class/dmi/id/product_name",
      "/etc/machine-id", "/var/lib/dbus/machine-id",
  };
}

int identity_read_os_release(char* dest, size_t capacity, const char* key, const char* path) {
  if (dest == nullptr || capacity == 0 || key == nullptr) return -1;
  file_ptr f(std::fopen(path, "r"));
  if (!f) return -1;
  const size_t key_len = std::strlen(key);
  char line[os_release_line_size];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (std::strncmp(line, key, key_len) != 0 || line[key_len] != '=') continue;
    size_t n = 0;
    const char* p = line + key_len + 1;
    for (; *p != '\0' && *p != '\n' && *p != '\r'; ++p) {
      if (*p == '"') continue;
      if (n + 1 >= capacity) break;
      dest[n++] = *p;
    }
    // Cut by the capacity or by the line buffer: on a character boundary.
    bool cut = (*p != '\0' && *p != '\n' && *p != '\r') ||
               (*p == '\0' && std::strlen(line) == sizeof line - 1);
    if (cut) n = json_utf8_trim(std::string_view(dest, n));
    dest[n] = '\0';
    return 0;
  }
  return -1;
}

int read_os_release(char* dest, size_t capacity, const char* key) {
  return identity_read_os_release(dest, capacity, key, identity_system_sources().os_release);
}

void identity_set_account(identity_facts& facts, const char* name, const char* shell,
                          const char* home) {
  json_copy_cut(facts.user, name != nullptr ? name : "unknown");
  json_copy_cut(facts.shell, shell != nullptr ? shell : "/bin/sh");
  json_copy_cut(facts.home, home != nullptr ? home : "/");
}

void identity_complete(identity_facts& facts, const identity_sources& src) {
  facts.distro[0] = '\0';
  facts.distro_version[0] = '\0';
  facts.machine_id[0] = '\0';
  const bool is_linux = strcasecmp(facts.os, "Linux") == 0;
  const bool is_darwin = strcasecmp(facts.os, "Darwin") == 0;
  if (is_linux) {
    if (identity_read_os_release(facts.distro, sizeof facts.distro, "ID", src.os_release) != 0)
      json_copy_cut(facts.distro, "linux");
    if (identity_read_os_release(facts.distro_version, sizeof facts.distro_version, "VERSION_ID",
                                 src.os_release) != 0)
      facts.distro_version[0] = '\0';
  } else if (is_darwin) {
    json_copy_cut(facts.distro, "macos");
  }
  json_copy_cut(facts.device_type, device_type_of(facts.os, src));
  if (is_linux) {
    // The dbus copy stands in only when the systemd one cannot be opened.
    file_ptr f(std::fopen(src.machine_id, "r"));
    if (!f) f.reset(std::fopen(src.dbus_machine_id, "r"));
    if (f && std::fgets(facts.machine_id, sizeof facts.machine_id, f.get()) == nullptr)
      facts.machine_id[0] = '\0';
    strip_trailing(facts.machine_id, "\t\n\r ");
  } else if (is_darwin) {
    macos_facts(facts);
  } else if (strcasecmp(facts.os, "Windows") == 0) {
    windows_facts(facts);
  }
  replace_control_bytes(facts.os);
  replace_control_bytes(facts.arch);
  replace_control_bytes(facts.hostname);
  replace_control_bytes(facts.kernel);
  replace_control_bytes(facts.distro);
  replace_control_bytes(facts.distro_version);
  replace_control_bytes(facts.device_type);
  replace_control_bytes(facts.user);
  replace_control_bytes(facts.shell);
  replace_control_bytes(facts.home);
  replace_control_bytes(facts.cwd);
  replace_control_bytes(facts.machine_id);
}

void identity_gather(identity_facts& facts, const identity_sources& src) {
  facts = identity_facts{};
  system_facts(facts);
  identity_complete(facts, src);
}

int identity_write(char (&out)[identity_text_size], const identity_facts& facts,
                   identity_form form) {
  json_out o{out, sizeof out, 0};
  const bool wrapped = form == identity_form::wrapped;
  if (wrapped) {
    if (json_put_raw(o, "{") != 0 || json_put_field(o, "type", "identity", -1, false) != 0 ||
        json_put_raw(o, ",") != 0 || json_put_string(o, "data", -1) != 0 ||
        json_put_raw(o, ":") != 0)
      return -1;
  }
  const struct {
    const char* key;
    const char* value;
  } members[] = {
      {"edge_version", identity_version_text},
      {"os", facts.os},
      {"arch", facts.arch},
      {"hostname", facts.hostname},
      {"kernel", facts.kernel},
      {"distro", facts.distro},
      {"distro_version", facts.distro_version},
      {"deviceType", facts.device_type},
      {"user", facts.user},
      {"shell", facts.shell},
      {"home", facts.home},
      {"cwd", facts.cwd},
      {"machine_id", facts.machine_id},
  };
  if (json_put_raw(o, "{") != 0) return -1;
  bool first = true;
  for (const auto& m : members) {
    // Only the machine id may be missing; every other member is always sent.
    if (m.value == facts.machine_id && m.value[0] == '\0') continue;
    if (json_put_field(o, m.key, m.value, -1, !first) != 0) return -1;
    first = false;
  }
  if (json_put_raw(o, "}") != 0) return -1;
  if (wrapped && json_put_raw(o, "}") != 0) return -1;
  // The text and its terminator must fit in identity_text_limit bytes.
  if (o.position + 1 > identity_text_limit) return -1;
  out[o.position] = '\0';
  return static_cast<int>(o.position);
}

int build_identity(char (&out)[identity_text_size], identity_form form) {
  identity_facts facts;
  identity_gather(facts, identity_system_sources());
  return identity_write(out, facts, form);
}
