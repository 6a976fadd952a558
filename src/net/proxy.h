// Reaching the backend through an HTTP proxy, for networks that allow nothing
// else: the proxy named by the environment as curl reads it, a CONNECT tunnel
// to the backend's host and port (with Basic credentials from the proxy's URL),
// and clear failures that name the proxy without its password. The bridge's
// WebSocket and the account commands' RPC connection both go through here.
//
// Variables, the first set and non-empty wins: https_proxy, HTTPS_PROXY,
// http_proxy, HTTP_PROXY (every connection is a tunnel for end-to-end
// encrypted traffic, so the HTTPS proxy is the one asked first). A host that
// no_proxy (else NO_PROXY) lists is reached directly: "*" lists every host; an
// entry lists its own name and every name below it ("example.com" and
// ".example.com" both cover "api.example.com"); letters in any case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"

// Where a connection goes: directly, or through a proxy.
struct proxy_route {
  bool used = false;
  std::string host;           // the proxy's host, without brackets
  std::string port;           // its port as text
  std::string authorization;  // "Basic ..." when the URL held credentials, else empty
  std::string shown;          // "host:port" for messages
  std::string shown_url;      // the URL as given, its password shown as "***"
  const char* variable = "";  // the variable that named it
};

// The route to `host` from the environment. Returns 0 (route.used false when
// no proxy applies), or -1 with `error` set when the variable's value cannot
// be used (not an http:// URL, no host, a bad port).
[[nodiscard]] int proxy_route_for(proxy_route& route, std::string& error, std::string_view host);

// Whether `host` is listed by the no-proxy list `list` (the rules above).
[[nodiscard]] bool proxy_bypassed(std::string_view list, std::string_view host);

// Connects `out` (non-blocking, close-on-exec, as socket_connect leaves it)
// to host:port, through the proxy the environment names when one applies,
// each wait at most `wait_ms`. Returns 0; or -1 with `error` set to a reason
// that names the proxy when the proxy was the problem, or empty when the
// direct connect failed (`why` then says why, as from socket_connect). The
// first connection of the process through a proxy writes one line saying so
// to standard error.
[[nodiscard]] int proxy_connect(socket_handle& out, socket_failure& why, std::string& error,
                                const char* host, const char* port, int wait_ms);
