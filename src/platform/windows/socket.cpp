// Sockets on Windows: Winsock 2.2, started once; sockets made not inheritable
// (Winsock's default is inheritable) and non-blocking; WSAPoll.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, which must come first.
#include <windows.h>

#include <climits>
#include <cstdio>

#include "platform/socket_address.h"

namespace {

// One call's length: Winsock counts in int.
int chunk_of(size_t n) {
  return static_cast<int>(n < INT_MAX ? n : INT_MAX);
}

}  // namespace

int socket_connect_address(socket_handle& out, const addrinfo& a, int wait_ms, int& err) {
  // Not inheritable, as close-on-exec on POSIX: a child started with
  // inherited handles (a tool probe) would otherwise hold the connection.
  SOCKET s = WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return -1;
  }
  u_long on = 1;
  bool connected = false;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    err = WSAGetLastError();
  } else if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0) {
    connected = true;
  } else if (int e = WSAGetLastError(); e != WSAEWOULDBLOCK) {
    err = e;
  } else {
    connected = socket_wait_connected(s, wait_ms, err) == 0;
  }
  if (connected) {
    out = static_cast<socket_handle>(s);
    return 0;
  }
  closesocket(s);
  return -1;
}

const char* const socket_error_label = "WSA";

int socket_startup() {
  // Only the loop's thread opens sockets, so a plain flag serves.
  static bool started = false;
  if (started) return 0;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
  started = true;
  return 0;
}

int socket_last_error() {
  return WSAGetLastError();
}

bool socket_would_block(int err) {
  return err == WSAEWOULDBLOCK;
}

bool socket_interrupted(int err) {
  return err == WSAEINTR;
}

void socket_no_delay(socket_handle s) {
  BOOL on = TRUE;
  (void)setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on);
}

long socket_send(socket_handle s, std::span<const uint8_t> data) {
  int r = send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data.data()),
               chunk_of(data.size()), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long socket_recv(socket_handle s, std::span<uint8_t> out) {
  int r =
      recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(out.data()), chunk_of(out.size()), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

int socket_poll(socket_handle s, bool want_read, bool want_write, int timeout_ms, short& revents) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events =
      static_cast<short>((want_read ? POLLRDNORM | POLLRDBAND : 0) | (want_write ? POLLWRNORM : 0));
  int r = WSAPoll(&p, 1, timeout_ms);
  revents = p.revents;
  return r == SOCKET_ERROR ? -1 : r;
}

void socket_close(socket_handle s) {
  if (s != socket_none) closesocket(static_cast<SOCKET>(s));
}

const char* socket_resolve_error_text(char (&out)[socket_text_size], int code) {
  out[0] = '\0';
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, out, sizeof out, nullptr);
  return out;
}

const char* socket_connect_error_detail(char (&out)[socket_text_size], int err) {
  std::snprintf(out, sizeof out, " (winsock %d)", err);
  return out;
}
