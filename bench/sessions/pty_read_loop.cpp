// The practical limits of a terminal on this machine, for the session
// benchmark to compare with (same terminal settings the bridge gives its shells):
//   pty_read_loop FILE      runs `cat FILE` on a fresh pseudo-terminal and reads
//                           it 4096 bytes at a time until the end; prints
//                           {"bytes":N,"seconds":S,"bytesPerSec":R}
//   pty_read_loop --shell N [GAP_MS]
//                           starts /bin/sh on a fresh terminal N times (GAP_MS
//                           apart, 0 by default), types `true` and a marker
//                           line, reads until the marker and kills the shell;
//                           prints {"medianMs":M,"runs":N}
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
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

namespace {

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
  char buf[4096];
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

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--shell") == 0) {
    int runs = atoi(argv[2]);
    int gap_ms = argc == 4 ? atoi(argv[3]) : 0;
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
  if (argc != 2) {
    fprintf(stderr, "usage: pty_read_loop FILE | pty_read_loop --shell RUNS [GAP_MS]\n");
    return 2;
  }
  termios t = shell_settings();
  int master = -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = forkpty(&master, nullptr, &t, nullptr);
  if (pid < 0) {
    perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    execlp("cat", "cat", argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  static char buf[4096];
  long long total = 0;
  long long reads = 0;
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      total += n;
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the child's side is closed and everything has been read
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  printf("{\"bytes\":%lld,\"reads\":%lld,\"seconds\":%.6f,\"bytesPerSec\":%.0f}\n", total, reads,
         seconds, seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
