// The wait set against real loopback sockets (and, on POSIX, pipes), in each
// form the system has: what is ready is reported under its key, what is not
// is not, a changed or forgotten entry waits for what it now asks.
#include "platform/wait.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/wait_kinds.h"

namespace {

#ifdef _WIN32
using raw_socket = SOCKET;
constexpr raw_socket no_socket = INVALID_SOCKET;
void close_raw(raw_socket s) {
  closesocket(s);
}
#else
using raw_socket = int;
constexpr raw_socket no_socket = -1;
void close_raw(raw_socket s) {
  close(s);
}
#endif

constexpr int answer_ms = 5000;  // generous: a loopback byte arrives long before

// A connected loopback pair: `ours` (made by the platform's connect, as the
// bridge makes its socket) and `peer`, the accepting side.
struct socket_pair {
  socket_handle ours = socket_none;
  raw_socket peer = no_socket;
  socket_pair() {
    EXPECT_EQ(socket_startup(), 0);
    raw_socket listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    socket_failure why;
    EXPECT_EQ(socket_connect(ours, why, "127.0.0.1", std::to_string(ntohs(a.sin_port)).c_str(),
                             answer_ms),
              0);
    peer = accept(listener, nullptr, nullptr);
    close_raw(listener);
  }
  ~socket_pair() {
    socket_close(ours);
    if (peer != no_socket) close_raw(peer);
  }
  void say(const char* text) {
    EXPECT_GT(send(peer, text, static_cast<int>(std::char_traits<char>::length(text)), 0), 0);
  }
  // Takes what `ours` holds.
  void drain() {
    uint8_t buf[256];
    (void)socket_recv(ours, buf);
  }
};

// The keys a wait reported, with what it reported for each.
std::vector<wait_ready> wait_once(wait_set& set, int timeout_ms) {
  std::vector<wait_ready> out(8);
  int error = 0;
  int n = wait_set_wait(set, out, timeout_ms, error);
  while (n == wait_interrupted) n = wait_set_wait(set, out, timeout_ms, error);
  EXPECT_GE(n, 0) << error;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class WaitSet : public ::testing::TestWithParam<wait_kind> {
 protected:
  void SetUp() override { ASSERT_EQ(wait_set_open(set_, 16, GetParam()), 0); }
  wait_set set_;
};

TEST_P(WaitSet, ReportsWhatIsReadyUnderItsKeyAndNothingElse) {
  socket_pair talking;
  socket_pair quiet;
  ASSERT_EQ(wait_set_watch(set_, 3, talking.ours, wait_read), 1);
  ASSERT_EQ(wait_set_watch(set_, 7, quiet.ours, wait_read), 1);
  EXPECT_TRUE(wait_once(set_, 50).empty());  // nothing yet: the time runs out
  talking.say("x");
  std::vector<wait_ready> found = wait_once(set_, answer_ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, 3u);
  EXPECT_NE(found[0].events & wait_read, 0u);
  // Until it is read, it stays ready.
  found = wait_once(set_, answer_ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, 3u);
  talking.drain();
  EXPECT_TRUE(wait_once(set_, 50).empty());
}

TEST_P(WaitSet, AChangedEntryWaitsForWhatItNowAsksAndAForgottenOneForNothing) {
  socket_pair pair;
  ASSERT_EQ(wait_set_watch(set_, 1, pair.ours, wait_write), 1);
  std::vector<wait_ready> found = wait_once(set_, answer_ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].events & wait_write, 0u);
  // The handle stays with the key; only what it waits for changes.
  ASSERT_EQ(wait_set_watch(set_, 1, pair.ours, wait_read), 1);
  EXPECT_TRUE(wait_once(set_, 50).empty());
  pair.say("x");
  ASSERT_EQ(wait_once(set_, answer_ms).size(), 1u);
  wait_set_forget(set_, 1);
  wait_set_forget(set_, 1);  // twice is nothing
  EXPECT_TRUE(wait_once(set_, 50).empty());
  // A key that is forgotten can take a handle again.
  ASSERT_EQ(wait_set_watch(set_, 1, pair.ours, wait_read), 1);
  EXPECT_EQ(wait_once(set_, answer_ms).size(), 1u);
}

// A paused entry reports nothing while its handle is ready, keeps its handle
// for the watch that brings it back (given none), and can still be forgotten.
TEST_P(WaitSet, APausedEntryReportsNothingUntilItIsWatchedAgain) {
  socket_pair pair;
  socket_pair other;
  ASSERT_EQ(wait_set_watch(set_, 4, pair.ours, wait_read), 1);
  ASSERT_EQ(wait_set_watch(set_, 5, other.ours, wait_read), 1);
  pair.say("x");
  ASSERT_EQ(wait_once(set_, answer_ms).size(), 1u);
  wait_set_pause(set_, 4);
  wait_set_pause(set_, 9);  // no entry: nothing
  EXPECT_TRUE(wait_once(set_, 50).empty());
  other.say("y");
  std::vector<wait_ready> found = wait_once(set_, answer_ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, 5u);
  other.drain();
  ASSERT_EQ(wait_set_watch(set_, 4, wait_none, wait_read), 1);
  found = wait_once(set_, answer_ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, 4u);
  wait_set_pause(set_, 4);
  wait_set_forget(set_, 4);
  EXPECT_TRUE(wait_once(set_, 50).empty());
  // Forgotten, the key has no handle left to come back with.
  EXPECT_EQ(wait_set_watch(set_, 4, wait_none, wait_read), 0);
}

TEST_P(WaitSet, NothingToWaitOnCannotJoinAndAnEmptySetWaitsOutItsTime) {
  EXPECT_EQ(wait_set_watch(set_, 2, wait_none, wait_read), 0);
  EXPECT_EQ(wait_set_watch(set_, 16, wait_none, wait_read), -1);  // no such key
  const int64_t start = monotonic_ms();
  EXPECT_TRUE(wait_once(set_, 30).empty());
  EXPECT_GE(monotonic_ms() - start, 20);
}

TEST_P(WaitSet, AWaitInMicrosecondsLastsAtLeastItsTime) {
  // Shorter than a millisecond, a few, and none.
  for (int64_t us : {int64_t{300}, int64_t{2500}, int64_t{0}}) {
    std::vector<wait_ready> out(4);
    int error = 0;
    const int64_t start = monotonic_us();
    int n = wait_set_wait_us(set_, out, us, error);
    while (n == wait_interrupted) n = wait_set_wait_us(set_, out, us, error);
    EXPECT_EQ(n, 0) << us;
#ifndef _WIN32
    // (Windows counts its ticks too coarsely for this.)
    EXPECT_GE(monotonic_us() - start, us) << us;
#else
    (void)start;
#endif
  }
}

#ifndef _WIN32
// A pipe whose writer has gone hangs up for good: asked for changes only, the
// set reports that once where the kernel keeps the set, and says it cannot
// where it does not (each poll would report it again at once).
TEST_P(WaitSet, ALastingHangUpWakesOnlyOnceWhenOnlyChangesAreAsked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  const int r = wait_set_watch(set_, 4, fds[0], wait_read | wait_changes);
#ifdef __linux__
  const bool kept_by_kernel = GetParam() == wait_kind::best;
#else
  const bool kept_by_kernel = false;
#endif
  if (!kept_by_kernel) {
    EXPECT_EQ(r, 0);
    ASSERT_EQ(wait_set_watch(set_, 4, fds[0], wait_read), 1);
    std::vector<wait_ready> found = wait_once(set_, answer_ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].events & wait_hangup, 0u);
    EXPECT_EQ(wait_once(set_, answer_ms).size(), 1u);  // and again: it lasts
  } else {
    ASSERT_EQ(r, 1);
    std::vector<wait_ready> found = wait_once(set_, answer_ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].events & wait_hangup, 0u);
    EXPECT_TRUE(wait_once(set_, 50).empty());
  }
  wait_set_forget(set_, 4);
  close(fds[0]);
}
#endif

INSTANTIATE_TEST_SUITE_P(Forms, WaitSet, ::testing::ValuesIn(test_support::wait_kinds()),
                         test_support::wait_kind_name);

}  // namespace
