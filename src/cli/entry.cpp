#include "cli/entry.h"

#include <cstdio>

int cli_main(int, char**) {
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
