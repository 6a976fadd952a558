// Connecting one resolved address: what each system's socket.cpp gives the
// shared socket_connect (not for callers outside the layer).
#pragma once

#include "platform/socket.h"

struct addrinfo;

// Connects to `a`, waiting at most `wait_ms` for the answer. Returns 0 with
// `out` connected, non-blocking and not inheritable; -1 with the error in
// `err` (0 when the address did not answer in time).
[[nodiscard]] int socket_connect_address(socket_handle& out, const addrinfo& a, int wait_ms,
                                         int& err);
