// TCP connections: a connected socket is never handed to a child process.
#include "net/tcp.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int connect_timeout_ms = 5000;

#ifdef _WIN32
using raw_socket = SOCKET;
constexpr raw_socket no_socket = INVALID_SOCKET;
void close_raw(raw_socket s) {
  closesocket(s);
}
// Whether a child started with inherited handles would get this socket.
bool inheritable(int fd) {
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd)), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}
#else
using raw_socket = int;
constexpr raw_socket no_socket = -1;
void close_raw(raw_socket s) {
  close(s);
}
// Whether a program this process executes would keep this descriptor.
bool inheritable(int fd) {
  int flags = fcntl(fd, F_GETFD);
  EXPECT_NE(flags, -1);
  return (flags & FD_CLOEXEC) == 0;
}
#endif

// A listening socket on a free loopback port.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tcp_startup(), 0);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener_, no_socket);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  void TearDown() override {
    if (listener_ != no_socket) close_raw(listener_);
  }
  raw_socket listener_ = no_socket;
  std::string port_;
};

TEST_F(Listener, ConnectedSocketIsNotInheritable) {
  tcp_socket s;
  ASSERT_EQ(tcp_connect(s, "127.0.0.1", port_.c_str(), connect_timeout_ms), 0);
  ASSERT_GE(s.fd, 0);
  EXPECT_FALSE(inheritable(s.fd));
}

}  // namespace
