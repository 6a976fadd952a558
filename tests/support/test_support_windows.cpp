// The test helpers on Windows: temporary directories, file contents and the
// build's locations. Starting programs (run, background_process,
// captured_process) needs POSIX processes; the tests that do so are not built
// for Windows, and calling these here fails the test with a clear message.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace test_support {

namespace {

constexpr const char* no_processes = "starting programs from tests needs POSIX processes";

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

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

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

run_result run(const std::vector<std::string>&, const run_options&) {
  throw std::runtime_error(no_processes);
}

std::string program_path() {
  return env_or("QB_BINARY", QB_DEFAULT_BINARY);
}
std::string vector_path(const std::string& name) {
  return env_or("QB_TESTVECTORS_DIR", QB_DEFAULT_TESTVECTORS_DIR) + "/" + name;
}
std::string source_path(const std::string& rel) {
  return env_or("QB_SOURCE_DIR", QB_DEFAULT_SOURCE_DIR) + "/" + rel;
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace test_support
