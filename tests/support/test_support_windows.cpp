// The test helpers on Windows: temporary directories (the rest of them are
// in test_support_common.cpp). Starting programs (run, background_process,
// captured_process) needs POSIX processes; the tests that do so are not built
// for Windows, and calling these here fails the test with a clear message.
#include <windows.h>

#include <stdexcept>

#include "support/test_support.h"

namespace test_support {

namespace {

constexpr const char* no_processes = "starting programs from tests needs POSIX processes";

}  // namespace

temp_dir::temp_dir() {
  char base[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n >= sizeof base) throw std::runtime_error("GetTempPathA failed");
  // A fresh name from the process id and a counter; CreateDirectory fails on
  // an existing one, so a clash just tries the next.
  static unsigned counter = 0;
  for (int tries = 0; tries < 1000; ++tries) {
    std::string candidate = std::string(base) + "qbtest." + std::to_string(GetCurrentProcessId()) +
                            "." + std::to_string(counter++);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

run_result run(const std::vector<std::string>&, const run_options&) {
  throw std::runtime_error(no_processes);
}

background_process::background_process(const std::vector<std::string>&) {
  throw std::runtime_error(no_processes);
}
background_process::~background_process() = default;
std::string background_process::read_line(int) {
  return "";
}

captured_process::captured_process(const std::vector<std::string>&, const run_options&) {
  throw std::runtime_error(no_processes);
}
captured_process::~captured_process() = default;
std::string captured_process::err() const {
  return "";
}
std::string captured_process::out() const {
  return "";
}
bool captured_process::wait_for_err(const std::string&, int, size_t) const {
  return false;
}
int captured_process::wait_exit(int) {
  return -1;
}
int captured_process::stop() {
  return -1;
}

}  // namespace test_support
