// The connect by host and service, on every system: resolve, then try one
// address after another (each system connects one address).
#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <climits>
#include <memory>

#include "platform/clock.h"
#include "platform/socket_address.h"

namespace {

struct addrinfo_free {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

int socket_wait_until(socket_handle s, bool for_write, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left < 0) left = 0;
    const int ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    short revents = 0;
    int r = socket_poll(s, !for_write, for_write, ms, revents);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (!socket_interrupted(socket_last_error()) || ms == 0) return -1;
  }
}

int socket_wait_connected(socket_handle s, int wait_ms, int& err) {
  const int64_t deadline = monotonic_ms() + wait_ms;
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left < 0) left = 0;
    short revents = 0;
    int r = socket_poll(s, false, true, static_cast<int>(left), revents);
    if (r < 0) {
      int e = socket_last_error();
      if (socket_interrupted(e) && left > 0) continue;
      err = e;
      return -1;
    }
    if (r == 0) {
      err = 0;
      return -1;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) != 0) {
      err = socket_last_error();
      return -1;
    }
    err = pending;
    return pending == 0 ? 0 : -1;
  }
}

int socket_connect(socket_handle& out, socket_failure& why, const char* host, const char* service,
                   int wait_ms) {
  why = socket_failure{};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0) {
    why.resolve = rc;
    return -1;
  }
  std::unique_ptr<addrinfo, addrinfo_free> list(found);
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    socket_handle s = socket_none;
    if (socket_connect_address(s, *a, wait_ms, why.system) == 0) {
      why.system = 0;
      out = s;
      return 0;
    }
  }
  return -1;
}
