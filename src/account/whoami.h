// Showing who and which device the current profile belongs to.
#pragma once

// Prints the user, device and credentials path on stdout. Returns the exit
// status: 0, or 1 (message on stderr) when the profile is not logged in.
[[nodiscard]] int show_whoami();
