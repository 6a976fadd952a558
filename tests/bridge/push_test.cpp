// When what the bridge queues reaches the socket: small messages wait for the
// end of the pass and then leave together, a queue of bridge_push_size or more
// leaves at once, a step_done and a function call's reply leave at once, and a
// socket that takes only part of the queue gets the rest, in order, later.
// Against a real loopback TCP connection, whose far end decrypts the frames as
// the backend would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/conn.h"
#include "bridge/sink.h"
#include "session_harness.h"

namespace {

// A connected loopback pair: `near` non-blocking as the bridge's socket is,
// `far` blocking for the test to read.
struct loopback_pair {
  int near_fd = -1;
  int far_fd = -1;

  // Small buffers on both sides let a test fill the connection quickly.
  explicit loopback_pair(int buffer_bytes = 0) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    near_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (buffer_bytes > 0) {
      EXPECT_EQ(setsockopt(near_fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes), 0);
    }
    int r = connect(near_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    far_fd = accept(listener, nullptr, nullptr);
    EXPECT_GE(far_fd, 0);
    if (buffer_bytes > 0) {
      EXPECT_EQ(setsockopt(far_fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes), 0);
    }
    pollfd p{near_fd, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    close(listener);
  }
  ~loopback_pair() {
    if (far_fd >= 0) close(far_fd);
  }
};

// The backend's end: reads the bridge's masked frames and decrypts them with
// its copy of the bridge's sending state.
class far_end {
 public:
  far_end(int fd, const cipher_state& sender) : fd_(fd), peer_(sender) {}

  // Whether bytes arrive within `ms`.
  bool readable(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  // Reads what arrives within `ms` of quiet and decodes every complete frame.
  void take(int ms = 100) {
    uint8_t buf[65536];
    while (readable(ms)) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes_.insert(bytes_.end(), buf, buf + n);
      decode();
    }
  }

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  void decode() {
    size_t at = 0;
    for (;;) {
      if (bytes_.size() - at < 2) break;
      const uint8_t* f = bytes_.data() + at;
      size_t len = f[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (bytes_.size() - at < 4) break;
        len = (size_t{f[2]} << 8) | f[3];
        head = 4;
      } else if (len == 127) {
        if (bytes_.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
        head = 10;
      }
      if (bytes_.size() - at < head + 4 + len) break;
      EXPECT_EQ(f[0], 0x82);
      const uint8_t* mask = f + head;
      std::vector<uint8_t> sealed(len);
      for (size_t i = 0; i < len; ++i) sealed[i] = f[head + 4 + i] ^ mask[i % 4];
      std::vector<uint8_t> plain(len);
      ptrdiff_t n = noise_decrypt(peer_, plain, {}, sealed);
      EXPECT_GE(n, 0) << "frame " << messages_.size() << " does not decrypt in turn";
      if (n >= 0) messages_.emplace_back(reinterpret_cast<char*>(plain.data()), size_t(n));
      at += head + 4 + len;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(at));
  }

  int fd_;
  cipher_state peer_;
  std::vector<uint8_t> bytes_;
  std::vector<std::string> messages_;
};

// A connection whose channel is open on the near end of a loopback pair.
class Push : public ::testing::Test {
 protected:
  void open(int buffer_bytes = 0) {
    pair_ = std::make_unique<loopback_pair>(buffer_bytes);
    conn_ = std::make_unique<bridge_conn>();
    ASSERT_EQ(ws_alloc_buffers(conn_->ws, bridge_queue_size), 0);
    std::memset(conn_->ciphers.send.key, 5, sizeof conn_->ciphers.send.key);
    conn_->ciphers.send.has_key = 1;
    conn_->handshake_done = 1;
    conn_->ws.socket = pair_->near_fd;  // the transport closes it
    far_ = std::make_unique<far_end>(pair_->far_fd, conn_->ciphers.send);
  }

  // A message of `size` bytes that says which it is.
  static std::string message(size_t index, size_t size) {
    std::string m = "{\"n\":" + std::to_string(index) + ",\"pad\":\"";
    m.append(size > m.size() + 2 ? size - m.size() - 2 : 0, 'a' + static_cast<char>(index % 26));
    return m + "\"}";
  }

  void expect_in_order(const std::vector<std::string>& sent) {
    ASSERT_EQ(far_->messages().size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(far_->messages()[i], sent[i]) << i;
  }

  std::unique_ptr<loopback_pair> pair_;
  std::unique_ptr<bridge_conn> conn_;
  std::unique_ptr<far_end> far_;
};

TEST_F(Push, MessagesBelowThePushSizeWaitForThePassEndAndLeaveTogetherInOrder) {
  open();
  std::vector<std::string> sent;
  for (size_t i = 0; conn_->ws.tx_len + bridge_message_room(1000) < bridge_push_size; ++i) {
    sent.push_back(message(i, 1000));
    ASSERT_EQ(sink_send(conn_->events, sent.back()), sink_queued);
  }
  ASSERT_GT(sent.size(), 20u);
  EXPECT_FALSE(far_->readable(50)) << "a message below the push size left before the pass ended";
  EXPECT_GT(conn_->ws.tx_len, 0u);
  // The pass's end writes what is queued.
  ASSERT_EQ(ws_flush(conn_->ws), 0);
  EXPECT_EQ(conn_->ws.tx_len, 0u);
  far_->take();
  expect_in_order(sent);
}

TEST_F(Push, AQueueOfThePushSizeLeavesAtOnce) {
  // Message sizes the queue reaches the push size with: exactly, and past it.
  for (const size_t size : {size_t{4096 - noise_tag_len - 8}, size_t{3000}, size_t{40000}}) {
    SCOPED_TRACE(size);
    open();
    std::vector<std::string> sent;
    size_t before = 0;
    do {
      before = conn_->ws.tx_len;
      sent.push_back(message(sent.size(), size));
      ASSERT_EQ(sink_send(conn_->events, sent.back()), sink_queued);
      if (conn_->ws.tx_len != 0) {
        EXPECT_FALSE(far_->readable(0));
      }
    } while (conn_->ws.tx_len != 0);
    // Each frame: the message, its tag and a header of 8 bytes (16-bit length).
    const size_t frame = size + noise_tag_len + 8;
    EXPECT_LT(before, bridge_push_size) << "the queue did not leave when it reached the push size";
    EXPECT_GE(before + frame, bridge_push_size) << "the queue left below the push size";
    far_->take();
    expect_in_order(sent);
  }
}

TEST_F(Push, AReplyOrAPushLeavesAtOnce) {
  open();
  std::vector<std::string> sent{message(0, 100)};
  ASSERT_EQ(sink_send(conn_->events, sent[0]), sink_queued);
  sent.push_back(message(1, 200));
  const function_reply reply = sink_reply(conn_->events);
  ASSERT_EQ(reply.send(reply.context, sent[1]), reply_taken);
  EXPECT_EQ(conn_->ws.tx_len, 0u);
  far_->take();
  expect_in_order(sent);

  sent.push_back(message(2, 100));
  ASSERT_EQ(sink_send(conn_->events, sent[2]), sink_queued);
  EXPECT_FALSE(far_->readable(20));
  sink_push(conn_->events);
  EXPECT_EQ(conn_->ws.tx_len, 0u);
  far_->take();
  expect_in_order(sent);
}

TEST_F(Push, ASocketThatTakesPartKeepsTheRestInOrder) {
  open(16 * 1024);
  std::vector<std::string> sent;
  // The far end reads nothing yet: the socket soon takes no more.
  while (!conn_->ws.tx_blocked) {
    sent.push_back(message(sent.size(), 7000));
    ASSERT_EQ(sink_send(conn_->events, sent.back()), sink_queued);
    ASSERT_LT(sent.size(), 200u) << "the socket never filled";
  }
  const size_t held = conn_->ws.tx_len;
  EXPECT_GT(held, 0u);
  // While it takes no more, more messages are queued without a write.
  for (int i = 0; i < 8; ++i) {
    sent.push_back(message(sent.size(), 7000));
    ASSERT_EQ(sink_send(conn_->events, sent.back()), sink_queued);
  }
  EXPECT_EQ(conn_->ws.tx_len, held + 8 * (7000 + noise_tag_len + 8));
  // The far end reads; each flush writes what the socket takes now.
  for (int tries = 0; conn_->ws.tx_len > 0 && tries < 1000; ++tries) {
    far_->take(5);
    ASSERT_EQ(ws_flush(conn_->ws), 0);
  }
  EXPECT_EQ(conn_->ws.tx_len, 0u);
  EXPECT_EQ(conn_->ws.tx_blocked, 0u);
  far_->take();
  expect_in_order(sent);
}

// A one-shot session's step_done leaves the moment the step ends, within the
// pass, not at its end (the harness's pass has no end-of-pass write).
TEST(PushStepDone, OfAOneShotLeavesAtOnce) {
  loopback_pair pair;
  harness::bridge b(4);
  b.send(harness::run_message("b1", "true"));
  ASSERT_FALSE(b.events().empty());
  ASSERT_TRUE(harness::is_type(b.events()[0], "run_started"));
  bridge_conn& conn = b.conn();
  conn.ws.socket = pair.near_fd;
  far_end far(pair.far_fd, conn.ciphers.send);
  bool done = false;
  for (int i = 0; i < 2000 && !done; ++i) {
    usleep(5000);
    b.pass();
    far.take(0);
    for (const std::string& m : far.messages()) done = done || harness::is_type(m, "step_done");
  }
  EXPECT_TRUE(done) << "no step_done reached the socket";
  for (const std::string& e : b.events()) EXPECT_FALSE(harness::is_type(e, "step_done")) << e;
}

}  // namespace
