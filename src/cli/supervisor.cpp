#include "cli/supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/credentials.h"
#include "util/hex.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

constexpr uint16_t local_bridge_port = 4000;
constexpr uint16_t fallback_bridge_port = 80;
constexpr int attempts_before_first_auth = 20;
constexpr int attempts_after_auth = 60;
constexpr size_t lock_path_size = 1280;

// A decimal number read the way atoi reads one, but saturating instead of
// overflowing: leading space and a sign allowed, digits up to the first other
// byte, 0 when there are none.
long decimal_value(const char* text) {
  return std::strtol(text, nullptr, 10);
}

bool is_loopback_name(const char* host) {
  constexpr const char* names[] = {"localhost", "127.0.0.1", "::1", "[::1]"};
  for (const char* n : names)
    if (std::strcmp(host, n) == 0) return true;
  return false;
}

}  // namespace

uint16_t bridge_port(const char* host, const char* port_option) {
  const char* text = port_option ? port_option : std::getenv("BRIDGE_PORT");
  if (text) {
    long v = decimal_value(text);
    return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : fallback_bridge_port;
  }
  return host && is_loopback_name(host) ? local_bridge_port : fallback_bridge_port;
}

int decode_backend_key(uint8_t (&out)[32], const char* text) {
  if (!text) return -1;
  return hex_decode(out, text);
}

uint32_t bridge_max_sessions() {
  const char* text = std::getenv("BRIDGE_MAX_SESSIONS");
  if (!text || !*text) return bridge_sessions_default;
  long v = decimal_value(text);
  if (v < 1) return 1;
  if (v > static_cast<long>(bridge_sessions_max)) return bridge_sessions_max;
  return static_cast<uint32_t>(v);
}

int reconnect_delay_seconds(int failures_before) {
  if (failures_before <= 0) return 1;
  if (failures_before <= 5) return 2;
  int exponent = failures_before - 4;                     // 4, 8, 16, ... from six failures on
  if (exponent >= 9) return reconnect_delay_cap_seconds;  // 2^9 is past the cap
  int delay = 1 << exponent;
  return delay < reconnect_delay_cap_seconds ? delay : reconnect_delay_cap_seconds;
}

int reconnect_attempt_limit(bool ever_authenticated) {
  return ever_authenticated ? attempts_after_auth : attempts_before_first_auth;
}

#ifdef _WIN32
// Windows has neither the advisory lock nor a per-process descriptor limit.
void raise_file_limit(int) {}
int acquire_device_lock(const char*) {
  return 0;
}
#else
void raise_file_limit(int target) {
  struct rlimit lim {};
  if (target < 0 || getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(target);
  if (lim.rlim_cur >= want) return;
  rlim_t before = lim.rlim_cur;
  lim.rlim_cur = (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) ? lim.rlim_max : want;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "warn: could not raise RLIMIT_NOFILE to %d (have %lu): %s\n", target,
                 static_cast<unsigned long>(before), std::strerror(errno));
  }
}

int acquire_device_lock(const char* device_id) {
  // Only plain identifiers become part of a file name.
  for (const char* p = device_id; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return 0;
  }
  char path[credentials_path_size];
  if (credentials_path(path) != 0) return 0;
  char* slash = std::strrchr(path, '/');
  if (!slash) return 0;
  *slash = '\0';

  char lock_path[lock_path_size];
  int n = std::snprintf(lock_path, sizeof lock_path, "%s/bridge-%s.lock", path, device_id);
  if (n < 0 || static_cast<size_t>(n) >= sizeof lock_path) return 0;
  int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // kept open: the lock lives with the process
  int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? -1 : 0;
}
#endif
