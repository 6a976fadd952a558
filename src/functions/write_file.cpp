// write_file_b64: argument checks and decoding, and the store that writes the
// bytes through platform/files.h.
#include "functions/write_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/confine.h"
#include "platform/files.h"
#include "util/base64.h"
#include "util/json.h"

namespace {

// The result object: {"bytesWritten":N,"totalSize":M} with a 64-bit size fits
// easily in this many bytes.
constexpr size_t result_size = 96;
constexpr long append_offset = -1;
// Only regular files are written: a pipe whose reader never drains it, a
// terminal or a socket could hold the bridge's one thread for good.
constexpr const char* not_regular_error = "write_file_b64: open failed: not a regular file";
constexpr const char* write_error = "write_file_b64: write failed";

}  // namespace

int write_file_store(long long& total_size, const char*& error, const char* path,
                     std::span<const uint8_t> data, const write_file_plan& plan) {
  // Offset and length must add up without overflow; the file could never be
  // that large anyway, so this is a write that cannot succeed, refused before
  // anything is created.
  if (plan.offset > 0 && data.size() > static_cast<unsigned long long>(LLONG_MAX - plan.offset)) {
    error = write_error;
    return -1;
  }
  files_writer file;
  int opened = files_open_regular(file, path, plan.offset == append_offset, plan.no_links);
  if (opened != 0) {
    error = opened == -2 ? not_regular_error : "write_file_b64: open failed";
    return -1;
  }
  int written = files_write_all(file, data, plan.offset);
  if (written != 0) {
    error = written == -2 ? "write_file_b64: seek failed" : write_error;
    return -1;
  }
  long long expected = static_cast<long long>(data.size());
  if (plan.offset > 0) expected += plan.offset;
  if (plan.truncate && files_truncate(file, expected) != 0) {
    error = "write_file_b64: truncate failed";
    return -1;
  }
  const long long size = files_size(file);
  total_size = size >= 0 ? size : expected;
  // Some file systems (NFS among them) report a failed write only when the
  // file is closed; that is still a failed write, never a success.
  if (files_close(file) != 0) {
    error = write_error;
    return -1;
  }
  return 0;
}

void write_file_b64(const function_reply& reply, const function_ids& ids,
                    std::optional<std::string_view> args) {
  function_note note;
  write_file_b64(note, reply, ids, args);
}

namespace {

// The most of each path a refusal shows: both fit the failure result.
constexpr size_t refusal_path_shown = 400;

// How much of `path` a refusal shows: up to refusal_path_shown bytes, ending
// on a character boundary.
int shown_length(const char* path) {
  return static_cast<int>(
      json_utf8_trim(std::string_view(path, strnlen(path, refusal_path_shown))));
}

// The refusal of a path outside the confined directories, into `out`: the
// path as asked for, and where it leads when that differs.
void outside_message(std::span<char, router_error_size> out, const char* path,
                     const char* resolved) {
  if (std::strcmp(path, resolved) == 0)
    std::snprintf(out.data(), out.size(),
                  "write_file_b64: refused: %.*s is outside the directories this bridge may write "
                  "to",
                  shown_length(path), path);
  else
    std::snprintf(out.data(), out.size(),
                  "write_file_b64: refused: %.*s leads to %.*s, outside the directories this "
                  "bridge may write to",
                  shown_length(path), path, shown_length(resolved), resolved);
}

}  // namespace

void write_file_b64(function_note& note, const function_reply& reply, const function_ids& ids,
                    std::optional<std::string_view> args) {
  note.kind = function_kind::write_file;
  auto fail = [&](const char* message) {
    function_note_error(note, message);
    send_function_error(reply, ids, message);
  };
  json_kind kind{};
  std::string_view raw_path;
  if (!args || !json_find(kind, raw_path, *args, "path") || kind != json_kind::string ||
      raw_path.empty()) {
    fail("write_file_b64 requires args.path");
    return;
  }
  std::unique_ptr<char[]> path(new (std::nothrow) char[raw_path.size() + 1]);
  if (!path) {
    fail("out of memory");
    return;
  }
  size_t path_length = 0;
  // A path with an escaped zero byte would name a different, shorter path
  // once handed to the system; it is refused as malformed.
  if (!json_get_string(std::span<char>(path.get(), raw_path.size() + 1), path_length, *args,
                       "path") ||
      std::strlen(path.get()) != path_length) {
    fail("write_file_b64: malformed args.path");
    return;
  }
  std::snprintf(note.path, sizeof note.path, "%s", path.get());
  note.path[json_utf8_trim(note.path)] = '\0';

  std::string_view data_b64;
  if (!json_find(kind, data_b64, *args, "dataB64") || kind != json_kind::string) {
    fail("write_file_b64 requires args.dataB64");
    return;
  }

  write_file_plan plan;
  json_get_long(plan.offset, *args, "offset");
  if (plan.offset < append_offset) {
    fail("write_file_b64: offset must be >= -1");
    return;
  }
  int truncate_flag = plan.offset == 0 ? 1 : 0;
  (void)json_get_bool(truncate_flag, *args, "truncate");
  plan.truncate = truncate_flag != 0;
  note.offset = plan.offset;
  note.truncate = plan.truncate;
  if (plan.offset == append_offset && plan.truncate) {
    fail("write_file_b64: cannot combine offset=-1 (append) with truncate=true");
    return;
  }

  // Three bytes per four digits, and room for a final partial group.
  size_t capacity = data_b64.size() / 4 * 3 + 4;
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[capacity]);
  if (!data) {
    fail("out of memory");
    return;
  }
  size_t length = base64_decode(std::span<uint8_t>(data.get(), capacity), data_b64);
  if (length == 0 && !data_b64.empty()) {
    fail("write_file_b64: invalid base64");
    return;
  }
  note.bytes = length;

  // Confined sessions' files only: the path resolved as the system would
  // resolve it, and written by that resolved path.
  char resolved[confine_path_size];
  const char* target = path.get();
  if (confine_active()) {
    int where = confine_check_path(resolved, path.get());
    if (where != 0) {
      char message[router_error_size];
      if (where > 0)
        outside_message(message, path.get(), resolved);
      else
        std::snprintf(message, sizeof message,
                      "write_file_b64: open failed: the path cannot be resolved (%s)",
                      std::strerror(errno));
      fail(message);
      return;
    }
    target = resolved;
    plan.no_links = true;
  }

  long long total_size = 0;
  const char* error = nullptr;
  if (write_file_store(total_size, error, target, std::span<const uint8_t>(data.get(), length),
                       plan) != 0) {
    fail(error);
    return;
  }
  char result[result_size];
  int n = std::snprintf(result, sizeof result, "{\"bytesWritten\":%zu,\"totalSize\":%lld}", length,
                        total_size);
  send_function_result(reply, ids, std::string_view(result, static_cast<size_t>(n)));
}
