// Minting an enrolment token: a short-lived token, asked of the backend with
// this device's credentials and its pinned key, that enrols another machine
// with `login --token`.
#pragma once

// Asks for a token living `ttl_seconds` (sent unchanged) from the backend at
// host/port (either may be null). Prints the token alone on stdout and the
// instructions on stderr. Returns the exit status: 0, or 1 on failure.
[[nodiscard]] int mint_enrolment_token(long ttl_seconds, const char* host, const char* port);
