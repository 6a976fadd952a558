// TCP sockets as the program uses them: connected by host and service with a
// bounded wait per address, non-blocking, never inherited by a child process,
// and read, written, waited on and closed through the calls below. Part of the
// platform layer: POSIX descriptors and Winsock sockets differ only in here,
// and the callers (the RPC client, the WebSocket client, the bridge) keep
// their own messages, quoting the error numbers this layer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A socket. On POSIX it is the descriptor itself (a poll set takes it as
// is); on Windows a Winsock SOCKET, which WSAPoll takes.
#ifdef _WIN32
using socket_handle = uintptr_t;
inline constexpr socket_handle socket_none = ~uintptr_t{0};  // INVALID_SOCKET
#else
using socket_handle = int;
inline constexpr socket_handle socket_none = -1;
#endif

// Room for the texts the describing calls below write.
inline constexpr size_t socket_text_size = 128;

// Starts the system's socket layer once per process where it needs starting
// (Winsock 2.2; nothing on POSIX). Returns 0 once started; -1 when the start
// failed (the next call tries again).
[[nodiscard]] int socket_startup();

// The error number of the calling thread's last failed socket call (errno,
// or the Winsock code).
int socket_last_error();

// Whether error `err` means: try again once the socket is ready.
bool socket_would_block(int err);

// Whether error `err` means: a signal interrupted the call; make it again.
bool socket_interrupted(int err);

// Why socket_connect failed: the resolver's code (0 when resolving worked),
// else the error of the last address tried (0: it did not answer in time,
// or there was no address at all).
struct socket_failure {
  int resolve = 0;
  int system = 0;
};

// Resolves `host` and `service` (any family, stream sockets) and connects to
// the first address that answers, giving each at most `wait_ms`. Returns 0
// with `out` connected, non-blocking and not inheritable (close-on-exec); -1
// with `why` set and `out` unchanged.
[[nodiscard]] int socket_connect(socket_handle& out, socket_failure& why, const char* host,
                                 const char* service, int wait_ms);

// Turns Nagle's algorithm off (small writes leave at once). A failure only
// costs latency and is not reported.
void socket_no_delay(socket_handle s);

// Sends what the socket takes now from `data`. Returns the count sent (at
// least 1), or -1 (socket_last_error tells why; would-block among them).
// Never raises a broken-pipe signal.
[[nodiscard]] long socket_send(socket_handle s, std::span<const uint8_t> data);

// Receives what the socket holds into `out`. Returns the count (at least 1),
// 0 once the peer has ended the stream, or -1 (socket_last_error tells why).
[[nodiscard]] long socket_recv(socket_handle s, std::span<uint8_t> out);

// Waits up to `timeout_ms` (-1: without end) for the socket to be readable
// and/or writable. Returns how many sockets are ready (1, or 0 on timeout)
// with what it found in `revents`; -1 on failure (socket_last_error).
[[nodiscard]] int socket_poll(socket_handle s, bool want_read, bool want_write, int timeout_ms,
                              short& revents);

// Waits for the socket until `deadline` (a monotonic_ms reading); a signal
// interrupting the wait does not end it early. Returns 1 when ready (an
// error or hang-up condition counts), 0 on timeout, -1 on failure
// (socket_last_error tells why).
[[nodiscard]] int socket_wait_until(socket_handle s, bool for_write, int64_t deadline);

// Closes the socket (nothing for socket_none).
void socket_close(socket_handle s);

// The resolver's text for its failure code `code` (socket_failure.resolve),
// in `out` or a static text. The returned text lives as long as `out`.
const char* socket_resolve_error_text(char (&out)[socket_text_size], int code);

// How a message about a failed connect describes error `err` after naming
// the address: ": " and the system's text on POSIX, " (winsock <err>)" on
// Windows. The returned text lives as long as `out`.
const char* socket_connect_error_detail(char (&out)[socket_text_size], int err);

// The name messages give socket_last_error's numbers by: "errno" on POSIX,
// "WSA" on Windows.
extern const char* const socket_error_label;
