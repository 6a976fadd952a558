// The account responses and the loose scanners over arbitrary text (a
// terminated copy of the input): failure text, masked display, the "device"
// and "user" objects, json_scan_string, json_object_end and json_ok_is_false.
#include "account/reply.h"

#include <array>

#include "fuzz_support.h"
#include "util/json.h"

namespace {

constexpr std::string_view scan_keys[] = {"message",  "id",   "secret",          "token",
                                          "apiToken", "code", "verificationUrl", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> copy = fuzz::terminated(data, size);
  const char* text = copy.data();
  const size_t length = std::strlen(text);

  static char message[reply_message_size];
  static char shown[reply_shown_size];
  const char* failure = reply_failure_text(message, shown, text);
  FUZZ_CHECK(failure == message || failure == shown);
  FUZZ_CHECK(fuzz::zero_terminated(message, sizeof message));
  FUZZ_CHECK(fuzz::zero_terminated(shown, sizeof shown));

  FUZZ_CHECK(reply_shown(shown, text) == shown);
  FUZZ_CHECK(fuzz::zero_terminated(shown, sizeof shown));

  credential_set rec{};
  const int rc = reply_read_device(rec, text);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == -1) FUZZ_CHECK(rec.deviceId[0] == '\0' && rec.deviceSecret[0] == '\0');
  reply_read_user(rec, text);
  fuzz::check_terminated(rec);
  credentials_wipe(rec);

  for (std::string_view key : scan_keys) {
    for (size_t capacity : {size_t{1}, size_t{16}, size_t{300}}) {
      std::vector<char> destination(capacity, 'Z');
      json_scan_string(destination, text, key);
      FUZZ_CHECK(fuzz::zero_terminated(destination.data(), capacity));
    }
  }
  // An empty destination is left alone.
  json_scan_string(std::span<char>(), text, "id");

  const char* close = json_object_end(text);
  if (close) FUZZ_CHECK(close >= text && close < text + length && *close == '}');
  (void)json_ok_is_false(text);
  return 0;
}
