// The bridge supervisor's building blocks: endpoint and sizing choices from the
// environment, the per-device instance lock, and the reconnect schedule.
#pragma once

#include <cstdint>
#include <span>

struct bridge_conn;

// Session-table size bounds and the default when BRIDGE_MAX_SESSIONS is unset.
inline constexpr uint32_t bridge_sessions_default = 256;
inline constexpr uint32_t bridge_sessions_max = 4096;
// Descriptors kept free beyond the sessions' own (sockets, lock, files).
inline constexpr int bridge_spare_files = 64;
// Descriptors one session holds: its terminal, and where the kernel has them
// the descriptor of its shell's process the loop waits on for its end.
inline constexpr int bridge_files_per_session = 2;
// Seconds of the longest wait between two connection attempts.
inline constexpr int reconnect_delay_cap_seconds = 300;

// The bridge port: the option's text, else BRIDGE_PORT, read as a decimal
// number and used when 1 to 65535 (80 otherwise); with neither, 4000 for a
// loopback host name and 80 for any other host.
uint16_t bridge_port(const char* host, const char* port_option);

// Decodes exactly 64 hexadecimal digits into the 32-byte backend key. Returns 0,
// or -1 with `out` unchanged.
[[nodiscard]] int decode_backend_key(uint8_t (&out)[32], const char* text);

// The session-table size from BRIDGE_MAX_SESSIONS: 256 when unset or empty,
// otherwise its decimal value within 1 to 4096.
uint32_t bridge_max_sessions();

// Raises the soft open-file limit to `target` (or the hard limit when lower);
// a failure is only a warning on standard error.
void raise_file_limit(int target);

// Takes the advisory lock "bridge-<device id>.lock" beside the credentials
// file, held until the process ends. Returns -1 only when another process holds
// it, with `holder` (when not empty) saying which process it is where the
// system tells ("process <pid> (<name>)", else empty); 0 when locked, or when
// locking is not possible (the bridge runs unlocked).
[[nodiscard]] int acquire_device_lock(const char* device_id, std::span<char> holder = {});

// Seconds to wait after a failure, given the consecutive failures before it:
// 1, then 2 (for 1 to 5), then doubling from 4, capped at 300.
int reconnect_delay_seconds(int failures_before);

// The random extra wait added to each wait between attempts, 0 to 1000 ms
// from `random_value` (the printed whole seconds stay as they are): devices
// cut off together, by a backend restart, then come back spread out instead
// of in waves.
inline constexpr int reconnect_jitter_max_ms = 1000;
int reconnect_jitter_ms(uint32_t random_value);

// How many consecutive failed attempts end the run.
int reconnect_attempt_limit(bool ever_authenticated);

// What the reconnect loop does outside itself; tests replace these. Every
// member must be set.
struct supervisor_hooks {
  // One connection attempt; reports through the connection's fields.
  void (*attempt)(bridge_conn& conn, const char* device_id, const char* device_secret,
                  const char* host, uint16_t port, std::span<const uint8_t, 32> backend_key);
  void (*sleep_seconds)(int seconds);
  // Logs the current profile in against `host` (may be null); the exit status.
  int (*login)(const char* host);
  // Enrols the current profile afresh against `host`, the backend having to
  // present `backend_key`; the stored credentials stay until new ones are
  // saved. The exit status.
  int (*reenrol)(const char* host, std::span<const uint8_t, 32> backend_key);
  // Whether someone is there to approve a login (standard input is a
  // terminal); null counts as yes.
  bool (*person_present)() = nullptr;
};

// The real connection attempt, sleep, login and re-enrolment.
supervisor_hooks supervisor_default_hooks();

// Runs the bridge for the current profile until it gives up: first-run login,
// endpoint choice, key check, device lock, then one attempt after another with
// growing delays and one re-enrolment on a 4401 close that came once the
// backend had proven its key. Returns the exit status
// (1 once it gives up; login_needs_person_status when only a person can go
// on: no credentials and no terminal, a backend that does not prove the
// pinned key, credentials refused again after a re-enrolment; a healthy
// bridge never returns). The first-run login shows no browser with
// `no_browser`, and none starts without a terminal on standard input.
int run_bridge(const char* host, const char* port, bool no_browser = false);

// run_bridge with the given hooks.
int run_bridge_with(const supervisor_hooks& hooks, const char* host, const char* port);
