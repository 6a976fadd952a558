#include "account/logout.h"

#include <cstdio>
#include <cstring>

#include "account/credentials.h"
#include "cli/console.h"

int logout_profile() {
  char path[credentials_path_size];
  if (credentials_path(path) != 0) {
    std::fprintf(stderr, "error: failed to resolve config path\n");
    return 1;
  }
  credential_set rec{};
  int exists = load_credentials(rec, current_profile());
  credentials_wipe(rec);
  if (exists != 0) {
    std::fprintf(stderr, "Not logged in (profile '%s').\n", current_profile());
    return 0;
  }
  credential_set empty{};
  if (write_credentials(empty) != 0) {
    std::fprintf(stderr, "error: failed to update %s\n", path);
    return 1;
  }

  // Delete the file only when it provably holds no profile any more: an
  // unreadable file or one with more named profiles than we list is kept.
  credential_set fallback{};
  bool default_exists = load_credentials(fallback, "default") == 0;
  credentials_wipe(fallback);
  credentials_text text;
  int read = credentials_read_text(text, path);
  char names[credentials_max_profiles][credentials_profile_name_size];
  int named = read < 0 ? -1 : list_profiles(names, text.view());
  if (!default_exists && named == 0) std::remove(path);

  const char* profile = current_profile();
  if (profile[0] && std::strcmp(profile, "default") != 0)
    console_printf(stderr, "\x1b[32m\xE2\x9C\x85 Logged out profile '%s'.\x1b[0m\n", profile);
  else
    console_printf(stderr, "\x1b[32m\xE2\x9C\x85 Logged out. (%s)\x1b[0m\n", path);
  return 0;
}
