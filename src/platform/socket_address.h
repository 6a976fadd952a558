// Connecting one resolved address: what each system's socket.cpp gives the
// shared socket_connect, and the shared wait it uses in turn (not for callers
// outside the layer).
#pragma once

#include "platform/socket.h"

struct addrinfo;

// Connects to `a`, waiting at most `wait_ms` for the answer. Returns 0 with
// `out` connected, non-blocking and not inheritable; -1 with the error in
// `err` (0 when the address did not answer in time).
[[nodiscard]] int socket_connect_address(socket_handle& out, const addrinfo& a, int wait_ms,
                                         int& err);

// Waits for the connect in progress on `s`, resuming after interruptions for
// the time that is left. Returns 0 when connected, or -1 with the error in
// `err` (0 for a timeout).
[[nodiscard]] int socket_wait_connected(socket_handle s, int wait_ms, int& err);
