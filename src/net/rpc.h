// The Noise RPC client of the account commands: length-prefixed frames over
// TCP, an NX handshake that learns or pins the backend's static key, and one
// encrypted JSON request answered by one encrypted JSON response at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/noise.h"
#include "net/tcp.h"

// Largest frame body accepted from the peer; caps what it can make us allocate.
inline constexpr size_t rpc_frame_max = 1024 * 1024;
// Responses are read as zero-terminated text of at most 4095 bytes.
inline constexpr size_t rpc_response_size = 4096;
// A request id: 8 lower-case hex digits and the terminator.
inline constexpr size_t rpc_request_id_size = 9;
// A backend key as text: 64 hex digits and the terminator.
inline constexpr size_t rpc_key_hex_size = 2 * noise_key_len + 1;
// Room for the host part of an address (at most 255 bytes) and the port part
// (at most 15 bytes).
inline constexpr size_t rpc_host_size = 256;
inline constexpr size_t rpc_port_size = 16;

// How long the client waits: for each address to accept the connection, and
// for each frame to go out or come in.
struct rpc_wait_limits {
  int connect_ms;
  int reply_ms;
};

// 10 s to connect and 30 s per frame, or both shortened to the value of
// QUILLMOTE_TEST_RPC_TIMEOUT_MS (milliseconds) when that is a smaller positive
// number: a hook for tests of silent backends; it can never lengthen a wait.
rpc_wait_limits rpc_default_wait_limits();

// Frees a heap buffer after wiping it: responses carry device secrets.
struct rpc_buffer_free {
  size_t size = 0;
  void operator()(uint8_t* p) const;
};
using rpc_buffer = std::unique_ptr<uint8_t[], rpc_buffer_free>;

// One open RPC connection; closing wipes the transport keys.
struct rpc_client {
  tcp_socket socket;
  cipher_pair transport{};
  rpc_wait_limits limits = rpc_default_wait_limits();
  rpc_client() = default;
  rpc_client(const rpc_client&) = delete;
  rpc_client& operator=(const rpc_client&) = delete;
  ~rpc_client();
};

// Closes the connection (if open) and wipes its transport state.
void rpc_close(rpc_client& c);

inline constexpr int rpc_proxy_failed = -3;

// What an account command says after rpc_proxy_failed: the proxy's line is
// already out; this names `address` and what to check instead of the direct
// connection's advice.
void rpc_report_proxy_failure(const char* address);

// Connects to host:port and runs the handshake, pinning `expected_key` when
// given and copying the proven key into `learnt_key` when given. Returns 0;
// -1 when no TCP connection was made; -2 when the handshake failed (closed);
// rpc_proxy_failed when the HTTP proxy could not be used (already reported).
[[nodiscard]] int rpc_connect(rpc_client& c, const char* host, const char* port,
                              const uint8_t (*expected_key)[noise_key_len],
                              uint8_t (*learnt_key)[noise_key_len]);

// Sends `request` and receives its response into a new buffer owned by
// `response`. Returns the response length, or -1 (response empty) on any
// failure; the connection is then the caller's to close.
[[nodiscard]] ptrdiff_t rpc_call(rpc_buffer& response, rpc_client& c, std::string_view request);

// Sends one frame: a 4-byte big-endian length, then the body, before
// `deadline_ms` (monotonic_ms time). Returns 0 or -1.
[[nodiscard]] int rpc_send_frame(const tcp_socket& s, std::span<const uint8_t> body,
                                 long long deadline_ms);

// Receives one frame of 1 to rpc_frame_max bytes into a new buffer owned by
// `body`, before `deadline_ms`. Returns the body length, or -1 (body empty).
[[nodiscard]] ptrdiff_t rpc_recv_frame(rpc_buffer& body, const tcp_socket& s,
                                       long long deadline_ms);

// Splits "host:port" at its last colon. Returns 0; -1 when there is no colon;
// -2 when the host part is 256 bytes or longer. The port is cut to 15 bytes.
[[nodiscard]] int rpc_split_address(char (&host)[rpc_host_size], char (&port)[rpc_port_size],
                                    const char* address);

// Writes a fresh request id (four random bytes as hex). Returns 0 or -1.
[[nodiscard]] int rpc_request_id(char (&out)[rpc_request_id_size]);

// Connects to `address`, sends one request, reads one response and closes.
// `expected_key_hex` (64 hex digits) pins the backend key; `learnt_key_hex`
// receives the proven key. Returns the response length stored in `response`
// (at most 4095, terminated), or -1; connection and key failures print why.
[[nodiscard]] int rpc_request_once(char (&response)[rpc_response_size], const char* address,
                                   const char* expected_key_hex, std::string_view request,
                                   char (*learnt_key_hex)[rpc_key_hex_size]);
