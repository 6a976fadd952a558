#include "account/whoami.h"

#include <cstdio>

#include "account/credentials.h"
#include "util/console.h"

int show_whoami() {
  credential_set rec{};
  credentials_wipe_guard wiper{rec};
  if (load_credentials(rec, current_profile()) != 0 || !rec.deviceId[0] || !rec.deviceSecret[0]) {
    std::fprintf(stderr, "Not logged in. Run `%s login` first.\n", "quillmote-bridge");
    return 1;
  }
  // Every value shown comes from the credentials file, and so from the
  // backend that issued it: shown without control bytes, in place.
  console_safe(rec.userName, std::string_view(rec.userName));
  console_safe(rec.userEmail, std::string_view(rec.userEmail));
  console_safe(rec.deviceName, std::string_view(rec.deviceName));
  console_safe(rec.deviceId, std::string_view(rec.deviceId));
  bool both = rec.userName[0] && rec.userEmail[0];
  if (rec.userName[0] || rec.userEmail[0])
    std::printf("User:   %s%s%s%s\n", rec.userName, both ? " <" : "", rec.userEmail,
                both ? ">" : "");
  else
    std::printf("User:   (unknown \xE2\x80\x94 log in again to refresh identity)\n");
  std::printf("Device: %s (id: %s)\n", rec.deviceName[0] ? rec.deviceName : "(unnamed)",
              rec.deviceId);
  char path[credentials_path_size];
  if (credentials_path(path) == 0) std::printf("Config: %s\n", path);
  return 0;
}
