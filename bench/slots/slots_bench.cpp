// What the bridge loop's per-pass session work costs while 0, 1000 and 3000
// idle sessions are open in a table of 4096 (BRIDGE_MAX_SESSIONS=4096): one
// idle pass (the wait, finding nothing, and sessions_poll), and the bridge's
// CPU time per MiB of one step streaming output meanwhile. Also the resident
// memory of the table when allocated and per open session. The counts come
// one after the other (sessions stay open), each with rounds of an idle
// measure and a stream; medians, the 10th and 90th percentiles, and each
// median as a ratio to the one with none open. Sessions are real shells on
// real terminals; what the bridge sends is encrypted and dropped. To compare
// builds, run them in turns.
//
//   slots_bench [rounds, default 5] [MiB streamed per round, default 16] [burst]
//
// With "burst" last, only the burst is measured.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/conn.h"
#include "bridge/dispatch.h"
#include "bridge/phases.h"
#include "bridge/sessions.h"
#include "util/base64.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t table_size = 4096;
constexpr uint32_t open_counts[] = {0, 1000, 3000};
constexpr int idle_passes = 2000;

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Resident memory of this process in KiB.
long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0;
  long resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One pass as the loop makes it, after a wait of at most `limit_ms`; what it
// sent is dropped.
void pass(bridge_conn& conn, session_table& table, int limit_ms) {
  uint32_t ready = 0;
  uint32_t system_bits = 0;
  int error = 0;
  (void)loop_wait(table.loop, 0, true, limit_ms, ready, system_bits, error);
  sessions_poll(conn);
  conn.ws.tx_len = 0;
}

// Passes until the terminals have been quiet for a while (shells printing
// their first prompt).
void settle(bridge_conn& conn, session_table& table) {
  for (int quiet = 0, passes = 0; quiet < 10 && passes < 20000; ++passes) {
    pass(conn, table, 20);
    quiet = table.loop.found_count == 0 ? quiet + 1 : 0;
  }
}

std::string run_message(const std::string& command) {
  std::string b64(base64_encoded_length(command.size()) + 1, '\0');
  b64.resize(base64_encode(
      b64, std::span(reinterpret_cast<const uint8_t*>(command.data()), command.size())));
  return R"({"type":"run","blockId":"bench","output":"raw","cmdB64":")" + b64 + "\"}";
}

// A burst of one-shot runs dispatched back to back, as the frames of one
// read of the socket are: the time until the last one's run_started is
// queued (each is queued as its run is dispatched), then passes until every
// step has ended and its session closed. Returns the milliseconds, or -1.
double burst_ms(bridge_conn& conn, session_table& table, const std::string& run, uint32_t runs) {
  const auto t0 = clock_type::now();
  for (uint32_t r = 0; r < runs; ++r) {
    dispatch_message(conn, run);
    conn.ws.tx_len = 0;
  }
  const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  uint32_t started = 0;
  for (uint32_t i = 0; i < sessions_live_end(table); ++i) started += table.slots[i].in_use;
  for (int passes = 0; passes < 100000 && sessions_live_end(table) > 0; ++passes)
    pass(conn, table, 50);
  return started == runs && sessions_live_end(table) == 0 ? ms : -1;
}

struct figures {
  std::vector<double> pass_ns;     // one idle pass
  std::vector<double> ms_per_mib;  // bridge CPU per MiB streamed
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5;
  const int mib = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 16;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 8192 && lim.rlim_max >= 8192) {
    lim.rlim_cur = 8192;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Step files go to a scratch home, never the user's.
  char home[] = "/tmp/slots-bench-XXXXXX";
  if (!mkdtemp(home)) {
    std::perror("slots_bench: mkdtemp");
    return 1;
  }
  setenv("HOME", home, 1);
  setenv("TMPDIR", home, 1);

  auto conn = std::make_unique<bridge_conn>();
  if (ws_alloc_buffers(conn->ws, bridge_queue_size) != 0) return 1;
  std::memset(conn->ciphers.send.key, 9, sizeof conn->ciphers.send.key);
  conn->ciphers.send.has_key = 1;
  conn->handshake_done = 1;
  std::snprintf(conn->api_url, sizeof conn->api_url, "http://127.0.0.1:4000");

  const long before_alloc = resident_kib();
  session_table table;
  if (sessions_alloc(table, table_size) != 0) {
    std::fprintf(stderr, "slots_bench: no table of %u\n", table_size);
    return 1;
  }
  const long after_alloc = resident_kib();
  conn->sessions = &table;
  std::printf("table of %u slots: %ld KiB resident when allocated\n", table_size,
              after_alloc - before_alloc);

  // The burst, on an empty table.
  constexpr uint32_t burst_runs = 256;
  const std::string one_shot = run_message("true");
  std::vector<double> burst;
  for (int round = 0; round < rounds; ++round) {
    const double ms = burst_ms(*conn, table, one_shot, burst_runs);
    if (ms < 0) {
      std::fprintf(stderr, "slots_bench: a run of the burst did not start or end\n");
      return 1;
    }
    burst.push_back(ms);
  }
  std::printf("burst of %u one-shot runs: last run_started after %.1f ms (%.1f-%.1f)\n", burst_runs,
              quantile(burst, 0.5), quantile(burst, 0.1), quantile(burst, 0.9));

  if (argc > 3 && std::strcmp(argv[3], "burst") == 0) return 0;

  constexpr size_t kinds = sizeof open_counts / sizeof open_counts[0];
  figures fig[kinds];
  uint32_t open = 0;
  const std::string stream =
      run_message("yes 0123456789012345678901234567890123456789012345678 | head -c " +
                  std::to_string(mib * 1048576));
  for (size_t k = 0; k < kinds; ++k) {
    const long before_open = resident_kib();
    for (; open < open_counts[k]; ++open) {
      pty_session* slot = session_acquire(*conn);
      if (slot != &table.slots[open] || session_open(table, *slot, nullptr) != 0) {
        std::fprintf(stderr, "slots_bench: session %u did not start\n", open);
        return 1;
      }
      table.slots[open].one_shot = 0;
    }
    settle(*conn, table);
    if (open > 0 && k > 0)
      std::printf("%u sessions open: %.1f KiB resident per session (bridge side)\n", open,
                  static_cast<double>(resident_kib() - before_open) /
                      static_cast<double>(open_counts[k] - open_counts[k - 1]));
    for (int round = 0; round < rounds; ++round) {
      auto t0 = clock_type::now();
      for (int p = 0; p < idle_passes; ++p) pass(*conn, table, 0);
      fig[k].pass_ns.push_back(
          std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / idle_passes);
      // The stream runs in the first free slot, a one-shot session.
      const double c0 = cpu_ms();
      dispatch_message(*conn, stream);
      conn->ws.tx_len = 0;
      pty_session& s = table.slots[open];
      if (!s.in_use) {
        std::fprintf(stderr, "slots_bench: the stream did not start\n");
        return 1;
      }
      while (s.in_use) pass(*conn, table, 50);
      fig[k].ms_per_mib.push_back((cpu_ms() - c0) / mib);
      settle(*conn, table);
    }
  }
  std::printf(
      "%d rounds of %d idle passes and %d MiB streamed; median (10th-90th percentile), "
      "ratio of medians to none open\n",
      rounds, idle_passes, mib);
  for (size_t k = 0; k < kinds; ++k) {
    const double p = quantile(fig[k].pass_ns, 0.5);
    const double m = quantile(fig[k].ms_per_mib, 0.5);
    std::printf(
        "%5u open: idle pass %8.0f ns (%8.0f-%8.0f) ratio %.2f   stream %6.2f ms/MiB "
        "(%6.2f-%6.2f) ratio %.2f\n",
        open_counts[k], p, quantile(fig[k].pass_ns, 0.1), quantile(fig[k].pass_ns, 0.9),
        p / quantile(fig[0].pass_ns, 0.5), m, quantile(fig[k].ms_per_mib, 0.1),
        quantile(fig[k].ms_per_mib, 0.9), m / quantile(fig[0].ms_per_mib, 0.5));
  }
  sessions_close_all(table);
  std::string rm = std::string("rm -rf '") + home + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
