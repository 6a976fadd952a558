#include "bridge/conn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/credentials.h"
#include "bridge/dispatch.h"
#include "bridge/sessions.h"
#include "bridge/trace.h"
#include "support/param_name.h"
#include "support/test_support.h"
#include "support/upgrade_reply.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#endif

namespace {

using test_support::scoped_env;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct url_case {
  const char* name;
  const char* host;
  uint16_t port;
  const char* url;
};

class ApiUrl : public ::testing::TestWithParam<url_case> {};

TEST_P(ApiUrl, SchemeAndPortFollowTheHost) {
  char out[bridge_api_url_size];
  bridge_api_url(out, GetParam().host, GetParam().port);
  EXPECT_STREQ(out, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiUrl,
    ::testing::Values(url_case{"LocalhostWithPort", "localhost", 4000, "http://localhost:4000"},
                      url_case{"LocalhostOnPort80", "localhost", 80, "http://localhost"},
                      url_case{"Ipv6Loopback", "::1", 4000, "http://::1:4000"},
                      url_case{"Ipv6LoopbackInBrackets", "[::1]", 8080, "http://[::1]:8080"},
                      url_case{"Ipv4Loopback", "127.0.0.1", 4000, "http://127.0.0.1:4000"},
                      url_case{"TenNet", "10.1.2.3", 443, "http://10.1.2.3:443"},
                      url_case{"Net192_168", "192.168.0.9", 4000, "http://192.168.0.9:4000"},
                      url_case{"Net172_20", "172.20.1.5", 4000, "http://172.20.1.5:4000"},
                      url_case{"Net172_16", "172.16.0.1", 4000, "http://172.16.0.1:4000"},
                      url_case{"Net172_31", "172.31.0.1", 4000, "http://172.31.0.1:4000"},
                      url_case{"Net172_15IsPublic", "172.15.0.1", 4000, "https://172.15.0.1"},
                      url_case{"Net172_40IsPublic", "172.40.1.5", 4000, "https://172.40.1.5"},
                      url_case{"Net172_NoNumberIsPublic", "172.abc", 4000, "https://172.abc"},
                      url_case{"LocalhostUpperCaseIsPublic", "LOCALHOST", 4000,
                               "https://LOCALHOST"},
                      url_case{"PublicName", "api.quillmote.dev", 80, "https://api.quillmote.dev"}),
    test_support::row_name());

TEST(ApiUrl, LongHostIsCutToTheBuffer) {
  std::string host(400, 'h');
  char out[bridge_api_url_size];
  bridge_api_url(out, host.c_str(), 4000);
  EXPECT_EQ(std::strlen(out), bridge_api_url_size - 1);
  EXPECT_EQ(std::string(out).substr(0, 8), "https://");
}

TEST(PingInterval, ReadFromTheEnvironmentWithTheDefaultForAnythingElse) {
  struct row {
    const char* value;  // nullptr: unset
    int seconds;
  } rows[] = {{nullptr, 25}, {"", 25},   {"0", 0},   {"1", 1},     {"3600", 3600},
              {"3601", 25},  {"-1", 25}, {"5s", 25}, {"abc", 25}, {" 7", 7}};
  CaptureStderr();
  for (const row& r : rows) {
    if (r.value)
      setenv("BRIDGE_PING_S", r.value, 1);
    else
      unsetenv("BRIDGE_PING_S");
    EXPECT_EQ(bridge_ping_seconds(), r.seconds) << (r.value ? r.value : "(unset)");
  }
  unsetenv("BRIDGE_PING_S");
  // The first unusable value is named once; the default serves the rest.
  EXPECT_EQ(GetCapturedStderr(),
            "warn: BRIDGE_PING_S=3601 is not a whole number of seconds from 0 to 3600; using 25\n");
}

TEST(AuthFrame, MembersInOrderWithValuesEscaped) {
  char out[bridge_auth_frame_size];
  int n = bridge_auth_frame(out, "dev-1", "s\"e\\c\n");
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
            R"({"type":"auth","deviceId":"dev-1","secret":"s\"e\\c\n"})");
}

TEST(AuthFrame, LongestFrameIs1023Bytes) {
  // {"type":"auth","deviceId":"","secret":""} is 41 bytes without values.
  const size_t frame_without_values = 41;
  char out[bridge_auth_frame_size];
  std::string secret(1023 - frame_without_values, 'x');
  EXPECT_EQ(bridge_auth_frame(out, "", secret.c_str()), 1023);
  secret += 'x';
  EXPECT_EQ(bridge_auth_frame(out, "", secret.c_str()), -1);
}

// A connection record with the transport and the session table left out:
// enough for the sending and token paths.
class Conn : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = std::make_unique<bridge_conn>(); }

  // Pretends the handshake completed, with buffers as an attempt allocates them.
  void open_channel() {
    ASSERT_EQ(ws_alloc_buffers(conn_->ws), 0);
    std::memset(conn_->ciphers.send.key, 7, sizeof conn_->ciphers.send.key);
    conn_->ciphers.send.has_key = 1;
    conn_->handshake_done = 1;
    // An attempt reads the trace setting when it starts.
    conn_->wire_trace = wire_trace_enabled() ? 1 : 0;
  }

  std::unique_ptr<bridge_conn> conn_;
  scoped_env trace_{"BRIDGE_DEBUG_WIRE", ""};
};

TEST_F(Conn, SendIsRefusedUntracedBeforeTheHandshakeOrOnAClosedTransport) {
  CaptureStderr();
  EXPECT_EQ(bridge_send(*conn_, R"({"type":"x"})"), -1);
  open_channel();
  conn_->ws.closed = 1;
  EXPECT_EQ(bridge_send(*conn_, R"({"type":"x"})"), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(conn_->ws.tx_len, 0u);
}

TEST_F(Conn, SendQueuesOneEncryptedBinaryFrame) {
  open_channel();
  CaptureStderr();
  ASSERT_EQ(bridge_send(*conn_, R"({"type":"x"})"), 0);
  EXPECT_EQ(GetCapturedStderr(), "\xE2\x86\x92 send (12) {\"type\":\"x\"}\n");
  // 12 bytes of plaintext, 16 of tag, a 2-byte header and a 4-byte mask.
  EXPECT_EQ(conn_->ws.tx_len, 12u + 16u + 6u);
  EXPECT_EQ(conn_->ws.tx_buf[0], 0x82);
  EXPECT_EQ(conn_->ciphers.send.nonce, 1u);
}

TEST_F(Conn, RefusedSendLeavesTheNonceForTheNextMessage) {
  open_channel();
  std::string too_long(bridge_send_max + 1, 'a');
  EXPECT_EQ(bridge_send(*conn_, too_long), -1);
  // Fill the transmit buffer so the next frame cannot fit.
  conn_->ws.tx_len = conn_->ws.tx_cap - 20;
  EXPECT_EQ(bridge_send(*conn_, "0123456789"), -1);
  EXPECT_EQ(conn_->ciphers.send.nonce, 0u);
  EXPECT_EQ(conn_->ws.tx_len, conn_->ws.tx_cap - 20);
  conn_->ws.tx_len = 0;
  std::string largest(bridge_send_max, 'a');
  EXPECT_EQ(bridge_send(*conn_, largest), 0);
  EXPECT_EQ(conn_->ciphers.send.nonce, 1u);
}

TEST_F(Conn, FailKeepsTheFirstReasonAndStopsTheLoop) {
  bridge_fail(*conn_, "first %d", 1);
  bridge_fail(*conn_, "second");
  EXPECT_STREQ(conn_->fatal_text, "first 1");
  EXPECT_EQ(conn_->stop, 1u);
  EXPECT_EQ(conn_->result, 1);
}

class SessionToken : public Conn {
 protected:
  void SetUp() override {
    Conn::SetUp();
    credential_set rec{};
    std::snprintf(rec.deviceId, sizeof rec.deviceId, "dev-1");
    std::snprintf(rec.deviceSecret, sizeof rec.deviceSecret, "s");
    ASSERT_EQ(write_credentials(rec), 0);
  }
  std::string stored_token() {
    credential_set rec{};
    EXPECT_EQ(load_credentials(rec, "default"), 0);
    return rec.apiToken;
  }
  test_support::temp_dir home_;
  scoped_env home_env_{"HOME", home_.path()};
  scoped_env xdg_env_{"XDG_CONFIG_HOME", home_.file("cfg")};
};

TEST_F(SessionToken, SeventyNineBytesAreKeptAndSavedEightyAreRefused) {
  std::string token(79, 't');
  CaptureStderr();
  set_session_token(*conn_, token);
  EXPECT_EQ(GetCapturedStderr(), "device session token received (79 bytes)\n");
  EXPECT_EQ(std::string(conn_->session_token), token);
  EXPECT_EQ(stored_token(), token);

  CaptureStderr();
  set_session_token(*conn_, std::string(80, 'u'));
  EXPECT_EQ(GetCapturedStderr(), "subagent_token: missing or invalid 'token' field; ignoring\n");
  EXPECT_STREQ(conn_->session_token, "");
  EXPECT_EQ(stored_token(), token);  // the saved one stays
}

// A token that cannot be saved still serves the connection: the bridge goes
// on, and says so as a warning, not an error.
TEST_F(SessionToken, AFailedSaveIsAWarningAndTheTokenStillServes) {
  char path[credentials_path_size];
  ASSERT_EQ(credentials_path(path), 0);
  const std::string file = path;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  test_support::write_file(file, "{ not json");
  CaptureStderr();
  set_session_token(*conn_, std::string("tok-1"));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("error: "), std::string::npos) << err;
  EXPECT_NE(err.find("warn: not rewriting "), std::string::npos) << err;
  EXPECT_NE(err.find("warn: the device session token was not saved; it serves this connection\n"),
            std::string::npos)
      << err;
  EXPECT_STREQ(conn_->session_token, "tok-1");
  EXPECT_EQ(conn_->token_unsaved, 0u);
  EXPECT_EQ(test_support::read_file(file), "{ not json");
  std::filesystem::remove(file);
}

struct token_message {
  const char* name;
  const char* text;
  const char* err;
  const char* token;
};

class TokenMessages : public SessionToken, public ::testing::WithParamInterface<token_message> {};

TEST_P(TokenMessages, DispatcherPassesTheRawStringOrNothing) {
  std::snprintf(conn_->session_token, sizeof conn_->session_token, "old");
  CaptureStderr();
  dispatch_message(*conn_, GetParam().text);
  EXPECT_EQ(GetCapturedStderr(), GetParam().err);
  EXPECT_STREQ(conn_->session_token, GetParam().token);
}

const char* const ignoring = "subagent_token: missing or invalid 'token' field; ignoring\n";

INSTANTIATE_TEST_SUITE_P(
    Table, TokenMessages,
    ::testing::Values(
        token_message{"Token", R"({"type":"subagent_token","token":"abc"})",
                      "device session token received (3 bytes)\n", "abc"},
        token_message{"EscapeKeptRaw", R"({"type":"subagent_token","token":"a\u0041"})",
                      "device session token received (7 bytes)\n", "a\\u0041"},
        token_message{"EmptyToken", R"({"type":"subagent_token","token":""})", ignoring, ""},
        token_message{"NumberToken", R"({"type":"subagent_token","token":5})", ignoring, ""},
        token_message{"NoToken", R"({"type":"subagent_token"})", ignoring, ""},
        token_message{"OtherType", R"({"type":"ping","token":"abc"})", "", "old"},
        token_message{"TypeNotAString", R"({"type":5})", "", "old"},
        token_message{"NotJson", "not json", "", "old"}),
    test_support::row_name());

#ifndef _WIN32

// A loopback peer that accepts one connection, answers its upgrade request
// with a 101 response and `extra` in the same write, and then says nothing
// more until finish(): whatever came with the response is all the bridge gets.
class quiet_peer {
 public:
  explicit quiet_peer(std::string extra) : extra_(std::move(extra)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~quiet_peer() {
    finish();
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // Ends the connection (the bridge then sees the stream end).
  void finish() {
    int fd = accepted_.exchange(-2);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (fd == -1) shutdown(listener_, SHUT_RDWR);
  }

 private:
  void serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    int expected = -1;
    if (!accepted_.compare_exchange_strong(expected, fd)) {
      close(fd);
      return;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = test_support::upgrade_reply(request) + extra_;
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Quiet from here on: what the bridge writes is read and dropped.
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }

  std::string extra_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{-1};
  std::thread thread_;
};

struct early_bytes_case {
  const char* name;
  std::string extra;       // sent right behind the 101 response
  uint32_t server_closed;  // what the attempt then reports
  uint16_t close_code;
  std::string fatal_prefix;
};

class EarlyBytes : public ::testing::TestWithParam<early_bytes_case> {};

// Bytes that came in the same packet as the upgrade response are handled at
// once, not when the socket next has something, which a quiet peer never gives.
TEST_P(EarlyBytes, AreHandledWithoutWaitingForTheSocket) {
  const early_bytes_case& c = GetParam();
  quiet_peer peer(c.extra);
  auto conn = std::make_unique<bridge_conn>();
  session_table table;
  ASSERT_EQ(sessions_alloc(table, 1), 0);
  conn->sessions = &table;
  const uint8_t key[noise_key_len] = {1};
  CaptureStderr();
  auto attempt = std::async(std::launch::async, [&] {
    return bridge_run_connection(*conn, "dev-1", "secret", "127.0.0.1", peer.port(),
                                 std::span<const uint8_t, noise_key_len>(key));
  });
  const bool on_its_own = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  peer.finish();  // ends a bridge that is still waiting
  EXPECT_EQ(attempt.get(), 1);
  GetCapturedStderr();
  EXPECT_TRUE(on_its_own) << "the attempt waited for the quiet peer";
  EXPECT_EQ(conn->server_closed, c.server_closed);
  EXPECT_EQ(conn->server_close_code, c.close_code);
  EXPECT_EQ(std::string(conn->fatal_text).rfind(c.fatal_prefix, 0), 0u) << conn->fatal_text;
}

// A server CLOSE frame: code 4401, reason "go".
const std::string close_frame = std::string("\x88\x04\x11\x31go", 6);
// A binary frame of 48 bytes, too short for the handshake's second message.
const std::string short_message2 = std::string("\x82\x30", 2) + std::string(48, 'x');

INSTANTIATE_TEST_SUITE_P(Table, EarlyBytes,
                         ::testing::Values(early_bytes_case{"Close", close_frame, 1, 4401,
                                                            "peer closed connection"},
                                           early_bytes_case{"BadMessage2", short_message2, 0, 0,
                                                            "noise handshake failed"}),
                         [](const auto& p) { return std::string(p.param.name); });

#endif

}  // namespace
