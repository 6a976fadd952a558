// Sockets on POSIX: descriptors opened close-on-exec and non-blocking, poll,
// and sends that never raise SIGPIPE.
#include "platform/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_address.h"

int socket_connect_address(socket_handle& out, const addrinfo& a, int wait_ms, int& err) {
  // Close-on-exec from the start, so that no shell or command started later
  // can inherit the connection.
  int s = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (s < 0) {
    err = errno;
    return -1;
  }
  bool connected = false;
  if (connect(s, a.ai_addr, a.ai_addrlen) == 0) {
    connected = true;
  } else if (errno != EINPROGRESS) {
    err = errno;
  } else {
    connected = socket_wait_connected(s, wait_ms, err) == 0;
  }
  if (connected) {
    out = s;
    return 0;
  }
  close(s);
  return -1;
}

const char* const socket_error_label = "errno";

int socket_startup() {
  return 0;
}

int socket_last_error() {
  return errno;
}

bool socket_would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

bool socket_interrupted(int err) {
  return err == EINTR;
}

void socket_no_delay(socket_handle s) {
  int on = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long socket_send(socket_handle s, std::span<const uint8_t> data) {
  // A peer that has gone must fail the send, not end the process.
  return send(s, data.data(), data.size(), MSG_NOSIGNAL);
}

long socket_recv(socket_handle s, std::span<uint8_t> out) {
  return recv(s, out.data(), out.size(), 0);
}

int socket_poll(socket_handle s, bool want_read, bool want_write, int timeout_ms, short& revents) {
  pollfd p{s, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
  int r = poll(&p, 1, timeout_ms);
  revents = p.revents;
  return r;
}

void socket_close(socket_handle s) {
  if (s != socket_none) close(s);
}

const char* socket_resolve_error_text(char (&)[socket_text_size], int code) {
  return gai_strerror(code);
}

const char* socket_connect_error_detail(char (&out)[socket_text_size], int err) {
  snprintf(out, sizeof out, ": %s", strerror(err));
  return out;
}
