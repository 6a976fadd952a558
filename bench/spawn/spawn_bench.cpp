// How long starting a session shell takes while the process holds 0, 1000,
// 3000 or 6000 other descriptors (a bridge holds about two per open session):
// pty_spawn alone (what the loop waits for) and spawn until the shell has
// read "exit" and ended. The counts take turns, round after round, so a
// change in machine load hits them alike; medians, the 10th and 90th
// percentiles, and each median as a ratio to the one with none open.
//
//   spawn_bench [rounds, default 100]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/pty.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int held_counts[] = {0, 1000, 3000, 6000};
constexpr int end_wait_ms = 5000;

double micros(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 100;
  // Room for the most descriptors and a margin.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 8192 && lim.rlim_max >= 8192) {
    lim.rlim_cur = 8192;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  constexpr size_t kinds = sizeof held_counts / sizeof held_counts[0];
  std::vector<double> spawn_us[kinds], run_us[kinds];
  std::vector<int> held;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < kinds; ++k) {
      while (static_cast<int>(held.size()) < held_counts[k]) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          std::perror("spawn_bench: open");
          return 1;
        }
        held.push_back(fd);
      }
      while (static_cast<int>(held.size()) > held_counts[k]) {
        close(held.back());
        held.pop_back();
      }
      pty_process proc{};
      const auto start = clock_type::now();
      if (pty_spawn(proc, nullptr) != 0) {
        std::fprintf(stderr, "spawn_bench: no shell started\n");
        return 1;
      }
      const auto spawned = clock_type::now();
      if (pty_write_all(proc, "exit\n", 5) != 0) return 1;
      int code = 0;
      const auto give_up = spawned + std::chrono::milliseconds(end_wait_ms);
      while (pty_try_reap(proc, code) != 1) {
        if (clock_type::now() > give_up) {
          std::fprintf(stderr, "spawn_bench: the shell did not end\n");
          return 1;
        }
        pollfd pfd{proc.end_fd, POLLIN, 0};
        (void)poll(&pfd, proc.end_fd >= 0 ? 1 : 0, 1);
      }
      const auto ended = clock_type::now();
      pty_close(proc);
      spawn_us[k].push_back(micros(start, spawned));
      run_us[k].push_back(micros(start, ended));
    }
  }
  std::printf(
      "%d rounds; microseconds: median (10th-90th percentile), ratio of medians to none held\n",
      rounds);
  for (size_t k = 0; k < kinds; ++k) {
    const double s = quantile(spawn_us[k], 0.5), r = quantile(run_us[k], 0.5);
    std::printf(
        "%5d held: pty_spawn %7.1f (%7.1f-%7.1f) ratio %.2f   to the shell's end %7.1f "
        "(%7.1f-%7.1f) ratio %.2f\n",
        held_counts[k], s, quantile(spawn_us[k], 0.1), quantile(spawn_us[k], 0.9),
        s / quantile(spawn_us[0], 0.5), r, quantile(run_us[k], 0.1), quantile(run_us[k], 0.9),
        r / quantile(run_us[0], 0.5));
  }
  for (int fd : held) close(fd);
  return 0;
}
