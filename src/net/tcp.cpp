#include "net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Waits until `fd` is ready for `events` or the deadline passes. Returns 0 when
// ready (or in error, which the next call reports), -1 on expiry or failure.
int wait_ready(int fd, short events, long long deadline_ms) {
  for (;;) {
    long long left = deadline_ms - tcp_now_ms();
    if (left <= 0) return -1;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 0;
    if (r == 0) return -1;
    if (errno != EINTR) return -1;
  }
}

struct addrinfo_free {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Connects one resolved address within the timeout; returns the descriptor or -1.
int connect_one(const addrinfo& a, int timeout_ms) {
  int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS && wait_ready(fd, POLLOUT, tcp_now_ms() + timeout_ms) == 0) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

tcp_socket& tcp_socket::operator=(tcp_socket&& other) noexcept {
  if (this != &other) {
    tcp_close(*this);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

void tcp_close(tcp_socket& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

long long tcp_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int tcp_connect(tcp_socket& out, const char* host, const char* port, int timeout_ms) {
  tcp_close(out);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return -1;
  std::unique_ptr<addrinfo, addrinfo_free> list(found);
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    int fd = connect_one(*a, timeout_ms);
    if (fd >= 0) {
      out.fd = fd;
      return 0;
    }
  }
  return -1;
}

int tcp_send_all(const tcp_socket& s, std::span<const uint8_t> data, long long deadline_ms) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(s.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_ready(s.fd, POLLOUT, deadline_ms) != 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

int tcp_recv_exact(const tcp_socket& s, std::span<uint8_t> out, long long deadline_ms) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = recv(s.fd, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_ready(s.fd, POLLIN, deadline_ms) != 0) return -1;
      continue;
    }
    return -1;  // 0: the peer closed
  }
  return 0;
}
