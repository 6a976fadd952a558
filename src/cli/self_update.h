// Start-up swap of a pending update placed beside the executable.
#pragma once

// Moves "<executable>.new" over the running executable when it is present and
// safe to run (a regular file owned by this user or root, not writable by
// others, and writable by its group only when that is the user's own private
// group), reporting the outcome on standard error. Never fails the start.
void self_update(const char* argv0);
