#include "account/whoami.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "account/credentials.h"
#include "util/console.h"

int show_whoami() {
  credential_set rec{};
  credentials_wipe_guard wiper{rec};
  const credentials_found found = credentials_load_or_refuse(rec, current_profile());
  if (found == credentials_found::unusable) return 1;
  if (found != credentials_found::profile || !rec.deviceId[0] || !rec.deviceSecret[0]) {
    if (current_profile_flag()[0] == '\0') {
      std::fprintf(stderr, "Not logged in. Run `%s login` first.\n", "quillmote-bridge");
    } else {
      char list[512];
      credentials_profile_list(list);
      std::fprintf(stderr,
                   "Not logged in as profile '%s' (profiles: %s). Run `quillmote-bridge "
                   "login%s` first.\n",
                   current_profile(), list, current_profile_flag());
    }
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

int show_profiles() {
  credential_set rec{};
  credentials_wipe_guard wiper{rec};
  if (credentials_load_or_refuse(rec, "default") == credentials_found::unusable) return 1;
  char list[2048];
  credentials_profile_list(list);
  if (std::strcmp(list, "none") == 0) {
    std::fprintf(stderr, "No profiles. Run `quillmote-bridge login` first.\n");
    return 1;
  }
  std::printf("%-16s %-32s %-24s %s\n", "PROFILE", "USER", "DEVICE", "HOST");
  // The list holds names a command line can select, joined by ", ".
  for (char* name = std::strtok(list, ", "); name; name = std::strtok(nullptr, ", ")) {
    if (load_credentials(rec, name) != 0) continue;
    console_safe(rec.userEmail, std::string_view(rec.userEmail));
    console_safe(rec.userName, std::string_view(rec.userName));
    console_safe(rec.deviceName, std::string_view(rec.deviceName));
    console_safe(rec.deviceId, std::string_view(rec.deviceId));
    console_safe(rec.backendHost, std::string_view(rec.backendHost));
    console_safe(rec.backendPort, std::string_view(rec.backendPort));
    const char* user = rec.userEmail[0] ? rec.userEmail : rec.userName[0] ? rec.userName : "-";
    std::string device = std::string(rec.deviceName[0] ? rec.deviceName : "(unnamed)") + " (" +
                         std::string(rec.deviceId, strnlen(rec.deviceId, 8)) + ")";
    std::string host = rec.backendHost[0] ? rec.backendHost : "-";
    if (rec.backendPort[0]) host += std::string(":") + rec.backendPort;
    std::printf("%-16s %-32s %-24s %s\n", name, user, device.c_str(), host.c_str());
  }
  char path[credentials_path_size];
  if (credentials_path(path) == 0) std::printf("Config: %s\n", path);
  return 0;
}
