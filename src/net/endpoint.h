// Where the backend's RPC port is: the account commands' "host:port", chosen
// from the command line, the stored backend host, the environment and the
// service's default API host.
#pragma once

#include <cstddef>
#include <string_view>

// The service's default API host, used by the RPC address and the bridge alike
// when nothing else names a host.
inline constexpr const char* endpoint_default_api_host = "api.quillmote.dev";

// Default RPC ports: the dev backend's for local and private hosts, the
// production one for everything else.
inline constexpr const char* endpoint_local_rpc_port = "14100";
inline constexpr const char* endpoint_public_rpc_port = "4100";

// Room for "host:port": at most 279 bytes and the terminator.
inline constexpr size_t endpoint_address_size = 280;

// True when `host` is "localhost", "::1" or "[::1]" (case-sensitive), or lies
// in 127.*, 10.*, 192.168.* or 172.16-31.* as written (a textual check only).
bool endpoint_host_is_private(std::string_view host);

// Writes "host:port" (cut to 279 bytes) into `out`. The host is the `host`
// argument when given (an empty one counts), else a non-empty `stored_host`,
// else NOISE_BACKEND_HOST when set, else the default API host; the port is the
// `port` argument, else NOISE_BACKEND_PORT, else a default for the host, which
// is announced on stderr with a "[bridge]" notice. Any argument may be null.
void resolve_rpc_address(char (&out)[endpoint_address_size], const char* host, const char* port,
                         const char* stored_host);
