// Giving this device credentials: the device-code login approved in a browser,
// or the redemption of an enrolment token minted on another device. Either way
// the backend's static key is learnt and stored with the credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The exit status of a run that stopped because only a person can go on (log
// in at a terminal, or accept a changed backend): starting it again unchanged
// cannot help, so the service unit does not restart on it.
inline constexpr int login_needs_person_status = 78;

// Room for an escaped device name: at most 255 bytes and the terminator.
inline constexpr size_t login_escaped_name_size = 256;

// Logs the current profile in (any argument may be null). A profile that
// already holds a backend key pins it; only a first login learns the key.
// With `no_browser` (or BRIDGE_NO_BROWSER=1) the approval address and code
// are only printed. Everything the save needs is checked before a token is
// redeemed or an approval asked for; an unusable credentials file stops it
// before anything is sent. Returns the exit status: 0 on success or when the
// profile already holds credentials, else 1.
[[nodiscard]] int login_device(const char* device_name, const char* token, const char* host,
                               const char* port, bool no_browser = false);

// Enrols the current profile afresh after the backend refused its credentials:
// a device-code login against `host` (null: the stored or default host) whose
// backend must present `backend_key`, the key the profile is pinned to. The
// new record replaces the stored one only once it is complete and saved; a
// failed or abandoned attempt leaves the file as it was. Returns the exit
// status, 0 or 1.
[[nodiscard]] int reenrol_device(const char* host, std::span<const uint8_t, 32> backend_key);

// Escapes tab, line feed, carriage return, double quote and backslash of
// `name` for a JSON string into `out`. Returns 0, or -1 when the result would
// exceed 255 bytes (out then holds the empty string).
[[nodiscard]] int escape_device_name(char (&out)[login_escaped_name_size], const char* name);

// Starts "xdg-open" with `url` as its only argument and returns at once; only
// http:// and https:// addresses are opened, anything else is ignored.
void open_in_browser(const char* url);
