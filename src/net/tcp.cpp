#include "net/tcp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform/clock.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// ---- The socket calls, the one place where POSIX and Winsock differ. A
// Winsock SOCKET is a kernel handle, and only the low 32 bits of those are
// significant (so 32- and 64-bit processes can share them): it fits the
// descriptor field.

#ifdef _WIN32

constexpr short poll_in = POLLRDNORM | POLLRDBAND;
constexpr short poll_out = POLLWRNORM;

int poll_one(int fd, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = events;
  int r = WSAPoll(&p, 1, timeout_ms);
  return r == SOCKET_ERROR ? -1 : r;
}
bool retry_later() {
  return WSAGetLastError() == WSAEWOULDBLOCK;  // Winsock has no interrupted calls
}
bool poll_interrupted() {
  return false;
}
// Not inheritable, as close-on-exec on POSIX: Winsock sockets are inheritable
// by default, and a child started with inherited handles (a tool probe) would
// otherwise hold the backend connection.
int open_nonblocking(const addrinfo& a) {
  SOCKET s = WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}
bool connect_pending() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}
int connect_error(int fd) {
  int error = 0;
  int len = sizeof error;
  if (getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &len) != 0)
    return -1;
  return error;
}
void close_socket(int fd) {
  closesocket(static_cast<SOCKET>(fd));
}
long send_some(int fd, const uint8_t* data, size_t n) {
  int chunk = static_cast<int>(n < INT_MAX ? n : INT_MAX);
  int r = send(static_cast<SOCKET>(fd), reinterpret_cast<const char*>(data), chunk, 0);
  return r == SOCKET_ERROR ? -1 : r;
}
long recv_some(int fd, uint8_t* data, size_t n) {
  int chunk = static_cast<int>(n < INT_MAX ? n : INT_MAX);
  int r = recv(static_cast<SOCKET>(fd), reinterpret_cast<char*>(data), chunk, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

#else

constexpr short poll_in = POLLIN;
constexpr short poll_out = POLLOUT;

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, timeout_ms);
}
bool retry_later() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
bool poll_interrupted() {
  return errno == EINTR;
}
int open_nonblocking(const addrinfo& a) {
  return socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
}
bool connect_pending() {
  return errno == EINPROGRESS;
}
int connect_error(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
  return error;
}
void close_socket(int fd) {
  close(fd);
}
// A peer that has gone must fail the send, not kill the process with SIGPIPE.
long send_some(int fd, const uint8_t* data, size_t n) {
  return send(fd, data, n, MSG_NOSIGNAL);
}
long recv_some(int fd, uint8_t* data, size_t n) {
  return recv(fd, data, n, 0);
}

#endif

// Waits until `fd` is ready for `events` or the deadline passes. Returns 0 when
// ready (or in error, which the next call reports), -1 on expiry or failure.
int wait_ready(int fd, short events, long long deadline_ms) {
  for (;;) {
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return -1;
    int r = poll_one(fd, events, static_cast<int>(left));
    if (r > 0) return 0;
    if (r == 0) return -1;
    if (!poll_interrupted()) return -1;
  }
}

struct addrinfo_free {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Connects one resolved address within the timeout; returns the descriptor or -1.
int connect_one(const addrinfo& a, int timeout_ms) {
  int fd = open_nonblocking(a);
  if (fd < 0) return -1;
  if (connect(fd, a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0) return fd;
  if (connect_pending() && wait_ready(fd, poll_out, monotonic_ms() + timeout_ms) == 0 &&
      connect_error(fd) == 0)
    return fd;
  close_socket(fd);
  return -1;
}

}  // namespace

#ifdef _WIN32
int tcp_startup() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fputs("error: WSAStartup failed\n", stderr);
    return -1;
  }
  return 0;
}
#else
int tcp_startup() {
  return 0;
}
#endif

tcp_socket& tcp_socket::operator=(tcp_socket&& other) noexcept {
  if (this != &other) {
    tcp_close(*this);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

void tcp_close(tcp_socket& s) {
  if (s.fd >= 0) close_socket(s.fd);
  s.fd = -1;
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
    long n = send_some(s.fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && retry_later()) {
      if (wait_ready(s.fd, poll_out, deadline_ms) != 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

int tcp_recv_exact(const tcp_socket& s, std::span<uint8_t> out, long long deadline_ms) {
  size_t done = 0;
  while (done < out.size()) {
    long n = recv_some(s.fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && retry_later()) {
      if (wait_ready(s.fd, poll_in, deadline_ms) != 0) return -1;
      continue;
    }
    return -1;  // 0: the peer closed
  }
  return 0;
}
