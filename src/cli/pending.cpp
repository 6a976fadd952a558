#include "cli/pending.h"

#include <cstdio>

namespace {
int not_built(const char* what) {
  std::fprintf(stderr, "error: %s is not built yet in this version\n", what);
  return 1;
}
}  // namespace

int run_bridge(const char*, const char*) {
  return not_built("the bridge");
}
