#include "account/reply.h"

#include <cstring>

#include "crypto/wipe.h"
#include "util/json.h"

namespace {

// The first "{" after the first occurrence of the quoted key, or nullptr.
const char* object_after(const char* response, const char* quoted_key) {
  const char* key = std::strstr(response, quoted_key);
  if (!key) return nullptr;
  return std::strchr(key + std::strlen(quoted_key), '{');
}

}  // namespace

const char* reply_failure_text(char (&message)[reply_message_size], const char* response) {
  json_scan_string(message, response, "message");
  return message[0] ? message : response;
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
