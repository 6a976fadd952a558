// Logging out: removing the current profile's credentials, and the whole
// credentials file once no profile is left in it.
#pragma once

// Removes the current profile. Returns the exit status: 0 when logged out or
// when there was nothing to remove, 1 when the file could not be updated.
[[nodiscard]] int logout_profile();
