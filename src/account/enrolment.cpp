#include "account/enrolment.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "account/credentials.h"
#include "account/reply.h"
#include "account/request.h"
#include "net/endpoint.h"
#include "net/rpc.h"
#include "util/console.h"
#include "util/json.h"

namespace {

constexpr size_t request_size = 1024;
// A stored id or secret quoted for the request: up to six bytes per byte.
constexpr size_t quoted_field_size = 6 * 128 + 3;
constexpr size_t token_size = 256;
constexpr size_t expires_size = 32;

}  // namespace

int mint_enrolment_token(long ttl_seconds, const char* host, const char* port) {
  credential_set rec{};
  credentials_wipe_guard wiper{rec};
  const credentials_found found = credentials_load_or_refuse(rec, current_profile());
  if (found == credentials_found::unusable) return 1;
  if (found != credentials_found::profile || !rec.deviceId[0] || !rec.deviceSecret[0]) {
    std::fprintf(stderr,
                 "error: no device credentials found. Run `quillmote-bridge login` first.\n");
    return 1;
  }
  if (!rec.backendPubkey[0]) {
    std::fprintf(stderr,
                 "error: credentials are missing backend pubkey. Run `quillmote-bridge logout && "
                 "quillmote-bridge login` to refresh.\n");
    return 1;
  }
  char address[endpoint_address_size];
  resolve_rpc_address(address, host, port ? port : (rec.backendPort[0] ? rec.backendPort : nullptr),
                      rec.backendHost);
  char id[rpc_request_id_size];
  if (rpc_request_id(id) != 0) {
    std::fprintf(stderr, "error: random source failed\n");
    return 1;
  }
  // The stored values are the backend's texts: quoted, whatever they hold.
  char quoted_id[quoted_field_size];
  char quoted_secret[quoted_field_size];
  reply_wipe_guard secret_guard{quoted_secret};
  char request[request_size];
  reply_wipe_guard request_guard{request};
  int n = -1;
  if (request_quote(quoted_id, rec.deviceId) == 0 &&
      request_quote(quoted_secret, rec.deviceSecret) == 0)
    n = std::snprintf(request, sizeof request,
                      "{\"id\":\"%s\",\"type\":\"cli.enroll.mint\",\"payload\":{\"deviceId\":%s,"
                      "\"secret\":%s,\"ttlSec\":%ld}}",
                      id, quoted_id, quoted_secret, ttl_seconds);
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
    std::fprintf(stderr, "error: request too long\n");
    return 1;
  }
  char response[rpc_response_size];
  reply_wipe_guard response_guard{response};
  if (rpc_request_once(response, address, rec.backendPubkey,
                       std::string_view(request, static_cast<size_t>(n)), nullptr) < 0) {
    std::fprintf(stderr, "error: mint request failed\n");
    return 1;
  }
  if (json_ok_is_false(response)) {
    char message[reply_message_size];
    char shown[reply_shown_size];
    std::fprintf(stderr, "error: %s\n", reply_failure_text(message, shown, response));
    return 1;
  }
  char token[token_size];
  reply_wipe_guard token_guard{token};
  char expires[expires_size];
  json_scan_string(token, response, "token");
  json_scan_string(expires, response, "expiresIn");
  if (!token[0]) {
    char shown[reply_shown_size];
    std::fprintf(stderr, "error: no token in response: %s\n", reply_shown(shown, response));
    return 1;
  }
  // Both are the backend's texts, on their way to a terminal.
  console_safe(expires, std::string_view(expires));
  console_safe(token, std::string_view(token));
  console_printf(stderr, "\x1b[1m\xF0\x9F\x94\x91 Enrollment token (expires in %s s):\x1b[0m\n",
                 expires[0] ? expires : "?");
  std::fflush(stderr);
  std::printf("%s\n", token);
  std::fflush(stdout);
  console_printf(stderr, "\n\x1b[2mRun on the new host:\x1b[0m\n");
  // The new machine reaches the same backend only when told where it is.
  char rpc_host[rpc_host_size];
  char rpc_port[rpc_port_size];
  std::string where;
  if (rpc_split_address(rpc_host, rpc_port, address) == 0) {
    char shown[rpc_host_size];
    if (std::strcmp(rpc_host, endpoint_default_api_host) != 0)
      where += std::string(" --host ") + console_safe(shown, std::string_view(rpc_host));
    const char* usual =
        endpoint_host_is_private(rpc_host) ? endpoint_local_rpc_port : endpoint_public_rpc_port;
    if (std::strcmp(rpc_port, usual) != 0)
      where += std::string(" --port ") + console_safe(shown, std::string_view(rpc_port));
  }
  std::fprintf(stderr, "  quillmote-bridge login --token %s%s\n", token, where.c_str());
  return 0;
}
