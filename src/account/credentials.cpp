#include "account/credentials.h"

#include <cstdio>
#include <cstring>

namespace {

// The selected profile; the only process-wide state of the store.
char g_current_profile[credentials_profile_name_size] = "default";

bool profile_byte_ok(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool profile_name_ok(const char* name) {
  if (name == nullptr || name[0] == '\0') return true;
  size_t len = 0;
  for (; name[len] != '\0'; ++len) {
    if (len + 1 >= credentials_profile_name_size) return false;
    if (!profile_byte_ok(static_cast<unsigned char>(name[len]))) return false;
  }
  return true;
}

int select_profile(const char* name) {
  if (!profile_name_ok(name)) {
    std::fprintf(stderr, "error: invalid profile name '%s' (allowed: A-Z a-z 0-9 . _ -)\n", name);
    return -1;
  }
  const char* chosen = (name == nullptr || name[0] == '\0') ? "default" : name;
  std::snprintf(g_current_profile, sizeof g_current_profile, "%s", chosen);
  return 0;
}

const char* current_profile() {
  return g_current_profile;
}
