// Showing who and which device the current profile belongs to.
#pragma once

// Prints the user, device and credentials path on stdout. Returns the exit
// status: 0, or 1 (message on stderr) when the profile is not logged in.
[[nodiscard]] int show_whoami();

// Prints each profile that holds a device (the default one first) with its
// user, device and backend host on stdout, then the credentials path. Returns
// the exit status: 0, or 1 (message on stderr) when there is none or the
// credentials file cannot be used.
[[nodiscard]] int show_profiles();
