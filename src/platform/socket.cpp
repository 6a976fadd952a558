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

#include <memory>

#include "platform/socket_address.h"

namespace {

struct addrinfo_free {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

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
