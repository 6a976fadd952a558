// The practical limit of a terminal on this machine: runs `cat FILE` on a fresh
// pseudo-terminal (the same settings the bridge gives its shells) and reads it
// 4096 bytes at a time until the end. Prints one JSON line:
//   {"bytes":N,"seconds":S,"bytesPerSec":R}
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pty_read_loop FILE\n");
    return 2;
  }
  termios t;
  memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ISIG | ICANON | ECHOE | ECHOK | IEXTEN;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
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
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the child's side is closed and everything has been read
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  printf("{\"bytes\":%lld,\"seconds\":%.6f,\"bytesPerSec\":%.0f}\n", total, seconds,
         seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
