// TCP sockets with bounded waits: connecting to a host and port, and sending or
// receiving an exact number of bytes before a deadline. Descriptors are
// close-on-exec and non-blocking; sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/socket.h"

struct tcp_socket;

// Closes the socket if open and marks it closed.
void tcp_close(tcp_socket& s);

// A connected socket, closed when the owner goes away.
struct tcp_socket {
  socket_handle fd = socket_none;
  tcp_socket() = default;
  explicit tcp_socket(socket_handle handle) : fd(handle) {}
  tcp_socket(const tcp_socket&) = delete;
  tcp_socket& operator=(const tcp_socket&) = delete;
  tcp_socket(tcp_socket&& other) noexcept : fd(other.fd) { other.fd = socket_none; }
  tcp_socket& operator=(tcp_socket&& other) noexcept;
  ~tcp_socket() { tcp_close(*this); }
};

// Starts the system's socket layer where it needs starting (socket_startup).
// Returns 0, or -1 after writing "error: WSAStartup failed" to standard error;
// callers go on and fail to connect.
[[nodiscard]] int tcp_startup();

// Resolves host and port (any family, stream sockets) and connects to the
// first address that answers, giving each at most `timeout_ms`. Returns 0 with
// `out` connected, or (out closed) -1 when nothing connects, tcp_proxy_failed
// when the HTTP proxy the environment names (net/proxy.h) could not be used or
// refused the tunnel; that failure is written to standard error as one
// "error: " line naming the proxy.
inline constexpr int tcp_proxy_failed = -3;
[[nodiscard]] int tcp_connect(tcp_socket& out, const char* host, const char* port, int timeout_ms);

// Sends all of `data` before `deadline_ms` (a monotonic_ms reading). Returns 0, or -1
// on an error, a closed peer or expiry.
[[nodiscard]] int tcp_send_all(const tcp_socket& s, std::span<const uint8_t> data,
                               long long deadline_ms);

// Fills all of `out` before `deadline_ms`. Returns 0, or -1 when the peer
// closes, an error occurs or the deadline passes (out then holds junk).
[[nodiscard]] int tcp_recv_exact(const tcp_socket& s, std::span<uint8_t> out,
                                 long long deadline_ms);
