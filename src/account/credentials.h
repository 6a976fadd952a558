// The credentials store: one JSON file per user holding the default profile at
// its top level and up to 16 named profiles under "sets"; the process-wide
// current profile that every load and save works on.
#pragma once

#include <cstddef>

// Room for a profile name: at most 127 bytes and the terminator.
inline constexpr size_t credentials_profile_name_size = 128;

// True for an absent (nullptr) or empty name, or a name of 1 to 127 bytes all
// from A-Z a-z 0-9 . _ -.
bool profile_name_ok(const char* name);

// Makes `name` the current profile ("default" for an absent or empty name).
// Returns 0, or -1 after printing an error line to stderr when the name fails
// profile_name_ok; the current profile is then unchanged.
[[nodiscard]] int select_profile(const char* name);

// The current profile's name, "default" unless select_profile chose another.
// Points at process-wide storage that the next select_profile overwrites.
const char* current_profile();
