// The practical limits of a terminal on this machine, for the session
// benchmark to compare with (same terminal settings the bridge gives its shells):
//   pty_read_loop [--forward BATCH [--sealed]] [--sh] SOURCE
//                           runs `cat SOURCE` (with --sh: `/bin/sh -c SOURCE`)
//                           on a fresh pseudo-terminal and reads it 4096 bytes
//                           at a time until the end. With --forward it also
//                           sends what it reads to a loopback TCP socket whose
//                           other end (a child process) only reads and
//                           discards: each read as it comes (BATCH 0), or
//                           gathered into sends of at least BATCH bytes. With
//                           --sealed each send is what the bridge's wire asks
//                           of those bytes at the least: an output event's
//                           text (its members and the bytes in Base64) sealed
//                           as one ChaCha20-Poly1305 message, in one masked
//                           binary WebSocket frame (the product's own Base64
//                           and AEAD). Prints
//                           {"bytes":N,"reads":R,"sends":S,"seconds":T,
//                            "bytesPerSec":B,"cpuSec":C,"sinkCpuSec":K,
//                            "sinkBytes":M}
//                           where cpuSec is this process's own CPU time (the
//                           source and the sink are other processes) and
//                           sinkBytes the terminal bytes the sink vouches for
//                           (with --sealed: all of them once it got every
//                           frame byte sent, else the frame bytes it got).
//   pty_read_loop --shell N [GAP_MS]
//                           starts /bin/sh on a fresh terminal N times (GAP_MS
//                           apart, 0 by default), types `true` and a marker
//                           line, reads until the marker and kills the shell;
//                           prints {"medianMs":M,"runs":N}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "util/base64.h"

namespace {

// What the bridge reads from a terminal at a time.
constexpr size_t read_size = 4096;
// What the sink reads from its socket at a time.
constexpr size_t sink_read_size = 65536;

termios shell_settings() {
  termios t;
  memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ISIG | ICANON | ECHOE | ECHOK | IEXTEN;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

// One shell started, `true` run in it and its marker read back: milliseconds.
double shell_round_trip() {
  termios t = shell_settings();
  int master = -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = forkpty(&master, nullptr, &t, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
    _exit(127);
  }
  const char line[] = "true; echo __DONE_$?__\n";
  if (write(master, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) return -1;
  std::string seen;
  char buf[read_size];
  while (seen.find("__DONE_0__") == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    seen.append(buf, static_cast<size_t>(n));
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return ms;
}

int shell_mode(int runs, int gap_ms) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    double m = shell_round_trip();
    if (m < 0) return 1;
    ms.push_back(m);
    if (gap_ms > 0) usleep(static_cast<useconds_t>(gap_ms) * 1000);
  }
  if (ms.empty()) return 2;
  std::sort(ms.begin(), ms.end());
  size_t k = ms.size();
  double median = k % 2 ? ms[k / 2] : (ms[k / 2 - 1] + ms[k / 2]) / 2;
  printf("{\"medianMs\":%.3f,\"runs\":%zu}\n", median, k);
  return 0;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rusage_seconds(const rusage& ru) {
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The discarding end of the forwarder's socket, in a child process: connects
// to `port`, reads until the end and writes the byte count it saw to `report`.
[[noreturn]] void run_sink(uint16_t port, int report) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
  static char buf[sink_read_size];
  long long total = 0;
  for (;;) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  _exit(write(report, &total, sizeof total) == static_cast<ssize_t>(sizeof total) && total >= 0
            ? 0
            : 1);
}

// A loopback connection to a sink child: the sending socket (TCP_NODELAY, as
// the bridge sets it), the sink's pid and the pipe it reports on; -1 on failure.
int open_sink(int& sock, pid_t& sink, int& report) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return -1;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    close(listener);
    return -1;
  }
  sink = fork();
  if (sink < 0) return -1;
  if (sink == 0) {
    close(listener);
    close(fds[0]);
    run_sink(ntohs(a.sin_port), fds[1]);
  }
  close(fds[1]);
  report = fds[0];
  sock = accept(listener, nullptr, nullptr);
  close(listener);
  if (sock < 0) return -1;
  int on = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return 0;
}

// Sends all of `data`; -1 when the socket fails.
int send_all(int sock, const char* data, size_t n, long long& sends) {
  while (n > 0) {
    ssize_t k = send(sock, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    ++sends;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

// The sealed form of a batch (--sealed): an output event's text, sealed as
// the next transport message and framed as a client's binary frame.
struct sealed_wire {
  uint8_t key[chacha20_key_len] = {};
  uint64_t nonce = 0;
  std::vector<uint8_t> text;
  std::vector<uint8_t> frame;
  long long bytes = 0;  // frame bytes sent
};

int send_sealed(int sock, sealed_wire& w, const char* data, size_t n, long long& sends) {
  static const char head[] =
      "{\"type\":\"output\",\"sessionId\":\"0b9f6c1e-2d3a-4c5b-8e7f-112233445566\","
      "\"blockId\":\"bench\",\"data\":\"";
  constexpr size_t head_len = sizeof head - 1;
  const size_t b64 = base64_encoded_length(n);
  const size_t text_len = head_len + b64 + 2;
  w.text.resize(text_len + 1);
  memcpy(w.text.data(), head, head_len);
  char* at = reinterpret_cast<char*>(w.text.data()) + head_len;
  if (base64_encode(std::span<char>(at, b64 + 1),
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n)) != b64)
    return -1;
  memcpy(at + b64, "\"}", 2);
  const size_t sealed = text_len + aead_tag_len;
  const size_t header = sealed < 126 ? 2 : sealed <= 65535 ? 4 : 10;
  w.frame.resize(header + 4 + sealed);
  uint8_t* f = w.frame.data();
  f[0] = 0x82;  // FIN, binary
  if (header == 2) {
    f[1] = static_cast<uint8_t>(0x80 | sealed);
  } else if (header == 4) {
    f[1] = 0x80 | 126;
    f[2] = static_cast<uint8_t>(sealed >> 8);
    f[3] = static_cast<uint8_t>(sealed);
  } else {
    f[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) f[2 + i] = static_cast<uint8_t>(uint64_t{sealed} >> (56 - 8 * i));
  }
  // A fixed masking key costs what a fresh one does.
  uint8_t* mask = f + header;
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  memcpy(mask, key, 4);
  uint8_t* payload = mask + 4;
  if (aead_seal(std::span<uint8_t>(payload, sealed), std::span<const uint8_t, chacha20_key_len>(w.key),
                w.nonce++, {}, std::span<const uint8_t>(w.text.data(), text_len)) != 0)
    return -1;
  uint64_t wide;
  const uint8_t twice[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  memcpy(&wide, twice, sizeof wide);
  size_t i = 0;
  for (; i + 8 <= sealed; i += 8) {
    uint64_t word;
    memcpy(&word, payload + i, 8);
    word ^= wide;
    memcpy(payload + i, &word, 8);
  }
  for (; i < sealed; ++i) payload[i] ^= key[i % 4];
  w.bytes += static_cast<long long>(w.frame.size());
  return send_all(sock, reinterpret_cast<const char*>(f), w.frame.size(), sends);
}

int stream_mode(const char* source, bool shell, bool forward, size_t batch, bool sealed) {
  int sock = -1;
  pid_t sink = -1;
  int report = -1;
  if (forward && open_sink(sock, sink, report) != 0) {
    perror("loopback sink");
    return 1;
  }
  // Reads are gathered until at least `batch` bytes are held (each read is
  // sent at once with 0), so a send carries between BATCH and BATCH + 4095.
  std::vector<char> buf(batch + read_size);
  size_t flush_at = std::max<size_t>(batch, 1);

  termios t = shell_settings();
  int master = -1;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = process_cpu_seconds();
  pid_t pid = forkpty(&master, nullptr, &t, nullptr);
  if (pid < 0) {
    perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    if (shell)
      execl("/bin/sh", "/bin/sh", "-c", source, static_cast<char*>(nullptr));
    else
      execlp("cat", "cat", source, static_cast<char*>(nullptr));
    _exit(127);
  }
  sealed_wire wire;
  for (size_t k = 0; k < sizeof wire.key; ++k) wire.key[k] = static_cast<uint8_t>(k * 29 + 3);
  long long total = 0;
  long long reads = 0;
  long long sends = 0;
  size_t held = 0;
  bool failed = false;
  for (;;) {
    ssize_t n = read(master, buf.data() + held, read_size);
    if (n > 0) {
      total += n;
      ++reads;
      if (!forward) continue;
      held += static_cast<size_t>(n);
      if (held < flush_at) continue;
      if ((sealed ? send_sealed(sock, wire, buf.data(), held, sends)
                  : send_all(sock, buf.data(), held, sends)) != 0) {
        failed = true;
        break;
      }
      held = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the child's side is closed and everything has been read
  }
  if (forward && !failed && held > 0)
    failed = (sealed ? send_sealed(sock, wire, buf.data(), held, sends)
                     : send_all(sock, buf.data(), held, sends)) != 0;
  if (forward) shutdown(sock, SHUT_WR);
  long long sink_bytes = -1;
  double sink_cpu = 0;
  if (forward) {
    if (read(report, &sink_bytes, sizeof sink_bytes) != static_cast<ssize_t>(sizeof sink_bytes))
      sink_bytes = -1;
    int sink_status = 0;
    rusage ru{};
    if (wait4(sink, &sink_status, 0, &ru) == sink) sink_cpu = rusage_seconds(ru);
    close(report);
    close(sock);
  }
  double cpu = process_cpu_seconds() - cpu0;
  // The sink counts frame bytes; all of them vouch for every terminal byte.
  if (sealed) sink_bytes = sink_bytes == wire.bytes ? total : sink_bytes;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  printf(
      "{\"bytes\":%lld,\"reads\":%lld,\"sends\":%lld,\"seconds\":%.6f,\"bytesPerSec\":%.0f,"
      "\"cpuSec\":%.6f,\"sinkCpuSec\":%.6f,\"sinkBytes\":%lld}\n",
      total, reads, sends, seconds, seconds > 0 ? static_cast<double>(total) / seconds : 0.0, cpu,
      sink_cpu, forward ? sink_bytes : total);
  if (failed || (forward && sink_bytes != total)) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: pty_read_loop [--forward BATCH [--sealed]] [--sh] SOURCE | pty_read_loop --shell RUNS "
          "[GAP_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--shell") == 0)
    return shell_mode(atoi(argv[2]), argc == 4 ? atoi(argv[3]) : 0);
  bool forward = false;
  bool sealed = false;
  bool shell = false;
  size_t batch = 0;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (strcmp(argv[i], "--sh") == 0) {
      shell = true;
    } else if (strcmp(argv[i], "--sealed") == 0) {
      sealed = true;
    } else if (strcmp(argv[i], "--forward") == 0 && i + 1 < argc - 1) {
      forward = true;
      long b = atol(argv[++i]);
      if (b < 0) return usage();
      batch = static_cast<size_t>(b);
    } else {
      return usage();
    }
  }
  if (i != argc - 1 || (sealed && !forward)) return usage();
  return stream_mode(argv[i], shell, forward, batch, sealed);
}
