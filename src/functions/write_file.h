// The "write_file_b64" function: writes Base64-encoded bytes into a file the
// agent names, at an offset (or appended), optionally cutting the file after
// them. The path is used as given, relative to the bridge's working directory;
// parent directories are not created. While the bridge confines its sessions,
// a path that resolves (links and ".." followed) outside the confined
// directories is refused, and the file is opened by its resolved path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "functions/router.h"

// Runs the function with `args` (the "args" object, or none) and sends its
// result, {"bytesWritten":N,"totalSize":M}, or a failure through `reply`.
void write_file_b64(const function_reply& reply, const function_ids& ids,
                    std::optional<std::string_view> args);

// The same, with what was asked and how it went written into `note`.
void write_file_b64(function_note& note, const function_reply& reply, const function_ids& ids,
                    std::optional<std::string_view> args);

// How the bytes go into the file: at `offset` (0 = from the start, -1 =
// appended) and then, when `truncate`, the file cut or extended to
// offset + length.
struct write_file_plan {
  long offset = 0;
  bool truncate = false;
  // The path was resolved by the confinement's check: it is opened refusing
  // any symbolic link on the way (POSIX), so none swapped in since redirects it.
  bool no_links = false;
};

// Writes `data` into the file at the zero-terminated `path` as `plan` says.
// Returns 0 with `total_size` set to the file's size afterwards, or -1 with
// `error` set to the failure message. Bytes written before a failure stay.
[[nodiscard]] int write_file_store(long long& total_size, const char*& error, const char* path,
                                   std::span<const uint8_t> data, const write_file_plan& plan);
