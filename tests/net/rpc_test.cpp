// The Noise RPC client: framing, connection failures, key pinning, bounded
// waits, and the exchange with the real dev backend.
#include "net/rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/dev_backend.h"
#include "support/param_name.h"
#include "util/hex.h"

namespace {

constexpr long long far_deadline_ms = 10000;

long long deadline() {
  return monotonic_ms() + far_deadline_ms;
}

// Two connected stream sockets, each owned by a tcp_socket.
struct socket_pair {
  tcp_socket a, b;
  socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.fd = fds[0];
      b.fd = fds[1];
    }
  }
};

// A listening socket on 127.0.0.1 at a port the system chose; it never
// accepts, so a connection completes through the backlog and then hears
// nothing.
struct silent_listener {
  tcp_socket s;
  std::string port;
  silent_listener() {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(s.fd, 4) == 0 &&
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = std::to_string(ntohs(addr.sin_port));
  }
};

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(RpcFrame, RoundTripsABodyWithItsBigEndianLength) {
  socket_pair p;
  ASSERT_EQ(rpc_send_frame(p.a, bytes("hello"), deadline()), 0);
  uint8_t raw[9];
  ASSERT_EQ(tcp_recv_exact(p.b, raw, deadline()), 0);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 9),
            (std::vector<uint8_t>{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(rpc_send_frame(p.a, bytes("world"), deadline()), 0);
  rpc_buffer body;
  ASSERT_EQ(rpc_recv_frame(body, p.b, deadline()), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body.get()), 5), "world");
}

TEST(RpcFrame, AcceptsTheLargestFrameWhole) {
  socket_pair p;
  std::string big(rpc_frame_max, 'x');
  std::thread writer([&] { EXPECT_EQ(rpc_send_frame(p.a, bytes(big), deadline()), 0); });
  rpc_buffer body;
  EXPECT_EQ(rpc_recv_frame(body, p.b, deadline()), static_cast<ptrdiff_t>(rpc_frame_max));
  writer.join();
}

struct frame_case {
  const char* name;
  std::string raw;  // what the peer sends before it hangs up
};

class RpcFrameRefused : public ::testing::TestWithParam<frame_case> {};

TEST_P(RpcFrameRefused, FailsTheReceiveAndKeepsNoBody) {
  socket_pair p;
  const std::string& raw = GetParam().raw;
  ASSERT_EQ(tcp_send_all(p.a, bytes(raw), deadline()), 0);
  tcp_close(p.a);
  rpc_buffer body;
  EXPECT_EQ(rpc_recv_frame(body, p.b, deadline()), -1);
  EXPECT_EQ(body.get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RpcFrameRefused,
    ::testing::Values(frame_case{"EmptyBody", std::string("\0\0\0\0", 4)},
                      frame_case{"OneMebibytePlusOne", std::string("\0\x10\0\x01", 4)},
                      frame_case{"HttpResponse", "HTTP/1.1 400 Bad Request\r\n"},
                      frame_case{"BodyCutShort", std::string("\0\0\0\x0a"
                                                             "abc",
                                                             7)},
                      frame_case{"HeaderCutShort", std::string("\0\0", 2)}),
    test_support::row_name());

TEST(RpcFrame, SendingToAClosedPeerFailsWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // the process would die here if the send raised it
  socket_pair p;
  tcp_close(p.b);
  std::string body(65536, 'x');
  EXPECT_EQ(rpc_send_frame(p.a, bytes(body), deadline()), -1);
}

struct once_case {
  const char* name;
  const char* address;
  const char* key;
  std::string message;
};

class RpcOnceRefused : public ::testing::TestWithParam<once_case> {};

TEST_P(RpcOnceRefused, ReportsBeforeConnecting) {
  const once_case& c = GetParam();
  char response[rpc_response_size] = "untouched";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rpc_request_once(response, c.address, c.key, "{}", nullptr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  EXPECT_STREQ(response, "untouched");
}

const std::string key64(64, 'a');
const std::string corrupt = "error: stored pubkey is corrupt (re-run login)\n";
const std::string long_host = std::string(256, 'h') + ":1";

INSTANTIATE_TEST_SUITE_P(
    Table, RpcOnceRefused,
    ::testing::Values(
        once_case{"KeyOneDigitShort", "127.0.0.1:1",
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", corrupt},
        once_case{"KeyOneDigitLong", "127.0.0.1:1",
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", corrupt},
        once_case{"KeyNotHex", "127.0.0.1:1",
                  "zzaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", corrupt},
        once_case{"AddressWithoutPort", "localhost", nullptr,
                  "error: invalid address (missing port): localhost\n"},
        once_case{"HostTooLong", long_host.c_str(), nullptr, "error: host too long\n"}),
    test_support::row_name());

TEST(RpcSplitAddress, SplitsAtTheLastColon) {
  char host[rpc_host_size];
  char port[rpc_port_size];
  ASSERT_EQ(rpc_split_address(host, port, "::1:14100"), 0);
  EXPECT_STREQ(host, "::1");
  EXPECT_STREQ(port, "14100");
  ASSERT_EQ(rpc_split_address(host, port, "h:12345678901234567890"), 0);
  EXPECT_STREQ(port, "123456789012345");
}

TEST(RpcConnect, NoListenerIsATcpFailure) {
  silent_listener gone;
  std::string port = gone.port;
  tcp_close(gone.s);
  rpc_client c;
  EXPECT_EQ(rpc_connect(c, "127.0.0.1", port.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(c.socket.fd, -1);

  char response[rpc_response_size];
  std::string address = "127.0.0.1:" + port;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rpc_request_once(response, address.c_str(), nullptr, "{}", nullptr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: cannot reach " + address +
                " (TCP connect failed).\n  - Is the server running and listening on this "
                "host:port?\n  - Check firewall / network. Try: nc -zv 127.0.0.1 " +
                port + "\n");
}

TEST(RpcConnect, ASilentBackendEndsTheHandshakeWithinTheWait) {
  silent_listener quiet;
  rpc_client c;
  c.limits = {1000, 500};
  long long start = monotonic_ms();
  EXPECT_EQ(rpc_connect(c, "127.0.0.1", quiet.port.c_str(), nullptr, nullptr), -2);
  EXPECT_LT(monotonic_ms() - start, 5000);
  EXPECT_EQ(c.socket.fd, -1);

  setenv("QUILLMOTE_TEST_RPC_TIMEOUT_MS", "300", 1);
  char response[rpc_response_size];
  std::string address = "127.0.0.1:" + quiet.port;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rpc_request_once(response, address.c_str(), nullptr, "{}", nullptr), -1);
  unsetenv("QUILLMOTE_TEST_RPC_TIMEOUT_MS");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: connected to " + address +
                " but Noise handshake failed.\n  - Server identity changed since login "
                "\xE2\x80\x94 log in again.\n  - Or the port isn't a Noise endpoint.\n");
}

TEST(RpcWaitLimits, TheTestHookOnlyShortensWaits) {
  setenv("QUILLMOTE_TEST_RPC_TIMEOUT_MS", "999999", 1);
  rpc_wait_limits longer = rpc_default_wait_limits();
  setenv("QUILLMOTE_TEST_RPC_TIMEOUT_MS", "abc", 1);
  rpc_wait_limits junk = rpc_default_wait_limits();
  unsetenv("QUILLMOTE_TEST_RPC_TIMEOUT_MS");
  rpc_wait_limits plain = rpc_default_wait_limits();
  EXPECT_EQ(plain.connect_ms, 10000);
  EXPECT_EQ(plain.reply_ms, 30000);
  EXPECT_EQ(longer.connect_ms, plain.connect_ms);
  EXPECT_EQ(longer.reply_ms, plain.reply_ms);
  EXPECT_EQ(junk.reply_ms, plain.reply_ms);
}

TEST(RpcConnect, AZeroLengthAnswerFailsTheHandshake) {
  silent_listener server;
  std::thread peer([&] {
    int fd = accept(server.s.fd, nullptr, nullptr);
    tcp_socket conn(fd);
    uint8_t message1[36];
    if (tcp_recv_exact(conn, message1, deadline()) == 0) {
      const uint8_t zero[4] = {0, 0, 0, 0};
      (void)tcp_send_all(conn, zero, deadline());
    }
    uint8_t drain[1];
    (void)tcp_recv_exact(conn, drain, deadline());  // until the client closes
  });
  rpc_client c;
  EXPECT_EQ(rpc_connect(c, "127.0.0.1", server.port.c_str(), nullptr, nullptr), -2);
  peer.join();
}

// ---- Against the dev backend.

class RpcWithBackend : public ::testing::Test {
 protected:
  test_support::dev_backend backend_;
};

TEST_F(RpcWithBackend, LearnsThePrintedKeyAndExchangesRequests) {
  rpc_client c;
  uint8_t learnt[noise_key_len];
  ASSERT_EQ(rpc_connect(c, "127.0.0.1", backend_.rpc_port().c_str(), nullptr, &learnt), 0);
  char hex[rpc_key_hex_size];
  ASSERT_EQ(hex_encode(hex, learnt), 64u);
  EXPECT_EQ(std::string(hex), backend_.public_key());

  for (int i = 0; i < 2; ++i) {  // strictly alternating on one connection
    rpc_buffer reply;
    ptrdiff_t n = rpc_call(
        reply, c, R"({"id":"1","type":"cli.login.init","payload":{"clientName":"bridge"}})");
    ASSERT_GT(n, 0);
    std::string text(reinterpret_cast<char*>(reply.get()), static_cast<size_t>(n));
    EXPECT_NE(text.find("\"ok\":true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"url\":\"http://127.0.0.1:" + backend_.http_port() + "/approve?code="),
              std::string::npos)
        << text;
  }
  // The pinned key is accepted on a reconnect.
  EXPECT_EQ(rpc_connect(c, "127.0.0.1", backend_.rpc_port().c_str(), &learnt, nullptr), 0);
}

TEST_F(RpcWithBackend, AnotherPinnedKeyFailsTheHandshake) {
  uint8_t other[noise_key_len] = {1};
  rpc_client c;
  EXPECT_EQ(rpc_connect(c, "127.0.0.1", backend_.rpc_port().c_str(), &other, nullptr), -2);
  EXPECT_EQ(c.socket.fd, -1);
}

TEST_F(RpcWithBackend, AResponseThatFailsAuthenticationFailsTheCall) {
  rpc_client c;
  ASSERT_EQ(rpc_connect(c, "127.0.0.1", backend_.rpc_port().c_str(), nullptr, nullptr), 0);
  c.transport.recv.key[0] ^= 1;
  rpc_buffer reply;
  EXPECT_EQ(rpc_call(reply, c, R"({"id":"1","type":"x","payload":{}})"), -1);
  EXPECT_EQ(reply.get(), nullptr);
}

TEST_F(RpcWithBackend, RequestOnceReturnsTheTerminatedResponse) {
  char response[rpc_response_size];
  char learnt[rpc_key_hex_size];
  std::string address = "127.0.0.1:" + backend_.rpc_port();
  int n = rpc_request_once(response, address.c_str(), backend_.public_key().c_str(),
                           R"({"id":"1","type":"cli.enroll.mint","payload":{}})", &learnt);
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(response));
  EXPECT_NE(std::string(response).find("\"ok\":false"), std::string::npos) << response;
  EXPECT_EQ(std::string(learnt), backend_.public_key());
}

}  // namespace
