// The upgrade-response reader: a socketpair peer holds the fuzz input as the
// server's response and then hangs up, so every run ends at once without
// waiting out a timer. A response that is accepted hands its leftover bytes
// to the frame decoder.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "net/ws.h"

namespace {

int on_binary(void*, std::span<const uint8_t> payload) {
  volatile uint8_t sink = 0;
  for (uint8_t b : payload) sink = sink ^ b;
  return ws_frame_taken;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
  // Room for the request and the largest input libFuzzer is allowed to make.
  int buf = 1 << 20;
  (void)setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (!write_all(sv[1], data, size)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  FUZZ_CHECK(::shutdown(sv[1], SHUT_WR) == 0);

  ws_conn ws;
  ws.socket = sv[0];  // the record closes it
  FUZZ_CHECK(ws_alloc_buffers(ws) == 0);
  ws_upgrade_waits waits;
  waits.send_ms = 200;
  waits.response_ms = 200;
  const int rc = ws_upgrade(ws, "127.0.0.1", 8443, waits);
  FUZZ_CHECK(rc == 0 || rc == -1);
  FUZZ_CHECK(fuzz::zero_terminated(ws.error_text, sizeof ws.error_text));
  FUZZ_CHECK(ws.rx_len <= ws.rx_cap && ws.rx_len <= size);
  if (rc == 0) {
    FUZZ_CHECK(size >= 12);
    (void)ws_receive(ws, on_binary, nullptr);
  } else {
    FUZZ_CHECK(ws.error_text[0] != '\0');
    // Whatever the peer sent is shown as text of printable bytes only.
    for (const char* p = ws.error_text; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
  }
  ::close(sv[1]);
  return 0;
}
