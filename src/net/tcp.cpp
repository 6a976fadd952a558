#include "net/tcp.h"

#include <cstdio>
#include <string>

#include "net/proxy.h"
#include "platform/clock.h"

namespace {

// Waits until `s` is ready for reading or writing or the deadline passes.
// Returns 0 when ready (or in error, which the next call reports), -1 on
// expiry or failure.
int wait_ready(socket_handle s, bool for_write, long long deadline_ms) {
  for (;;) {
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return -1;
    short revents = 0;
    int r = socket_poll(s, !for_write, for_write, static_cast<int>(left), revents);
    if (r > 0) return 0;
    if (r == 0) return -1;
    if (!socket_interrupted(socket_last_error())) return -1;
  }
}

// After a send or receive returned -1: whether to wait and try again.
bool retry_later() {
  int e = socket_last_error();
  return socket_would_block(e) || socket_interrupted(e);
}

}  // namespace

int tcp_startup() {
  if (socket_startup() != 0) {
    std::fputs("error: WSAStartup failed\n", stderr);
    return -1;
  }
  return 0;
}

tcp_socket& tcp_socket::operator=(tcp_socket&& other) noexcept {
  if (this != &other) {
    tcp_close(*this);
    fd = other.fd;
    other.fd = socket_none;
  }
  return *this;
}

void tcp_close(tcp_socket& s) {
  socket_close(s.fd);
  s.fd = socket_none;
}

int tcp_connect(tcp_socket& out, const char* host, const char* port, int timeout_ms) {
  tcp_close(out);
  socket_failure why;
  std::string proxy_error;
  int r = proxy_connect(out.fd, why, proxy_error, host, port, timeout_ms);
  // A proxy that failed is named here; the caller's own message follows.
  if (r != 0 && !proxy_error.empty()) {
    std::fprintf(stderr, "error: %s\n", proxy_error.c_str());
    return tcp_proxy_failed;
  }
  return r == 0 ? 0 : -1;
}

int tcp_send_all(const tcp_socket& s, std::span<const uint8_t> data, long long deadline_ms) {
  size_t done = 0;
  while (done < data.size()) {
    long n = socket_send(s.fd, data.subspan(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && retry_later()) {
      if (wait_ready(s.fd, true, deadline_ms) != 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

int tcp_recv_exact(const tcp_socket& s, std::span<uint8_t> out, long long deadline_ms) {
  size_t done = 0;
  while (done < out.size()) {
    long n = socket_recv(s.fd, out.subspan(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && retry_later()) {
      if (wait_ready(s.fd, false, deadline_ms) != 0) return -1;
      continue;
    }
    return -1;  // 0: the peer closed
  }
  return 0;
}
