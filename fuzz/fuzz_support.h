// Small helpers shared by the harnesses: a check that stops the run (so that
// libFuzzer keeps the input), the checks of what a parser left in fixed-size
// text fields, and a scratch home so that nothing a harness does can reach the
// real one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "account/credentials.h"

// A broken contract: print where and abort, which libFuzzer reports as a crash.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: contract broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace fuzz {

// The fuzz input as text (a view of libFuzzer's exact-size copy, so a read
// past its end is caught).
inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A zero-terminated copy of the input for the scanners that take C strings.
inline std::vector<char> terminated(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  return copy;
}

// True when `s` holds a zero within its `size` bytes.
inline bool zero_terminated(const char* s, size_t size) {
  return std::memchr(s, '\0', size) != nullptr;
}

// Checks that every text field of `rec` is terminated within its size.
inline void check_terminated(const credential_set& rec) {
  FUZZ_CHECK(zero_terminated(rec.apiToken, sizeof rec.apiToken));
  FUZZ_CHECK(zero_terminated(rec.deviceId, sizeof rec.deviceId));
  FUZZ_CHECK(zero_terminated(rec.deviceSecret, sizeof rec.deviceSecret));
  FUZZ_CHECK(zero_terminated(rec.deviceName, sizeof rec.deviceName));
  FUZZ_CHECK(zero_terminated(rec.userId, sizeof rec.userId));
  FUZZ_CHECK(zero_terminated(rec.userEmail, sizeof rec.userEmail));
  FUZZ_CHECK(zero_terminated(rec.userName, sizeof rec.userName));
  FUZZ_CHECK(zero_terminated(rec.backendHost, sizeof rec.backendHost));
  FUZZ_CHECK(zero_terminated(rec.backendPubkey, sizeof rec.backendPubkey));
  FUZZ_CHECK(zero_terminated(rec.browserHost, sizeof rec.browserHost));
  FUZZ_CHECK(zero_terminated(rec.browserPubkey, sizeof rec.browserPubkey));
}

// Points HOME and XDG_CONFIG_HOME at a fresh directory under TMPDIR (or /tmp)
// and returns its path; the process exits when none can be made.
inline std::string make_scratch_home() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qb-fuzz-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (mkdtemp(path.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::string home(path.data());
  std::string config = home + "/config";
  if (::mkdir(config.c_str(), 0700) != 0) {
    std::perror("mkdir");
    std::exit(1);
  }
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  return home;
}

}  // namespace fuzz
