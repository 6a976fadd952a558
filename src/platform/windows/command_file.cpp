// Staged commands on Windows: none. The pseudo console's shell reads its input
// through its own line editor, without the POSIX terminal's line limit, so
// commands are typed into it as before.
#include "platform/command_file.h"

#include <errno.h>

bool command_file_supported() {
  return false;
}

int command_file_choose_base(std::span<char, command_file_base_max + 1> out, const char*) {
  out[0] = '\0';
  return -1;
}

int command_file_choose_base(std::span<char, command_file_base_max + 1> out, const char*,
                             const char*) {
  out[0] = '\0';
  return -1;
}

size_t command_file_clear_stale(const char*) {
  return 0;
}

const char* command_file_base() {
  return "";
}

int command_file_stage(std::span<char, command_file_path_size> path, const char*, std::string_view,
                       std::span<const uint8_t>) {
  path[0] = '\0';
  errno = ENOSYS;
  return -1;
}

void command_file_remove(const char*, std::string_view) {}
