// Where a write to a path lands, on POSIX: what the record file resolves once
// at its start and the confinement check resolves for every write (not for
// callers outside the layer).
#pragma once

#include <cstddef>
#include <span>

// Room for a resolved path.
inline constexpr size_t resolve_for_write_size = 4096;

// `path` resolved into `out` as a write to it would land: realpath for what
// exists; for a name that does not, its resolved directory and the name,
// following a dangling symbolic link to where its target will be made.
// Returns 0, or -1 with errno set (EISDIR: the name is a directory's, "x/",
// "." or ".."; ENAMETOOLONG; ELOOP: too many links).
[[nodiscard]] int resolve_for_write(std::span<char, resolve_for_write_size> out, const char* path);
