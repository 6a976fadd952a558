#include "cli/pending.h"

#include <cstdio>

namespace {
int not_built(const char* what) {
  std::fprintf(stderr, "error: %s is not built yet in this version\n", what);
  return 1;
}
}  // namespace

int login_device(const char*, const char*, const char*, const char*) {
  return not_built("login");
}
int mint_enrolment_token(long, const char*, const char*) {
  return not_built("enroll");
}
int logout_profile() {
  return not_built("logout");
}
int show_whoami() {
  return not_built("whoami");
}
int run_bridge(const char*, const char*) {
  return not_built("the bridge");
}
