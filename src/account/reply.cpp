#include "account/reply.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/wipe.h"
#include "util/console.h"
#include "util/json.h"

namespace {

// The first "{" after the first occurrence of the quoted key, or nullptr.
const char* object_after(const char* response, const char* quoted_key) {
  const char* key = std::strstr(response, quoted_key);
  if (!key) return nullptr;
  return std::strchr(key + std::strlen(quoted_key), '{');
}

}  // namespace

const char* reply_failure_text(char (&message)[reply_message_size], char (&shown)[reply_shown_size],
                               const char* response) {
  json_scan_string(message, response, "message");
  if (!message[0]) return reply_shown(shown, response);
  return console_safe(message, std::string_view(message));
}

const char* reply_shown(char (&out)[reply_shown_size], const char* response) {
  static constexpr std::string_view masked_keys[] = {"secret", "token", "apiToken"};
  static constexpr std::string_view mask = "***";
  size_t n = 0;
  auto put = [&](std::string_view part) {
    size_t take = std::min(part.size(), sizeof out - 1 - n);
    std::memcpy(out + n, part.data(), take);
    n += take;
  };
  const char* p = response;
  const char* end = response + std::strlen(response);
  while (p < end) {
    if (*p != '"') {
      put(std::string_view(p, 1));
      ++p;
      continue;
    }
    const char* after = json_skip_string(p, end);
    if (!after) {
      put(std::string_view(p, static_cast<size_t>(end - p)));
      break;
    }
    std::string_view text(p + 1, static_cast<size_t>(after - p - 2));
    put(std::string_view(p, static_cast<size_t>(after - p)));
    p = after;
    bool secret = false;
    for (std::string_view k : masked_keys) secret = secret || text == k;
    if (!secret) continue;
    // A member name: copy up to its string value, then hide that value.
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' || *q == ':')) ++q;
    if (q >= end || *q != '"') continue;
    const char* value_end = json_skip_string(q, end);
    put(std::string_view(p, static_cast<size_t>(q - p)));
    put("\"");
    put(mask);
    // A value cut off by the end of the text is hidden to the end.
    if (!value_end) break;
    put("\"");
    p = value_end;
  }
  out[n] = '\0';
  // The whole response is the backend's text, on its way to the terminal.
  return console_safe(out, std::string_view(out, n));
}

int reply_read_device(credential_set& rec, const char* response) {
  const char* object = object_after(response, "\"device\"");
  if (!object) return -1;
  json_scan_string(rec.deviceId, object, "id");
  json_scan_string(rec.deviceSecret, object, "secret");
  json_scan_string(rec.deviceName, object, "name");
  return 0;
}

void reply_read_user(credential_set& rec, const char* response) {
  const char* object = object_after(response, "\"user\"");
  if (!object) return;
  json_scan_string(rec.userId, object, "id");
  json_scan_string(rec.userEmail, object, "email");
  json_scan_string(rec.userName, object, "name");
}

reply_wipe_guard::~reply_wipe_guard() {
  secure_wipe(bytes.data(), bytes.size());
}
