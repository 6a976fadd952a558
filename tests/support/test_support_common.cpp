// The test helpers that are the same on every system: the build's locations,
// file contents, and removing a temporary directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace test_support {

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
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
