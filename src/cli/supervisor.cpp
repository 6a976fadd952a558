#include "cli/supervisor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "account/credentials.h"
#include "account/login.h"
#include "bridge/audit.h"
#include "bridge/conn.h"
#include "bridge/phases.h"
#include "bridge/sessions.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "net/endpoint.h"
#include "platform/clock.h"
#include "platform/command_file.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "util/console.h"
#include "util/hex.h"
#include "util/version.h"

namespace {

constexpr uint16_t local_bridge_port = 4000;
constexpr uint16_t fallback_bridge_port = 80;
constexpr int attempts_before_first_auth = 20;
constexpr int attempts_after_auth = 60;
constexpr size_t lock_path_size = 1280;
// The backend's answer to a device id and secret it does not accept.
constexpr uint16_t close_code_bad_credentials = 4401;
constexpr size_t last_error_size = 160;  // at most 159 bytes and a zero
constexpr size_t backend_key_size = 32;
// Handshakes in a row that did not prove the pinned key before the bridge
// takes it for a changed backend rather than a garbled answer.
constexpr int key_refusals_to_stop = 3;
// A device id is shown by its first 8 bytes.
constexpr size_t short_id_size = 9;

// Said once the backend refuses the device for good; %s twice: the profile flag.
constexpr const char* rerun_text =
    "Run `quillmote-bridge logout%s` then `quillmote-bridge login%s` (device removed or secret "
    "rotated).\n";

// Whether the first-run login may show its code in a browser.
bool g_no_browser = false;

// A decimal number read the way atoi reads one, but saturating instead of
// overflowing: leading space and a sign allowed, digits up to the first other
// byte, 0 when there are none.
long decimal_value(const char* text) {
  return std::strtol(text, nullptr, 10);
}

bool is_loopback_name(const char* host) {
  constexpr const char* names[] = {"localhost", "127.0.0.1", "::1", "[::1]"};
  for (const char* n : names)
    if (std::strcmp(host, n) == 0) return true;
  return false;
}

}  // namespace

uint16_t bridge_port(const char* host, const char* port_option) {
  const char* text = port_option ? port_option : std::getenv("BRIDGE_PORT");
  if (text) {
    long v = decimal_value(text);
    return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : fallback_bridge_port;
  }
  return host && is_loopback_name(host) ? local_bridge_port : fallback_bridge_port;
}

int decode_backend_key(uint8_t (&out)[32], const char* text) {
  if (!text) return -1;
  return hex_decode(out, text);
}

uint32_t bridge_max_sessions() {
  const char* text = std::getenv("BRIDGE_MAX_SESSIONS");
  if (!text || !*text) return bridge_sessions_default;
  long v = decimal_value(text);
  if (v < 1) return 1;
  if (v > static_cast<long>(bridge_sessions_max)) return bridge_sessions_max;
  return static_cast<uint32_t>(v);
}

int reconnect_delay_seconds(int failures_before) {
  if (failures_before <= 0) return 1;
  if (failures_before <= 5) return 2;
  int exponent = failures_before - 4;                     // 4, 8, 16, ... from six failures on
  if (exponent >= 9) return reconnect_delay_cap_seconds;  // 2^9 is past the cap
  int delay = 1 << exponent;
  return delay < reconnect_delay_cap_seconds ? delay : reconnect_delay_cap_seconds;
}

int reconnect_jitter_ms(uint32_t random_value) {
  return static_cast<int>(random_value % (reconnect_jitter_max_ms + 1));
}

int reconnect_attempt_limit(bool ever_authenticated) {
  return ever_authenticated ? attempts_after_auth : attempts_before_first_auth;
}

void raise_file_limit(int target) {
  unsigned long before = 0;
  if (files_raise_open_limit(target, before) != 0) {
    std::fprintf(stderr, "warn: could not raise RLIMIT_NOFILE to %d (have %lu): %s\n", target,
                 before, std::strerror(errno));
  }
}

namespace {

// Whether one bridge per device id is kept with a lock file: on POSIX
// systems; a Windows bridge runs unlocked.
constexpr bool device_lock_used() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

}  // namespace

int acquire_device_lock(const char* device_id, std::span<char> holder) {
  if (!holder.empty()) holder[0] = '\0';
  if (!device_lock_used()) return 0;
  // Only plain identifiers become part of a file name.
  for (const char* p = device_id; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return 0;
  }
  char path[credentials_path_size];
  if (credentials_path(path) != 0) return 0;
  char* slash = std::strrchr(path, files_separator);
  if (!slash) return 0;
  *slash = '\0';

  char lock_path[lock_path_size];
  int n = std::snprintf(lock_path, sizeof lock_path, "%s%cbridge-%s.lock", path, files_separator,
                        device_id);
  if (n < 0 || static_cast<size_t>(n) >= sizeof lock_path) return 0;
  files_lock_handle lock = files_lock_open(lock_path);
  if (lock == files_no_lock) return 0;
  int r = files_lock_try(lock);
  if (r == 0) return 0;  // kept open: the lock lives with the process
  if (r == 1 && !holder.empty()) (void)files_lock_holder(lock, holder);
  files_lock_close(lock);
  return r == 1 ? -1 : 0;
}

namespace {

// Sleeps the whole time even when signals interrupt it, and a random part
// of a second more. Without a random source the wait is the plain seconds.
void sleep_for_seconds(int seconds) {
  uint8_t draw[4] = {};
  uint32_t value = 0;
  if (random_bytes(draw) == 0)
    value =
        (uint32_t{draw[0]} << 24) | (uint32_t{draw[1]} << 16) | (uint32_t{draw[2]} << 8) | draw[3];
  clock_sleep_ms(seconds * 1000 + reconnect_jitter_ms(value));
}

// One line after a failure whose likely cause is a wrong endpoint, while no
// attempt of the run has authenticated: a port that answers but not as a
// WebSocket (the RPC port, say), or nothing at the default bridge port when
// no port was given (a login with --port sets the RPC port only).
void print_endpoint_hint(const char* why, const std::string& host, uint16_t port,
                         bool port_defaulted) {
  std::string shown(host.size() + 1, '\0');
  console_safe(shown, host);
  if (std::strncmp(why, "no Upgrade response", 19) == 0) {
    std::fprintf(stderr,
                 "hint: %s:%u took the connection but did not answer as a WebSocket; if it is the "
                 "backend's RPC port (the one `login --port` takes), give the bridge port with "
                 "BRIDGE_PORT or --port.\n",
                 shown.c_str(), static_cast<unsigned>(port));
  } else if (port_defaulted && std::strncmp(why, "cannot connect to ", 18) == 0) {
    std::fprintf(stderr,
                 "hint: %u is the default bridge port for %s, used because neither --port nor "
                 "BRIDGE_PORT was given (`login --port` sets the RPC port only); give the "
                 "backend's bridge port with BRIDGE_PORT or --port.\n",
                 static_cast<unsigned>(port), shown.c_str());
  }
}

void real_attempt(bridge_conn& conn, const char* device_id, const char* device_secret,
                  const char* host, uint16_t port, std::span<const uint8_t, 32> backend_key) {
  // The outcome is read from the connection's fields.
  (void)bridge_run_connection(conn, device_id, device_secret, host, port, backend_key);
}
// A device-code login needs someone to read the code: a service (standard
// input not a terminal, output to a journal) would wait unseen for minutes
// and then start over with a new code, for ever.
bool person_at_terminal() {
  return process_stream_is_terminal(0);
}
int real_login(const char* host) {
  return login_device(nullptr, nullptr, host, nullptr, g_no_browser);
}
int real_reenrol(const char* host, std::span<const uint8_t, 32> backend_key) {
  return reenrol_device(host, backend_key);
}

bool person_present(const supervisor_hooks& hooks) {
  return hooks.person_present == nullptr || hooks.person_present();
}

bool has_device(const credential_set& c) {
  return c.deviceId[0] != '\0' && c.deviceSecret[0] != '\0';
}

// Says when the confined sessions could still change the bridge itself: its
// own file (an update put beside it is taken at the next start) or its
// credentials, which lie beneath a confined directory.
void warn_of_reachable_bridge() {
  if (!confine_active()) return;
  char exe[files_exe_path_size];
  char creds[credentials_path_size];
  const struct {
    bool known;
    const char* path;
    const char* what;
  } parts[] = {
      {files_executable_path(exe), exe, "the program's own file"},
      {credentials_path(creds) == 0, creds, "its credentials"},
  };
  for (const auto& part : parts) {
    if (!part.known) continue;
    // What does not exist yet (the credentials before the first login) is
    // judged by the nearest folder above it that does.
    std::string path = part.path;
    char resolved[confine_path_size];
    int where = confine_check_path(resolved, path.c_str());
    while (where < 0 && path.find_last_of(files_separator) != std::string::npos &&
           path.find_last_of(files_separator) > 0) {
      path.resize(path.find_last_of(files_separator));
      where = confine_check_path(resolved, path.c_str());
    }
    if (where != 0) continue;
    std::string shown(std::strlen(part.path) + 1, '\0');
    std::fprintf(stderr,
                 "warn: BRIDGE_CONFINE: %s (%s) lies where the confined sessions may write: they "
                 "could change the bridge itself\n",
                 part.what, console_safe(shown, part.path));
  }
}

// The owner's opt-in fence around the sessions (BRIDGE_CONFINE) and record of
// the agent's actions (BRIDGE_AUDIT_LOG), set up before anything else runs.
// Returns 0; -1 after one "error: " line when either was asked for and cannot
// be had: the bridge never serves unconfined or unrecorded when asked not to.
int set_up_fence_and_record() {
  if (const char* setting = std::getenv("BRIDGE_CONFINE")) {
    char why[confine_why_size];
    if (confine_setup(why, setting) != 0) {
      std::fprintf(stderr, "error: BRIDGE_CONFINE: %s; the bridge does not start unconfined\n",
                   console_safe(why, why));
      return -1;
    }
  }
  const char* record = std::getenv("BRIDGE_AUDIT_LOG");
  if (record == nullptr) {
    warn_of_reachable_bridge();
    return 0;
  }
  if (record[0] == '\0') {
    std::fprintf(stderr, "error: BRIDGE_AUDIT_LOG is empty; it names the record file\n");
    return -1;
  }
  // A record the confined sessions could reach they could also rewrite, or
  // swap for a link that makes the bridge append elsewhere.
  char resolved[confine_path_size];
  if (confine_active() && confine_check_path(resolved, record) == 0) {
    std::fprintf(stderr,
                 "error: BRIDGE_AUDIT_LOG: %s lies where the confined sessions may write; keep "
                 "the record out of their reach\n",
                 console_safe(resolved, resolved));
    return -1;
  }
  char why[audit_why_size];
  if (audit_open(why, record) != 0) {
    std::fprintf(stderr, "error: BRIDGE_AUDIT_LOG: %s\n", console_safe(why, why));
    return -1;
  }
  warn_of_reachable_bridge();
  return 0;
}

// The terminals' window size from BRIDGE_TERM_SIZE, set before any session
// starts. Returns 0 (unset: 80x24); -1 after one "error: " line when it is
// set but not COLSxROWS: the sessions never get a size nobody asked for.
int set_up_terminal_size() {
  const char* setting = std::getenv("BRIDGE_TERM_SIZE");
  if (setting == nullptr) return 0;
  pty_size size;
  if (pty_parse_size(size, setting) != 0) {
    std::string shown(std::strlen(setting) + 1, '\0');
    std::fprintf(stderr,
                 "error: BRIDGE_TERM_SIZE=\"%s\" is not COLSxROWS (two numbers from 1 to %u, "
                 "such as 120x40); set it so, or unset it for %ux%u\n",
                 console_safe(shown, setting), static_cast<unsigned>(pty_size_max),
                 static_cast<unsigned>(pty_default_columns),
                 static_cast<unsigned>(pty_default_rows));
    return -1;
  }
  pty_set_size(size);
  return 0;
}

// The start-up lines of the fence and the record, when they are on.
void announce_fence_and_record() {
  if (confine_active()) {
    std::string dirs;
    for (size_t i = 0; i < confine_dir_count(); ++i) {
      std::string shown(std::strlen(confine_dir(i)) + 1, '\0');
      if (i > 0) dirs += ", ";
      dirs += console_safe(shown, confine_dir(i));
    }
    std::string temp(std::strlen(confine_temp_dir()) + 1, '\0');
    std::fprintf(stderr,
                 "confined: writes only under %s (and each session's terminal, /dev/null, "
                 "/dev/tty, /dev/ptmx and TMPDIR=%s)\n",
                 dirs.c_str(), console_safe(temp, confine_temp_dir()));
    if (process_runs_as_root())
      std::fprintf(stderr,
                   "warn: BRIDGE_CONFINE: the bridge runs as root: confinement fences in writes, "
                   "signals and terminals, not root's other powers (reading every file, loading "
                   "kernel modules, changing the network); run it as an ordinary user\n");
  }
  if (audit_active()) {
    const char* file = std::getenv("BRIDGE_AUDIT_LOG");
    std::string shown(std::strlen(file) + 1, '\0');
    std::fprintf(stderr, "audit: recording the agent's actions in %s\n", console_safe(shown, file));
  }
}

// Wipes the profile's secrets when the run ends, whichever way.
struct credentials_guard {
  credential_set& creds;
  uint8_t (&key)[backend_key_size];
  ~credentials_guard() {
    credentials_wipe(creds);
    secure_wipe(key, sizeof key);
  }
};

}  // namespace

supervisor_hooks supervisor_default_hooks() {
  return {real_attempt, sleep_for_seconds, real_login, real_reenrol, person_at_terminal};
}

int run_bridge(const char* host, const char* port, bool no_browser) {
  g_no_browser = no_browser;
  return run_bridge_with(supervisor_default_hooks(), host, port);
}

int run_bridge_with(const supervisor_hooks& hooks, const char* host_option,
                    const char* port_option) {
  if (set_up_terminal_size() != 0 || set_up_fence_and_record() != 0) return 1;
  credential_set creds{};
  uint8_t key[backend_key_size] = {};
  credentials_guard guard{creds, key};

  // A login now would write over whatever the file still holds.
  if (credentials_load_or_refuse(creds, current_profile()) == credentials_found::unusable) return 1;
  if (!has_device(creds)) {
    if (!person_present(hooks)) {
      std::fprintf(stderr,
                   "error: no device credentials found (profile '%s'), and no terminal to log in "
                   "from.\n  Run `quillmote-bridge login%s` in a terminal as this user, then "
                   "start the bridge again.\n",
                   current_profile(), current_profile_flag());
      return login_needs_person_status;
    }
    std::fprintf(stderr, "No device credentials found. Starting login...\n\n");
    int status = hooks.login(host_option);
    if (status != 0) return status;
    if (load_credentials(creds, current_profile()) != 0 || !has_device(creds)) {
      std::fprintf(stderr, "error: login completed but no credentials saved.\n");
      return 1;
    }
  }

  // Kept apart from the record: a re-enrolment reloads it, the endpoint stays.
  std::string host;
  const char* env_host = std::getenv("NOISE_BACKEND_HOST");
  if (host_option)
    host = host_option;
  else if (creds.backendHost[0])
    host = creds.backendHost;
  else if (env_host)
    host = env_host;
  else
    host = endpoint_default_api_host;
  uint16_t port = bridge_port(host.c_str(), port_option);
  const bool port_defaulted = !port_option && !std::getenv("BRIDGE_PORT");

  if (creds.backendPubkey[0] == '\0') {
    std::fprintf(stderr,
                 "error: credentials are missing the backend pubkey.\nRun `quillmote-bridge "
                 "logout%s && quillmote-bridge login%s` to refresh.\n",
                 current_profile_flag(), current_profile_flag());
    return 1;
  }
  if (decode_backend_key(key, creds.backendPubkey) != 0) {
    std::fprintf(stderr,
                 "error: stored backend pubkey is corrupt (run `quillmote-bridge logout%s` then "
                 "`quillmote-bridge login%s`).\n",
                 current_profile_flag(), current_profile_flag());
    return 1;
  }
  // The host and the device id come from the credentials file: shown safely.
  char shown_id[short_id_size];
  console_safe(shown_id, std::string_view(creds.deviceId, strnlen(creds.deviceId, 8)));
  char holder[128];
  if (acquire_device_lock(creds.deviceId, holder) != 0) {
    std::fprintf(stderr,
                 "error: another quillmote-bridge is already running for device %s\xE2\x80\xA6 "
                 "on this machine.\n       Stop it first (`pgrep -af quillmote-bridge`) or remove "
                 "the duplicate from pm2/systemd.\n",
                 shown_id);
    // What holds the lock need not be a bridge (any process of the user may
    // lock the file): it is named where the system shows it.
    if (holder[0] != '\0')
      std::fprintf(stderr, "       The device's lock is held by %s.\n", holder);
    return 1;
  }
  {
    std::string shown_host(host.size() + 1, '\0');
    std::fprintf(stderr, "Connecting to %s:%u (device: %s\xE2\x80\xA6, bridge %s) ...\n",
                 console_safe(shown_host, host), static_cast<unsigned>(port), shown_id,
                 QB_VERSION_TEXT);
  }
  announce_fence_and_record();

  // The staging directory is chosen before the first step: choosing it also
  // clears what a bridge of this user that was killed left there.
  (void)command_file_base();
  max_sessions = bridge_max_sessions();
  raise_file_limit(static_cast<int>(max_sessions) * bridge_files_per_session + bridge_spare_files);

  std::unique_ptr<bridge_conn> conn(new (std::nothrow) bridge_conn());
  if (!conn) return 1;
  session_table table;
  if (sessions_alloc(table, max_sessions) != 0) return 1;
  conn->user_label = creds.userEmail;
  conn->sessions = &table;
  // A peer that resets the connection must make a write fail, not end the
  // process; this also covers a standard stream whose reader has gone.
  process_ignore_broken_pipe();

  char last_error[last_error_size] = {};
  int failures = 0;
  bool ever_authenticated = false;
  bool reenrolled = false;
  int final_status = 1;
  int key_refusals = 0;
  for (;;) {
    hooks.attempt(*conn, creds.deviceId, creds.deviceSecret, host.c_str(), port,
                  std::span<const uint8_t, backend_key_size>(key));
    bool authenticated = conn->identity_sent != 0;
    if (authenticated) ever_authenticated = true;
    // A connection that was up ends the run of failures: whatever ended it,
    // and whatever follows, is news to the operator even if said before.
    if (authenticated) last_error[0] = '\0';

    if (conn->server_closed) {
      // The reason is the peer's text, possibly from before any proof of
      // its identity.
      char reason[bridge_close_reason_size];
      console_safe(reason, std::string_view(conn->server_close_reason,
                                            strnlen(conn->server_close_reason,
                                                    sizeof conn->server_close_reason)));
      std::fprintf(stderr, "Disconnected by server (code=%u): %s.\n",
                   static_cast<unsigned>(conn->server_close_code),
                   reason[0] ? reason : "(no reason)");
      last_error[0] = '\0';
    } else {
      const char* why =
          conn->fatal_text[0] ? conn->fatal_text : "(no diagnostic \xE2\x80\x94 please report)";
      if (std::strcmp(why, last_error) != 0) {
        char shown[last_error_size];
        std::fprintf(stderr, "Connection failed: %s.\n", console_safe(shown, why));
        // Once an attempt has authenticated, the endpoint is known to be right.
        if (!ever_authenticated) print_endpoint_hint(why, host, port, port_defaulted);
        std::snprintf(last_error, sizeof last_error, "%s", why);
      }
    }

    // A backend that cannot prove the pinned key answers every attempt the
    // same way: retrying for ever only hides it from whoever must decide. A
    // single garbled answer is not that, so only a run of them counts.
    key_refusals = conn->handshake_refused ? key_refusals + 1 : 0;
    if (key_refusals >= key_refusals_to_stop) {
      std::string shown_host(host.size() + 1, '\0');
      std::fprintf(stderr,
                   "error: the backend at %s:%u does not hold the key this device was enrolled "
                   "with (%d handshakes in a row).\n  If the backend was replaced on purpose, run "
                   "`quillmote-bridge logout%s` then `quillmote-bridge login%s`.\n",
                   console_safe(shown_host, host), static_cast<unsigned>(port),
                   key_refusals_to_stop, current_profile_flag(), current_profile_flag());
      sessions_close_all(table);
      return login_needs_person_status;
    }

    // Only a close that came once the backend had proven its key can reject
    // the credentials: before that, anyone on the path could have sent it.
    if (conn->server_closed && conn->server_close_code == close_code_bad_credentials &&
        conn->server_close_after_handshake) {
      if (reenrolled) {
        final_status = login_needs_person_status;
        break;
      }
      std::fprintf(stderr,
                   "Device credentials rejected \xE2\x80\x94 re-enrolling this device...\n");
      if (!person_present(hooks)) {
        std::fprintf(stderr,
                     "error: re-enrolling this device needs a person at a terminal to approve "
                     "it.\n");
        final_status = login_needs_person_status;
        break;
      }
      // The device keeps its credentials and its pinned key until the new
      // ones are saved: a re-enrolment that fails leaves everything as it was.
      if (int status = hooks.reenrol(host.c_str(), std::span<const uint8_t, backend_key_size>(key));
          status != 0) {
        if (status == login_needs_person_status) final_status = status;
        break;
      }
      if (load_credentials(creds, current_profile()) != 0 || !has_device(creds) ||
          creds.backendPubkey[0] == '\0' || decode_backend_key(key, creds.backendPubkey) != 0)
        break;
      reenrolled = true;
      failures = 0;
    } else {
      int count = failures;
      if (authenticated) {
        count = 0;
        reenrolled = false;
      }
      int attempt = count + 1;
      int limit = reconnect_attempt_limit(ever_authenticated);
      if (attempt >= limit) {
        std::fprintf(stderr, "Giving up after %d attempts.\n", limit);
        sessions_close_all(table);
        return 1;
      }
      int delay = reconnect_delay_seconds(count);
      std::fprintf(stderr, "Reconnecting in %ds (attempt %d/%d)...\n", delay, attempt, limit);
      hooks.sleep_seconds(delay);
      failures = attempt;
    }
    bridge_conn_reset(*conn);
  }
  std::fprintf(stderr, rerun_text, current_profile_flag(), current_profile_flag());
  sessions_close_all(table);
  return final_status;
}
