#include "account/login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "account/credentials.h"
#include "account/identity.h"
#include "account/reply.h"
#include "account/request.h"
#include "crypto/wipe.h"
#include "net/endpoint.h"
#include "net/rpc.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "util/console.h"
#include "util/hex.h"
#include "util/json.h"

namespace {

// Request texts are bounded by these buffers; the backend never needs more.
constexpr size_t request_size = 2048;
constexpr size_t poll_request_size = 512;
constexpr size_t name_fragment_size = 300;
constexpr size_t identity_fragment_size = 1100;
// Device codes and approval addresses from the init response; a code quoted
// for a request may grow to six bytes per byte.
constexpr size_t code_size = 256;
constexpr size_t quoted_code_size = 6 * code_size + 3;
constexpr size_t url_size = 1024;
constexpr size_t status_size = 32;
// One poll every 3 s until the code's lifetime (the backend's, else ten
// minutes) has passed.
constexpr int poll_interval_ms = 3000;
// Token enrolment accepts plain names only.
constexpr size_t enrol_name_max = 64;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const char* path_or_empty(char (&path)[credentials_path_size]) {
  return credentials_path(path) == 0 ? path : "";
}

// The device-name rules of token enrolment; prints why and returns -1 on a
// name that breaks them.
int check_enrol_name(const char* name) {
  size_t len = std::strlen(name);
  if (len > enrol_name_max || !is_alnum(name[0])) {
    std::fprintf(stderr,
                 "error: device name must start with a letter or number and be <=64 chars\n");
    return -1;
  }
  for (const char* p = name; *p; ++p) {
    if (!is_alnum(*p) && *p != '_') {
      std::fprintf(stderr,
                   "error: device name can only contain letters, numbers and underscores\n");
      return -1;
    }
  }
  return 0;
}

// Forms ","deviceName":"..."" from a non-empty name, or the empty text.
// Returns 0, or -1 when the escaped name is too long.
int name_fragment(char (&out)[name_fragment_size], const char* name) {
  out[0] = '\0';
  if (!name || !*name) return 0;
  char escaped[login_escaped_name_size];
  if (escape_device_name(escaped, name) != 0) return -1;
  std::snprintf(out, sizeof out, ",\"deviceName\":\"%s\"", escaped);
  return 0;
}

// A port other than the host's default is kept with the profile, so that
// enroll and a re-enrolment reach the same backend without being told again.
bool port_worth_keeping(const char* host, const char* port) {
  if (!port || !*port) return false;
  const char* usual =
      endpoint_host_is_private(host) ? endpoint_local_rpc_port : endpoint_public_rpc_port;
  return std::strcmp(port, usual) != 0;
}

// The port a login uses: the option, else the one kept with the profile.
const char* chosen_port(const char* port, const char* stored_port) {
  if (port) return port;
  return stored_port && *stored_port ? stored_port : nullptr;
}

// The backend's "expiresIn" (seconds, as text) when it is a sane number, else
// the ten minutes a code has always lived.
long code_lifetime_seconds(const char* expires_in) {
  constexpr long usual = 600;
  constexpr long longest = 24 * 3600;
  if (!expires_in || !*expires_in) return usual;
  char* stop = nullptr;
  long v = std::strtol(expires_in, &stop, 10);
  return stop && *stop == '\0' && v >= 1 && v <= longest ? v : usual;
}

// "10min" for whole minutes, else "45s".
void lifetime_text(char (&out)[32], long seconds) {
  if (seconds % 60 == 0)
    std::snprintf(out, sizeof out, "%ldmin", seconds / 60);
  else
    std::snprintf(out, sizeof out, "%lds", seconds);
}

// Whether the approval address is only printed: the option or BRIDGE_NO_BROWSER=1.
bool browser_off(bool no_browser) {
  if (no_browser) return true;
  const char* env = std::getenv("BRIDGE_NO_BROWSER");
  return env && std::strcmp(env, "1") == 0;
}

// Where a login gets the backend's key: learnt on its connection (a first
// login), or pinned to the key the profile already holds.
struct backend_pin {
  const char* hex = nullptr;  // the stored key as text, or null to learn one
  uint8_t key[noise_key_len] = {};
};

int enrol_with_token(const char* device_name, const char* token, const char* host, const char* port,
                     const char* stored_host, const backend_pin& pin) {
  char address[endpoint_address_size];
  resolve_rpc_address(address, host, port, stored_host);
  // The token works once: everything the save needs is made sure of, and the
  // store kept locked, before it is sent.
  credentials_save save;
  if (credentials_prepare_save(save) != 0) {
    std::fprintf(stderr,
                 "error: not redeeming the token, which works only once: fix the above first\n");
    return 1;
  }
  char id[rpc_request_id_size];
  if (rpc_request_id(id) != 0) {
    std::fprintf(stderr, "error: random source failed\n");
    return 1;
  }
  char identity[identity_text_size];
  if (build_identity(identity, identity_form::bare) < 0) {
    std::fprintf(stderr, "error: failed to gather identity\n");
    return 1;
  }
  char fragment[name_fragment_size] = "";
  if (device_name && *device_name) {
    if (check_enrol_name(device_name) != 0) return 1;
    if (name_fragment(fragment, device_name) != 0) return 1;  // cannot happen for 64 plain bytes
  }
  // The token is the user's own input; quoting it keeps a stray quote from
  // changing the shape of the request, and leaves every real token as it is.
  char quoted_token[request_size];
  reply_wipe_guard token_guard{quoted_token};
  char request[request_size];
  reply_wipe_guard request_guard{request};
  int n = -1;
  if (request_quote(quoted_token, token) == 0)
    n = std::snprintf(request, sizeof request,
                      "{\"id\":\"%s\",\"type\":\"cli.enroll.redeem\",\"payload\":{\"token\":%s%s,"
                      "\"identity\":%s}}",
                      id, quoted_token, fragment, identity);
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
    std::fprintf(stderr, "error: payload too long\n");
    return 1;
  }

  char response[rpc_response_size];
  reply_wipe_guard response_guard{response};
  char learnt[rpc_key_hex_size];
  if (rpc_request_once(response, address, pin.hex,
                       std::string_view(request, static_cast<size_t>(n)), &learnt) < 0) {
    std::fprintf(stderr, "error: enroll redeem request failed\n");
    return 1;
  }
  if (json_ok_is_false(response)) {
    char message[reply_message_size];
    char shown[reply_shown_size];
    std::fprintf(stderr, "error: %s\n", reply_failure_text(message, shown, response));
    return 1;
  }
  credential_set rec{};
  int found = reply_read_device(rec, response);
  json_scan_string(rec.apiToken, response, "apiToken");
  reply_read_user(rec, response);
  if (found != 0 || !rec.deviceId[0] || !rec.deviceSecret[0]) {
    char shown[reply_shown_size];
    std::fprintf(stderr, "error: unexpected response: %s\n", reply_shown(shown, response));
    credentials_wipe(rec);
    return 1;
  }
  char backend_host[rpc_host_size];
  char backend_port[rpc_port_size] = "";
  if (rpc_split_address(backend_host, backend_port, address) != 0) {
    json_copy_cut(backend_host, address);
    backend_port[0] = '\0';
  }
  json_copy_cut(rec.backendHost, backend_host);
  if (port_worth_keeping(backend_host, backend_port)) json_copy_cut(rec.backendPort, backend_port);
  json_copy_cut(rec.backendPubkey, learnt);
  int saved = merge_credentials(rec, &save);
  if (saved != 0) {
    credentials_wipe(rec);
    std::fprintf(stderr, "error: failed to save credentials\n");
    return 1;
  }
  char path[credentials_path_size];
  char shown_name[sizeof rec.deviceName];
  char shown_id[sizeof rec.deviceId];
  console_printf(stderr,
                 "\x1b[32m\xE2\x9C\x85 Enrolled as %s (device %s). Credentials saved to %s "
                 "(profile '%s')\x1b[0m\n",
                 console_safe(shown_name, rec.deviceName), console_safe(shown_id, rec.deviceId),
                 path_or_empty(path), current_profile());
  credentials_wipe(rec);
  return 0;
}

// Copies at most 4095 bytes of a response into `out` and terminates it.
void keep_response(char (&out)[rpc_response_size], const rpc_buffer& reply, ptrdiff_t length) {
  size_t kept =
      static_cast<size_t>(length) < sizeof out - 1 ? static_cast<size_t>(length) : sizeof out - 1;
  if (kept) std::memcpy(out, reply.get(), kept);
  out[kept] = '\0';
}

// How a completed device-code login is saved: merged into the profile (a
// login), or replacing its record whole (a re-enrolment, whose old device the
// backend has refused).
enum class save_mode { merge, replace };

int device_code_login(const char* device_name, const char* host, const char* port,
                      const char* stored_host, const backend_pin& pin, save_mode mode,
                      bool no_browser) {
  char address[endpoint_address_size];
  resolve_rpc_address(address, host, port, stored_host);
  // An approval cannot be asked for twice: the save must be possible first.
  // The lock is not kept over the wait for a person (minutes), which would
  // stall every other save; the save at the end checks again.
  {
    credentials_save save;
    if (credentials_prepare_save(save) != 0) {
      std::fprintf(stderr, "error: not starting the login: its credentials could not be saved\n");
      return 1;
    }
  }
  char identity[identity_text_size];
  bool have_identity = build_identity(identity, identity_form::bare) > 0;
  // A socket layer that does not start is reported there; the connect below
  // then fails with its own message.
  (void)tcp_startup();

  char rpc_host[rpc_host_size];
  char rpc_port[rpc_port_size];
  int split = rpc_split_address(rpc_host, rpc_port, address);
  if (split == -1) {
    std::fprintf(stderr, "error: invalid backend address (missing port)\n");
    return 1;
  }
  if (split == -2) {
    std::fprintf(stderr, "error: host too long\n");
    return 1;
  }

  rpc_client client;
  uint8_t learnt[noise_key_len];
  int connected = -1;
  if (pin.hex) {
    // The backend must prove the key this profile is pinned to.
    std::memcpy(learnt, pin.key, sizeof learnt);
    connected = rpc_connect(client, rpc_host, rpc_port, &pin.key, nullptr);
  } else {
    connected = rpc_connect(client, rpc_host, rpc_port, nullptr, &learnt);
  }
  if (connected == rpc_proxy_failed) {
    rpc_report_proxy_failure(address);
    return 1;
  }
  if (connected == -1) {
    std::fprintf(stderr,
                 "error: cannot reach %s (TCP connect failed).\n"
                 "  - Is the backend running and listening on this host:port?\n"
                 "  - Check firewall / network. Try: nc -zv %s %s\n",
                 address, rpc_host, rpc_port);
    return 1;
  }
  if (connected != 0 && pin.hex) {
    std::fprintf(stderr,
                 "error: connected to %s but Noise handshake failed.\n"
                 "  - Server identity changed since login \xE2\x80\x94 log in again.\n"
                 "  - Or the port isn't a Noise endpoint.\n",
                 address);
    return 1;
  }
  if (connected != 0) {
    std::fprintf(stderr,
                 "error: connected to %s but Noise handshake failed.\n"
                 "  - Remote isn't a Noise endpoint, or the port is wrong:\n"
                 "    --port must be the Noise-TCP RPC port (14100 dev, 4100 prod),\n"
                 "    NOT the HTTP/WS bridge port (4000 dev, 80/443 prod).\n",
                 address);
    return 1;
  }

  char id[rpc_request_id_size];
  if (rpc_request_id(id) != 0) {
    std::fprintf(stderr, "error: random source failed\n");
    return 1;
  }
  char fragment[name_fragment_size];
  if (name_fragment(fragment, device_name) != 0) {
    std::fprintf(stderr, "error: device name too long\n");
    return 1;
  }
  char identity_fragment[identity_fragment_size] = "";
  if (have_identity && identity[0]) {
    int n =
        std::snprintf(identity_fragment, sizeof identity_fragment, ",\"identity\":%s", identity);
    if (n < 0 || static_cast<size_t>(n) >= sizeof identity_fragment) {
      std::fprintf(stderr, "error: identity payload too long\n");
      return 1;
    }
  }
  char request[request_size];
  int n = std::snprintf(request, sizeof request,
                        "{\"id\":\"%s\",\"type\":\"cli.login.init\",\"payload\":{\"clientName\":"
                        "\"bridge\"%s%s}}",
                        id, fragment, identity_fragment);
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
    std::fprintf(stderr, "error: init request too long\n");
    return 1;
  }

  char response[rpc_response_size];
  reply_wipe_guard response_guard{response};
  rpc_buffer reply;
  ptrdiff_t reply_len = rpc_call(reply, client, std::string_view(request, static_cast<size_t>(n)));
  if (reply_len < 0) {
    std::fprintf(stderr, "error: init request failed\n");
    return 1;
  }
  keep_response(response, reply, reply_len);
  reply.reset();
  char message[reply_message_size];
  char shown[reply_shown_size];
  if (json_ok_is_false(response)) {
    std::fprintf(stderr, "error: init failed: %s\n", reply_failure_text(message, shown, response));
    return 1;
  }
  char code[code_size];
  char url[url_size];
  char expires_in[status_size];
  json_scan_string(code, response, "code");
  json_scan_string(url, response, "url");
  json_scan_string(expires_in, response, "expiresIn");
  if (!code[0] || !url[0]) {
    std::fprintf(stderr, "error: unexpected init response: %s\n", reply_shown(shown, response));
    return 1;
  }

  char shown_url[url_size];
  char shown_code[code_size];
  console_printf(stderr, "\n\x1b[1m\xF0\x9F\x94\x91 Open this URL to authorize:\x1b[0m\n");
  console_printf(stderr, "\x1b[36m%s\x1b[0m\n", console_safe(shown_url, url));
  // On its own line, as people compare it with the one the page shows.
  console_printf(stderr, "Code: \x1b[1m%s\x1b[0m\n\n", console_safe(shown_code, code));
  if (!browser_off(no_browser)) open_in_browser(url);
  const long lifetime = code_lifetime_seconds(expires_in);
  char lifetime_shown[32];
  lifetime_text(lifetime_shown, lifetime);
  std::fprintf(stderr, "Waiting for approval (expires in %s)...\n", lifetime_shown);
  const int64_t expires_at = monotonic_ms() + lifetime * 1000;

  // The code is the backend's text: quoted, whatever it holds.
  char quoted_code[quoted_code_size];
  if (request_quote(quoted_code, code) != 0) {
    std::fprintf(stderr, "error: poll request too long\n");
    return 1;
  }
  bool complete = false;
  bool connected_now = true;
  char lost_why[160] = "";
  while (!complete) {
    if (monotonic_ms() >= expires_at) {
      if (!connected_now)
        std::fprintf(stderr, "error: reconnect failed: %s; the code has expired.\n", lost_why);
      else
        console_printf(stderr,
                       "\x1b[31mLogin expired: the code was not approved within %s.\x1b[0m\n",
                       lifetime_shown);
      std::fprintf(stderr, "Run `quillmote-bridge login%s` for a new code.\n",
                   current_profile_flag());
      return 1;
    }
    clock_sleep_ms(poll_interval_ms);
    if (!connected_now) {
      // The backend went away while we waited: try again at the poll's own
      // pace until the code runs out, saying once why it failed.
      int again = rpc_connect(client, rpc_host, rpc_port, &learnt, nullptr);
      if (again != 0) {
        char why[sizeof lost_why];
        std::snprintf(why, sizeof why,
                      again == -1                 ? "cannot reach %s (TCP connect failed)"
                      : again == rpc_proxy_failed ? "cannot reach %s through the HTTP proxy"
                                                  : "connected to %s but Noise handshake failed",
                      address);
        if (std::strcmp(why, lost_why) != 0)
          std::fprintf(stderr, "reconnect failed: %s; retrying until the code expires...\n", why);
        std::snprintf(lost_why, sizeof lost_why, "%s", why);
        continue;
      }
      std::fprintf(stderr, "Reconnected.\n");
      connected_now = true;
      lost_why[0] = '\0';
    }
    if (rpc_request_id(id) != 0) {
      std::fprintf(stderr, "error: random source failed\n");
      return 1;
    }
    char poll_request[poll_request_size];
    int pn = std::snprintf(poll_request, sizeof poll_request,
                           "{\"id\":\"%s\",\"type\":\"cli.login.poll\",\"payload\":{\"code\":%s}}",
                           id, quoted_code);
    if (pn < 0 || static_cast<size_t>(pn) >= sizeof poll_request) {
      std::fprintf(stderr, "error: poll request too long\n");
      return 1;
    }
    reply_len = rpc_call(reply, client, std::string_view(poll_request, static_cast<size_t>(pn)));
    if (reply_len < 0) {
      rpc_close(client);
      std::fprintf(stderr, "Reconnecting...\n");
      connected_now = false;
      std::snprintf(lost_why, sizeof lost_why, "%s", "the connection to the backend was lost");
      continue;
    }
    keep_response(response, reply, reply_len);
    reply.reset();
    if (json_ok_is_false(response)) {
      console_printf(stderr, "\x1b[31merror: poll failed: %s\x1b[0m\n",
                     reply_failure_text(message, shown, response));
      return 1;
    }
    char status[status_size];
    json_scan_string(status, response, "status");
    if (std::strcmp(status, "expired") == 0) {
      console_printf(stderr, "\x1b[31mLogin expired.\x1b[0m\n");
      std::fprintf(stderr, "Run `quillmote-bridge login%s` for a new code.\n",
                   current_profile_flag());
      return 1;
    }
    complete = std::strcmp(status, "complete") == 0;
  }

  credential_set rec{};
  (void)reply_read_device(rec, response);
  reply_read_user(rec, response);
  // Without both the device cannot authenticate: nothing usable to save.
  if (!rec.deviceId[0] || !rec.deviceSecret[0]) {
    std::fprintf(stderr, "error: approved but no device credentials in response\n");
    credentials_wipe(rec);
    return 1;
  }
  json_copy_cut(rec.backendHost, rpc_host);
  if (port_worth_keeping(rpc_host, rpc_port)) json_copy_cut(rec.backendPort, rpc_port);
  if (hex_encode(rec.backendPubkey, learnt) != 2 * noise_key_len ||
      (mode == save_mode::merge ? merge_credentials(rec) : write_credentials(rec)) != 0) {
    credentials_wipe(rec);
    std::fprintf(stderr, "error: failed to save credentials\n");
    return 1;
  }
  credentials_wipe(rec);
  char path[credentials_path_size];
  console_printf(stderr,
                 "\x1b[32m\xE2\x9C\x85 Login successful! Credentials saved to %s (profile "
                 "'%s')\x1b[0m\n",
                 path_or_empty(path), current_profile());
  return 0;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int escape_device_name(char (&out)[login_escaped_name_size], const char* name) {
  size_t n = 0;
  for (const char* p = name ? name : ""; *p; ++p) {
    char escaped = 0;
    switch (*p) {
      case '\t':
        escaped = 't';
        break;
      case '\n':
        escaped = 'n';
        break;
      case '\r':
        escaped = 'r';
        break;
      case '"':
        escaped = '"';
        break;
      case '\\':
        escaped = '\\';
        break;
      default:
        break;
    }
    size_t need = escaped ? 2 : 1;
    if (n + need >= sizeof out) {
      out[0] = '\0';
      return -1;
    }
    if (escaped) {
      out[n++] = '\\';
      out[n++] = escaped;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  return 0;
}

void open_in_browser(const char* url) {
  if (!url || !(starts_with(url, "http://") || starts_with(url, "https://"))) return;
  process_open_address(url);
}

int login_device(const char* device_name, const char* token, const char* host, const char* port,
                 bool no_browser) {
  credential_set stored{};
  const credentials_found found = credentials_load_or_refuse(stored, current_profile());
  if (found == credentials_found::unusable) {
    // A login over it would lose what the file still holds.
    credentials_wipe(stored);
    return 1;
  }
  bool exists = found == credentials_found::profile;
  if (exists && stored.deviceId[0] && stored.deviceSecret[0]) {
    const char* account = stored.userEmail[0]  ? stored.userEmail
                          : stored.userName[0] ? stored.userName
                                               : "(unknown user)";
    // Both come from the credentials file.
    char shown_account[sizeof stored.userEmail];
    char shown_id[sizeof stored.deviceId];
    console_printf(stderr,
                   "\x1b[33mAlready logged in as %s (device %s). Reusing existing "
                   "credentials.\x1b[0m\nRun `quillmote-bridge logout%s` first to switch "
                   "user/device.\n",
                   console_safe(shown_account, account), console_safe(shown_id, stored.deviceId),
                   current_profile_flag());
    credentials_wipe(stored);
    return 0;
  }
  // A profile that already holds a backend key keeps it: only a first login
  // learns one, so no backend can take the profile over by answering a login.
  backend_pin pin;
  char stored_key[sizeof stored.backendPubkey];
  std::memcpy(stored_key, stored.backendPubkey, sizeof stored_key);
  if (exists && stored_key[0]) {
    if (hex_decode(pin.key, std::string_view(stored_key)) != 0) {
      std::fprintf(stderr,
                   "error: stored backend pubkey is corrupt (run `quillmote-bridge logout%s` "
                   "first).\n",
                   current_profile_flag());
      credentials_wipe(stored);
      return 1;
    }
    pin.hex = stored_key;
  }
  char stored_host[sizeof stored.backendHost];
  std::memcpy(stored_host, stored.backendHost, sizeof stored_host);
  char stored_port[sizeof stored.backendPort];
  std::memcpy(stored_port, stored.backendPort, sizeof stored_port);
  credentials_wipe(stored);
  const char* use_port = chosen_port(port, stored_port);
  if (token) return enrol_with_token(device_name, token, host, use_port, stored_host, pin);
  return device_code_login(device_name, host, use_port, stored_host, pin, save_mode::merge,
                           no_browser);
}

int reenrol_device(const char* host, std::span<const uint8_t, noise_key_len> backend_key) {
  credential_set stored{};
  (void)load_credentials(stored, current_profile());
  char stored_host[sizeof stored.backendHost];
  std::memcpy(stored_host, stored.backendHost, sizeof stored_host);
  char stored_port[sizeof stored.backendPort];
  std::memcpy(stored_port, stored.backendPort, sizeof stored_port);
  credentials_wipe(stored);
  backend_pin pin;
  std::memcpy(pin.key, backend_key.data(), sizeof pin.key);
  char key_hex[rpc_key_hex_size];
  if (hex_encode(key_hex, backend_key) != 2 * noise_key_len) return 1;
  pin.hex = key_hex;
  return device_code_login(nullptr, host, chosen_port(nullptr, stored_port), stored_host, pin,
                           save_mode::replace, false);
}
