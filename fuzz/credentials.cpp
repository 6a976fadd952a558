// The credentials store reading an arbitrary file: the input is written as
// the credentials file of a scratch home, then the default profile, two named
// ones and the first two listed ones are loaded, and the profile list is read from the
// same text. Checked: every field and name is terminated within its size and
// the count stays in range.
#include "account/credentials.h"

#include <unistd.h>

#include "fuzz_support.h"

namespace {

std::string file_path;

void load(const char* name) {
  credential_set rec;
  std::memset(&rec, 0x5a, sizeof rec);
  const int rc = load_credentials(rec, name);
  FUZZ_CHECK(rc == 0 || rc == -1);
  fuzz::check_terminated(rec);
  if (rc == 0) FUZZ_CHECK(rec.deviceId[0] != '\0');
  credentials_wipe(rec);
}

void remove_scratch() {
  std::string home = file_path.substr(0, file_path.rfind("/config/"));
  (void)::unlink(file_path.c_str());
  (void)::rmdir((home + "/config/quillmote").c_str());
  (void)::rmdir((home + "/config").c_str());
  (void)::rmdir(home.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = fuzz::make_scratch_home();
  const std::string dir = home + "/config/quillmote";
  FUZZ_CHECK(::mkdir(dir.c_str(), 0700) == 0);
  file_path = dir + "/credentials.json";
  char path[credentials_path_size];
  FUZZ_CHECK(credentials_path(path) == 0 && file_path == path);
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(file_path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);

  load("default");
  load("work");

  char names[credentials_max_profiles][credentials_profile_name_size];
  std::memset(names, 0x5a, sizeof names);
  const int count = list_profiles(names, fuzz::text_of(data, size));
  FUZZ_CHECK(count >= -1 && count <= credentials_max_profiles);
  for (int i = 0; i < count; ++i) {
    FUZZ_CHECK(fuzz::zero_terminated(names[i], sizeof names[i]));
    // Each load reads the whole file again; two listed profiles are enough.
    if (i < 2 && profile_name_ok(names[i])) load(names[i]);
  }
  return 0;
}
