#include "net/endpoint.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The second octet of a 172.x address, read the way strtol reads it: leading
// white space and a sign allowed, stopping at the first non-digit, 0 when
// there are no digits. Saturates instead of overflowing.
long second_octet(std::string_view rest) {
  // strtol needs a terminated text; a host is short, so a copy is cheap.
  std::string copy(rest);
  return std::strtol(copy.c_str(), nullptr, 10);
}

// 172.16.0.0/12: second octets 16 to 31.
constexpr long private_172_low = 16;
constexpr long private_172_high = 31;

}  // namespace

bool endpoint_host_is_private(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (starts_with(host, "127.") || starts_with(host, "10.") || starts_with(host, "192.168."))
    return true;
  if (starts_with(host, "172.")) {
    long octet = second_octet(host.substr(4));
    return octet >= private_172_low && octet <= private_172_high;
  }
  return false;
}

void resolve_rpc_address(char (&out)[endpoint_address_size], const char* host, const char* port,
                         const char* stored_host) {
  const char* chosen_host = host;
  if (!chosen_host && stored_host && *stored_host) chosen_host = stored_host;
  if (!chosen_host) chosen_host = std::getenv("NOISE_BACKEND_HOST");
  if (!chosen_host) chosen_host = endpoint_default_api_host;

  const char* chosen_port = port;
  if (!chosen_port) chosen_port = std::getenv("NOISE_BACKEND_PORT");
  if (!chosen_port) {
    chosen_port =
        endpoint_host_is_private(chosen_host) ? endpoint_local_rpc_port : endpoint_public_rpc_port;
    std::fprintf(stderr,
                 "[bridge] no port specified for host=%s, defaulting to %s (set "
                 "NOISE_BACKEND_PORT or --port to override)\n",
                 chosen_host, chosen_port);
  }
  // snprintf cuts a result longer than the buffer, which is what we want.
  std::snprintf(out, sizeof out, "%s:%s", chosen_host, chosen_port);
}
