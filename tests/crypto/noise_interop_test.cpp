// The initiator against an independent responder (the npm package
// noise-protocol, run by Node) over a real loopback TCP connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "crypto/noise.h"
#include "vectors.h"

using crypto_test::bytes;
using crypto_test::from_hex;
using crypto_test::to_hex;

namespace {

constexpr int io_timeout_ms = 10000;
constexpr size_t frame_header_len = 4;
constexpr size_t frame_max = 1 << 20;

// Reads exactly n bytes within the time-out; false on end of stream or time-out.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, io_timeout_ms) <= 0) return false;
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One run of nx_responder.js in the given mode, with a connection to it.
class responder {
 public:
  explicit responder(const std::string& mode) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::string script = test_support::source_path("tests/crypto/nx_responder.js");
    std::string modules = test_support::source_path("tools/dev-backend/node_modules");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("node", "node", script.c_str(), modules.c_str(), mode.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string line;
    uint8_t c;
    while (read_exact(out_, &c, 1) && c != '\n') line += static_cast<char>(c);
    std::istringstream words(line);
    std::string tag, key_hex;
    int port = 0;
    words >> tag >> port >> key_hex;
    if (tag != "LISTENING" || port <= 0 || key_hex.size() != 64)
      throw std::runtime_error("responder did not start: '" + line + "'");
    bytes k = from_hex(key_hex);
    std::copy(k.begin(), k.end(), static_key.begin());

    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~responder() {
    if (sock_ >= 0) close(sock_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  void send(std::span<const uint8_t> msg) {
    bytes buf(frame_header_len + msg.size());
    for (size_t i = 0; i < frame_header_len; ++i)
      buf[i] = static_cast<uint8_t>(msg.size() >> (8 * (frame_header_len - 1 - i)));
    std::copy(msg.begin(), msg.end(), buf.begin() + frame_header_len);
    // MSG_NOSIGNAL: a responder that already hung up must fail the test, not kill it.
    ASSERT_EQ(::send(sock_, buf.data(), buf.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(buf.size()));
  }
  // The next frame, or nothing when the responder closed.
  std::optional<bytes> receive() {
    uint8_t head[frame_header_len];
    if (!read_exact(sock_, head, sizeof head)) return std::nullopt;
    size_t len = 0;
    for (uint8_t b : head) len = (len << 8) | b;
    if (len > frame_max) return std::nullopt;
    bytes msg(len);
    if (!read_exact(sock_, msg.data(), len)) return std::nullopt;
    return msg;
  }
  // Closes our end and returns the responder's exit status and what it printed.
  std::pair<int, std::string> finish() {
    close(sock_);
    sock_ = -1;
    std::string rest;
    uint8_t c;
    while (read_exact(out_, &c, 1)) rest += static_cast<char>(c);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

  std::array<uint8_t, 32> static_key{};

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int sock_ = -1;
};

// Sends message 1 and reads message 2; returns what noise_read_message2 said.
int handshake(responder& r, noise_session& s) {
  uint8_t m1[noise_message1_len];
  if (noise_write_message1(s, m1) != 32) return -2;
  r.send(m1);
  auto m2 = r.receive();
  if (!m2) return -2;
  uint8_t payload[noise_payload_max];
  return noise_read_message2(s, payload, *m2);
}

bytes seal(cipher_state& cs, const bytes& pt) {
  bytes out(pt.size() + noise_tag_len);
  if (noise_encrypt(cs, out, pt) != static_cast<ptrdiff_t>(out.size())) return {};
  return out;
}

std::optional<bytes> open(cipher_state& cs, const bytes& ct) {
  bytes out(ct.size() >= noise_tag_len ? ct.size() - noise_tag_len : 0);
  ptrdiff_t n = noise_decrypt(cs, out, {}, ct);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

bytes text(const std::string& s) {
  return bytes(s.begin(), s.end());
}

TEST(NoiseInterop, HandshakeAndTransportBothWays) {
  for (bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "pinned" : "learning");
    responder r("echo");
    noise_session s;
    std::optional<std::span<const uint8_t, 32>> pinned;
    if (pin) pinned = r.static_key;
    noise_init(s, pinned);
    ASSERT_EQ(handshake(r, s), 0);
    EXPECT_EQ(to_hex(s.rs), to_hex(r.static_key));
    cipher_pair cp;
    ASSERT_EQ(noise_split(cp, s), 0);

    bytes big(40000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    for (const bytes& pt : {text("hello responder"), bytes{}, big}) {
      r.send(seal(cp.send, pt));
      auto reply = r.receive();
      ASSERT_TRUE(reply);
      auto got = open(cp.recv, *reply);
      ASSERT_TRUE(got);
      bytes want = text("echo:");
      want.insert(want.end(), pt.begin(), pt.end());
      EXPECT_EQ(*got, want);
    }
    r.send(seal(cp.send, text("bye")));
    auto last = r.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(open(cp.recv, *last), text("bye"));
    EXPECT_EQ(cp.send.nonce, 4u);
    EXPECT_EQ(cp.recv.nonce, 4u);
    auto [status, out] = r.finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "DONE\n");
  }
}

TEST(NoiseInterop, PinnedKeyOfAnotherResponderFails) {
  responder r("echo");
  std::array<uint8_t, 32> other = r.static_key;
  other[7] ^= 0x20;
  noise_session s;
  noise_init(s, other);
  EXPECT_EQ(handshake(r, s), noise_key_mismatch);
  EXPECT_EQ(s.complete, 0u);
  cipher_pair cp;
  EXPECT_EQ(noise_split(cp, s), -1);
}

TEST(NoiseInterop, LowOrderResponderEphemeralFails) {
  responder r("low-order");
  noise_session s;
  noise_init(s, std::nullopt);
  EXPECT_EQ(handshake(r, s), -1);
  EXPECT_EQ(s.complete, 0u);
}

TEST(NoiseInterop, ReplayedOrAlteredTransportMessageFails) {
  {
    responder r("replay");
    noise_session s;
    noise_init(s, std::nullopt);
    ASSERT_EQ(handshake(r, s), 0);
    cipher_pair cp;
    ASSERT_EQ(noise_split(cp, s), 0);
    auto first = r.receive(), second = r.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(open(cp.recv, *first), text("once only"));
    EXPECT_EQ(open(cp.recv, *second), std::nullopt);
    EXPECT_EQ(cp.recv.nonce, 1u);
  }
  {
    responder r("alter");
    noise_session s;
    noise_init(s, std::nullopt);
    ASSERT_EQ(handshake(r, s), 0);
    cipher_pair cp;
    ASSERT_EQ(noise_split(cp, s), 0);
    auto msg = r.receive();
    ASSERT_TRUE(msg);
    EXPECT_EQ(open(cp.recv, *msg), std::nullopt);
    EXPECT_EQ(cp.recv.nonce, 0u);
  }
}

}  // namespace
