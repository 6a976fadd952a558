// Reading the backend's account responses: the failure text, and the "device"
// and "user" objects that carry new credentials. Responses are zero-terminated
// texts read with the loose scanners.
#pragma once

#include <cstddef>
#include <span>

#include "account/credentials.h"

// Room for a response's "message": at most 255 bytes and the terminator.
inline constexpr size_t reply_message_size = 256;

// Room for a response shown to the user: a whole response and the terminator.
inline constexpr size_t reply_shown_size = 4096;

// The text to show for a failed request: its "message" copied into `message`,
// or the whole response (credentials masked) in `shown` when that is empty,
// either in console_safe form. The result points at one of them.
const char* reply_failure_text(char (&message)[reply_message_size], char (&shown)[reply_shown_size],
                               const char* response);

// Copies `response` into `out` for an error message, with the value of every
// "secret", "token" and "apiToken" member replaced by "***", so no credential
// the backend sent reaches the terminal or a log, and in console_safe form, so
// none of its control bytes does either. Returns `out`.
const char* reply_shown(char (&out)[reply_shown_size], const char* response);

// Reads "id", "secret" and "name" of the response's "device" object into
// deviceId, deviceSecret and deviceName. Returns 0, or -1 (rec untouched) when
// there is no "device" key or no object after it.
[[nodiscard]] int reply_read_device(credential_set& rec, const char* response);

// Reads "id", "email" and "name" of the response's "user" object into userId,
// userEmail and userName; a response without one leaves rec untouched.
void reply_read_user(credential_set& rec, const char* response);

// Wipes a byte range when it goes out of scope, for buffers holding secrets.
struct reply_wipe_guard {
  std::span<char> bytes;
  ~reply_wipe_guard();
};
