#include "account/logout.h"

#include <cstdio>
#include <cstring>

#include "account/credentials.h"
#include "util/console.h"

int logout_profile() {
  char path[credentials_path_size];
  if (credentials_path(path) != 0) {
    std::fprintf(stderr, "error: failed to resolve config path\n");
    return 1;
  }
  credential_set rec{};
  const credentials_found found = credentials_load_or_refuse(rec, current_profile());
  credentials_wipe(rec);
  // The profile may well be in there, secret and all: never say otherwise.
  if (found == credentials_found::unusable) return 1;
  if (found != credentials_found::profile) {
    std::fprintf(stderr, "Not logged in (profile '%s').\n", current_profile());
    return 0;
  }
  if (remove_credentials() != 0) {
    std::fprintf(stderr, "error: failed to update %s\n", path);
    return 1;
  }

  const char* profile = current_profile();
  if (profile[0] && std::strcmp(profile, "default") != 0)
    console_printf(stderr, "\x1b[32m\xE2\x9C\x85 Logged out profile '%s'.\x1b[0m\n", profile);
  else
    console_printf(stderr, "\x1b[32m\xE2\x9C\x85 Logged out. (%s)\x1b[0m\n", path);
  return 0;
}
