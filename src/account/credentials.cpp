#include "account/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "account/atomic_file.h"
#include "crypto/wipe.h"
#include "platform/files.h"
#include "util/json.h"

namespace {

// The selected profile; the only process-wide state of the store.
char g_current_profile[credentials_profile_name_size] = "default";
char g_profile_flag[credentials_profile_name_size + 16] = "";

// The record buffers and file texts here hold the device secret and tokens.
void wipe_bytes(void* data, size_t len) {
  secure_wipe(data, len);
}

bool profile_byte_ok(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool is_default_name(const char* name) {
  return name == nullptr || name[0] == '\0' || std::strcmp(name, "default") == 0;
}

// One field of the record: its key in the file and its buffer.
struct field_ref {
  const char* key;
  char* data;
  size_t size;
};

// The fields in the order the file is written in.
constexpr size_t field_count = 12;
template <typename Set>
void fields_of(field_ref (&out)[field_count], Set& s) {
  size_t i = 0;
  auto add = [&](const char* key, auto& buf) {
    out[i++] = {key, const_cast<char*>(buf), sizeof buf};
  };
  add("apiToken", s.apiToken);
  add("deviceId", s.deviceId);
  add("deviceSecret", s.deviceSecret);
  add("deviceName", s.deviceName);
  add("userId", s.userId);
  add("userEmail", s.userEmail);
  add("userName", s.userName);
  add("backendHost", s.backendHost);
  add("backendPubkey", s.backendPubkey);
  add("browserHost", s.browserHost);
  add("browserPubkey", s.browserPubkey);
  add("backendPort", s.backendPort);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// A stdio stream buffer that is wiped when it goes away. Each stream using one
// is closed before the buffer leaves scope.
struct io_buffer {
  char bytes[BUFSIZ];
  ~io_buffer() { wipe_bytes(bytes, sizeof bytes); }
};

// A heap scratch buffer that is wiped before it is freed.
struct scratch {
  explicit scratch(size_t n) : size(n), data(new (std::nothrow) char[n]) {}
  ~scratch() {
    if (data) wipe_bytes(data, size);
    delete[] data;
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  size_t size;
  char* data;
};

// Fills `out` from the members of the object `obj` (cut to each field's
// capacity); "apiKey" stands in for an empty "apiToken".
void fill_record(credential_set& out, std::string_view obj) {
  scratch buf(obj.size() + 1);
  if (buf.data == nullptr) return;
  field_ref fields[field_count];
  fields_of(fields, out);
  auto take = [&](const field_ref& f, std::string_view key) {
    size_t decoded = 0;
    if (!json_get_string(std::span<char>(buf.data, buf.size), decoded, obj, key)) return;
    // An embedded \u0000 ends the text: fields are zero-terminated. Cut to
    // the field, on a character boundary.
    json_copy_cut(std::span<char>(f.data, f.size),
                  std::string_view(buf.data, strnlen(buf.data, decoded)));
  };
  for (const field_ref& f : fields) {
    take(f, f.key);
    if (f.data == out.apiToken && out.apiToken[0] == '\0') take(f, "apiKey");
  }
}

// One member of the "sets" object: its raw key and its value's whole token.
struct sets_member {
  std::string_view name;
  std::string_view value;
  bool is_object;
};

// Walks the members of the "sets" object `sets` (its whole token, braces
// included), calling `visit(member)` for each well-formed one until it returns
// false. Returns true when the walk reached the closing brace, false when a
// malformed member ended it.
template <typename Visit>
bool walk_sets(std::string_view sets, Visit visit) {
  const char* p = sets.data() + 1;
  const char* end = sets.data() + sets.size() - 1;  // the closing brace
  p = skip_space(p, end);
  if (p == end) return true;
  for (;;) {
    if (*p != '"') return false;
    const char* key_end = json_skip_string(p, end);
    if (key_end == nullptr) return false;
    sets_member m{{p + 1, static_cast<size_t>(key_end - p - 2)}, {}, false};
    p = skip_space(key_end, end);
    if (p == end || *p != ':') return false;
    p = skip_space(p + 1, end);
    if (p == end) return false;
    const char* value_end = json_skip_value(p, end);
    if (value_end == nullptr) return false;
    m.value = {p, static_cast<size_t>(value_end - p)};
    m.is_object = *p == '{';
    if (!visit(m)) return true;
    p = skip_space(value_end, end);
    if (p == end) return true;
    if (*p != ',') return false;
    p = skip_space(p + 1, end);
    if (p == end) return false;
  }
}

// The "sets" object of the file, or an empty view when the top level has no
// "sets" member holding an object.
std::string_view find_sets(std::string_view text) {
  json_kind kind{};
  std::string_view value;
  if (!json_find(kind, value, text, "sets") || kind != json_kind::object) return {};
  return value;
}

// Loads profile `name` from the file text into `out` (cleared first).
int load_from_text(credential_set& out, std::string_view text, const char* name) {
  std::memset(&out, 0, sizeof out);
  const std::string_view sets = find_sets(text);
  if (is_default_name(name)) {
    // The default profile is what stands before the "sets" object.
    if (!sets.empty()) text = text.substr(0, static_cast<size_t>(sets.data() - text.data()));
    fill_record(out, text);
  } else {
    if (sets.empty()) return -1;
    const std::string_view wanted(name);
    std::string_view found;
    walk_sets(sets, [&](const sets_member& m) {
      // A value that is not an object ends the search.
      if (!m.is_object) return false;
      if (m.name == wanted) {
        found = m.value;
        return false;
      }
      return true;
    });
    if (found.empty()) return -1;
    fill_record(out, found);
  }
  return out.deviceId[0] != '\0' ? 0 : -1;
}

// Writes `value` between double quotes with the store's escapes: tab, line
// feed, carriage return, quote and backslash; every other byte as it is.
void put_escaped(FILE* f, const char* value) {
  std::fputc('"', f);
  for (const char* p = value; *p != '\0'; ++p) {
    switch (*p) {
      case '\t':
        std::fputs("\\t", f);
        break;
      case '\n':
        std::fputs("\\n", f);
        break;
      case '\r':
        std::fputs("\\r", f);
        break;
      case '"':
        std::fputs("\\\"", f);
        break;
      case '\\':
        std::fputs("\\\\", f);
        break;
      default:
        std::fputc(*p, f);
    }
  }
  std::fputc('"', f);
}

// Writes the record's non-empty fields at `indent`, separated by ",\n".
// Returns how many were written.
int put_fields(FILE* f, const credential_set& rec, const char* indent) {
  field_ref fields[field_count];
  fields_of(fields, rec);
  int written = 0;
  for (const field_ref& fr : fields) {
    if (fr.data[0] == '\0') continue;
    if (written > 0) std::fputs(",\n", f);
    std::fprintf(f, "%s\"%s\": ", indent, fr.key);
    put_escaped(f, fr.data);
    ++written;
  }
  return written;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Creates the missing directories of `path` (owner-only on POSIX). Errors are
// left for the file creation that follows to report.
void make_parent_dirs(const char* path) {
  char part[credentials_path_size];
  const size_t len = std::strlen(path);
  if (len >= sizeof part) return;
  for (size_t i = 1; i < len; ++i) {
    if (!is_separator(path[i])) continue;
    std::memcpy(part, path, i);
    part[i] = '\0';
    files_make_dir(part);
  }
}

// Prints the refusal to rewrite a file the store cannot carry whole.
// How a failed save is said: "error: " for a command, "warn: " for a save the
// bridge's loop makes and goes on without (merge_credentials_try).
const char* failure_prefix = "error: ";

int refuse(const char* path, const char* why) {
  std::fprintf(stderr, "%snot rewriting %s: %s; edit or move it by hand\n", failure_prefix, path,
               why);
  return -1;
}

// Checks that every profile under "sets" can be carried into a rewrite.
// Returns nullptr, or the reason why not.
const char* sets_problem(std::string_view sets) {
  const char* problem = nullptr;
  int count = 0;
  std::string_view seen[credentials_max_profiles];
  const bool complete = walk_sets(sets, [&](const sets_member& m) {
    if (!m.is_object)
      problem = "a member of \"sets\" is not an object";
    else if (m.name.size() >= credentials_profile_name_size)
      problem = "a profile name is 128 bytes or longer";
    else if (count == credentials_max_profiles)
      problem = "it holds more than 16 named profiles";
    else {
      for (int i = 0; i < count; ++i)
        if (seen[i] == m.name) problem = "a profile name appears twice";
      seen[count++] = m.name;
    }
    return problem == nullptr;
  });
  if (problem == nullptr && !complete) problem = "its \"sets\" object is malformed";
  return problem;
}

// A named profile to write: its name and record.
struct named_entry {
  char name[credentials_profile_name_size];
  credential_set rec;
};

// Wipes the entries on every way out of the save.
struct entry_table {
  named_entry e[credentials_max_profiles];
  int count = 0;
  ~entry_table() { wipe_bytes(e, sizeof e); }
};

struct record_guard {
  credential_set rec;
  ~record_guard() { wipe_bytes(&rec, sizeof rec); }
};

}  // namespace

bool profile_name_ok(const char* name) {
  if (name == nullptr || name[0] == '\0') return true;
  for (size_t len = 0; name[len] != '\0'; ++len) {
    if (len + 1 >= credentials_profile_name_size) return false;
    if (!profile_byte_ok(static_cast<unsigned char>(name[len]))) return false;
  }
  return true;
}

int select_profile(const char* name) {
  if (!profile_name_ok(name)) {
    std::fprintf(stderr, "%sinvalid profile name '%s' (allowed: A-Z a-z 0-9 . _ -)\n",
                 failure_prefix, name);
    return -1;
  }
  const char* chosen = (name == nullptr || name[0] == '\0') ? "default" : name;
  std::snprintf(g_current_profile, sizeof g_current_profile, "%s", chosen);
  if (is_default_name(chosen))
    g_profile_flag[0] = '\0';
  else
    std::snprintf(g_profile_flag, sizeof g_profile_flag, " --profile %s", chosen);
  return 0;
}

const char* current_profile() {
  return g_current_profile;
}

const char* current_profile_flag() {
  return g_profile_flag;
}

void credentials_wipe(credential_set& rec) {
  wipe_bytes(&rec, sizeof rec);
}

void credentials_text_free::operator()(char* p) const {
  wipe_bytes(p, size);
  delete[] p;
}

int credentials_path(char (&out)[credentials_path_size]) {
  char dir[credentials_path_size];
  if (files_config_dir(dir) != 0) {
    out[0] = '\0';
    return -1;
  }
  const int n = std::snprintf(out, sizeof out, "%s%cquillmote%ccredentials.json", dir,
                              files_separator, files_separator);
  // A path cut short would name some other file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int credentials_read_text(credentials_text& out, const char* path) {
  out = credentials_text{};
  if (files_is_link(path) == 1) return -3;
  FILE* f = std::fopen(path, "rb");
  // A path through a regular file cannot hold the file either: it is missing.
  if (f == nullptr) return (errno == ENOENT || errno == ENOTDIR) ? 1 : -1;
  io_buffer iobuf;
  std::setvbuf(f, iobuf.bytes, _IOFBF, sizeof iobuf.bytes);
  // One byte more than the bound tells an oversized file from a full one.
  const size_t room = credentials_file_max + 1;
  credentials_text text;
  text.data = std::unique_ptr<char[], credentials_text_free>(new (std::nothrow) char[room + 1],
                                                             credentials_text_free{room + 1});
  if (!text.data) {
    std::fclose(f);
    return -1;
  }
  size_t len = 0;
  while (len < room) {
    const size_t got = std::fread(text.data.get() + len, 1, room - len, f);
    if (got == 0) break;
    len += got;
  }
  // Only what was read can hold secrets: wipe that much, not the whole bound.
  text.data.get_deleter().size = len + 1;
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return -1;
  if (len > credentials_file_max) return -2;
  text.data[len] = '\0';
  text.length = len;
  out = std::move(text);
  return 0;
}

int load_credentials(credential_set& out, const char* name) {
  std::memset(&out, 0, sizeof out);
  char path[credentials_path_size];
  if (credentials_path(path) != 0) return -1;
  credentials_text text;
  if (credentials_read_text(text, path) != 0) return -1;
  return load_from_text(out, text.view(), name);
}

int list_profiles(char (&names)[credentials_max_profiles][credentials_profile_name_size],
                  std::string_view text) {
  const std::string_view sets = find_sets(text);
  if (sets.empty()) return 0;
  int count = 0;
  bool overflow = false;
  walk_sets(sets, [&](const sets_member& m) {
    // A value that is not an object is malformed for a profile: the list ends.
    if (!m.is_object) return false;
    if (m.name.size() >= credentials_profile_name_size) return true;
    if (count == credentials_max_profiles) {
      overflow = true;
      return false;
    }
    std::memcpy(names[count], m.name.data(), m.name.size());
    names[count][m.name.size()] = '\0';
    ++count;
    return true;
  });
  return overflow ? -1 : count;
}

namespace {

// Replaces the current profile with `rec` in the file at `path`; the caller
// holds the store's lock. Returns 0, or -1 with the file unchanged.
int write_locked(const credential_set& rec, const char* path, bool dry_run = false) {
  const char* current = current_profile();
  credentials_text text;
  const int read = credentials_read_text(text, path);
  if (read == -2) return refuse(path, "it is larger than 1 MiB");
  if (read == -3) return refuse(path, "it is a symbolic link");
  if (read < 0) return refuse(path, "it cannot be read");
  const std::string_view body = text.view();
  // Whatever is in the file must survive the rewrite or stop it.
  const char* p = skip_space(body.data(), body.data() + body.size());
  if (p != body.data() + body.size() &&
      (*p != '{' || json_skip_value(p, body.data() + body.size()) == nullptr))
    return refuse(path, "it is not a well-formed JSON object");
  const std::string_view sets = find_sets(body);
  if (!sets.empty()) {
    if (const char* why = sets_problem(sets)) return refuse(path, why);
  }

  const bool current_is_default = is_default_name(current);
  record_guard stored_default;
  const bool default_exists = load_from_text(stored_default.rec, body, "default") == 0;
  const credential_set* default_rec = nullptr;
  if (current_is_default) {
    if (rec.deviceId[0] != '\0') default_rec = &rec;
  } else if (default_exists) {
    default_rec = &stored_default.rec;
  }

  // The named profiles in file order, the current one taking the new record.
  entry_table named;
  bool placed = false;
  if (!sets.empty()) {
    walk_sets(sets, [&](const sets_member& m) {
      named_entry& e = named.e[named.count];
      std::memcpy(e.name, m.name.data(), m.name.size());
      e.name[m.name.size()] = '\0';
      if (!current_is_default && std::strcmp(e.name, current) == 0) {
        e.rec = rec;
        placed = true;
      } else {
        std::memset(&e.rec, 0, sizeof e.rec);
        fill_record(e.rec, m.value);
      }
      if (e.rec.deviceId[0] != '\0') ++named.count;
      return named.count < credentials_max_profiles;
    });
  }
  if (!current_is_default && !placed && rec.deviceId[0] != '\0') {
    if (named.count == credentials_max_profiles) {
      std::fprintf(stderr, "%stoo many profiles (max %d)\n", failure_prefix,
                   credentials_max_profiles);
      return -1;
    }
    named_entry& e = named.e[named.count++];
    std::snprintf(e.name, sizeof e.name, "%s", current);
    e.rec = rec;
  }

  atomic_file out;
  if (atomic_file_begin(out, path) != 0) {
    std::fprintf(stderr, "%scannot create a temporary file beside %s: %s\n", failure_prefix, path,
                 std::strerror(errno));
    return -1;
  }
  if (dry_run) {
    atomic_file_abort(out);
    return 0;
  }
  FILE* f = out.stream;
  // Our own stream buffer, so the secrets passing through it can be wiped; it
  // outlives the stream, which the commit closes.
  io_buffer iobuf;
  std::setvbuf(f, iobuf.bytes, _IOFBF, sizeof iobuf.bytes);
  std::fputs("{\n", f);
  const int default_fields = default_rec != nullptr ? put_fields(f, *default_rec, "  ") : 0;
  if (named.count > 0) {
    if (default_fields > 0) std::fputs(",\n", f);
    std::fputs("  \"sets\": {\n", f);
    for (int i = 0; i < named.count; ++i) {
      if (i > 0) std::fputs(",\n", f);
      std::fprintf(f, "    \"%s\": {\n", named.e[i].name);
      put_fields(f, named.e[i].rec, "      ");
      std::fputs("\n    }", f);
    }
    std::fputs("\n  }", f);
  }
  std::fputs("\n}\n", f);
  return atomic_file_commit(out);
}

// Holds the store's lock for one save: the lock file "<path>.lock" beside the
// credentials file, so that each read-modify-write sees the last one whole.
// Takes the store's lock, waiting up to `wait_ms`. Returns 0 with it held; 1
// when it is held elsewhere and `wait_ms` is 0 (nothing said); -1 after an
// error line.
int lock_store(atomic_file_lock& lock, char (&path)[credentials_path_size],
               int wait_ms = atomic_file_lock_wait_ms) {
  if (credentials_path(path) != 0) {
    std::fprintf(stderr,
                 "%sno home folder to keep the credentials in (set HOME, or "
                 "XDG_CONFIG_HOME)\n",
                 failure_prefix);
    return -1;
  }
  make_parent_dirs(path);
  char lock_path[credentials_path_size + 8];
  std::snprintf(lock_path, sizeof lock_path, "%s.lock", path);
  const int r = atomic_file_lock_take(lock, lock_path, wait_ms);
  if (r == -1 && wait_ms == 0) return 1;
  if (r == -1)
    std::fprintf(stderr, "%s%s is locked by another process; gave up after %d s\n", failure_prefix,
                 path, wait_ms / 1000);
  else if (r != 0)
    std::fprintf(stderr, "%scannot lock %s: %s\n", failure_prefix, lock_path, std::strerror(errno));
  return r == 0 ? 0 : -1;
}

// Saves the non-empty fields of `rec` over the current profile under `lock`.
int merge_locked(const credential_set& rec, const char* path) {
  record_guard merged;
  if (load_credentials(merged.rec, current_profile()) != 0)
    std::memset(&merged.rec, 0, sizeof merged.rec);
  field_ref to[field_count];
  field_ref from[field_count];
  fields_of(to, merged.rec);
  fields_of(from, rec);
  for (size_t i = 0; i < field_count; ++i) {
    if (from[i].data[0] == '\0') continue;
    std::snprintf(to[i].data, to[i].size, "%.*s",
                  static_cast<int>(strnlen(from[i].data, from[i].size)), from[i].data);
  }
  return write_locked(merged.rec, path);
}

}  // namespace

int credentials_prepare_save(credentials_save& save) {
  save.held = false;
  if (!profile_name_ok(current_profile())) return -1;
  if (lock_store(save.lock, save.path) != 0) return -1;
  // A record that only names a device tells whether the profile still fits.
  record_guard probe;
  std::snprintf(probe.rec.deviceId, sizeof probe.rec.deviceId, "%s", "-");
  if (write_locked(probe.rec, save.path, true) != 0) {
    atomic_file_lock_release(save.lock);
    return -1;
  }
  save.held = true;
  return 0;
}

int write_credentials(const credential_set& rec, credentials_save* held) {
  if (!profile_name_ok(current_profile())) return -1;
  if (held != nullptr && held->held) return write_locked(rec, held->path);
  char path[credentials_path_size];
  atomic_file_lock lock;
  if (lock_store(lock, path) != 0) return -1;
  return write_locked(rec, path);
}

int remove_credentials() {
  if (!profile_name_ok(current_profile())) return -1;
  char path[credentials_path_size];
  atomic_file_lock lock;
  if (lock_store(lock, path) != 0) return -1;
  const credential_set empty{};
  if (write_locked(empty, path) != 0) return -1;
  // Delete the file only when it provably holds no profile any more: a file
  // with named profiles the list cannot take is kept. Still under the lock, so
  // no save of another profile can land in between.
  credentials_text text;
  if (credentials_read_text(text, path) != 0) return 0;
  record_guard fallback;
  char names[credentials_max_profiles][credentials_profile_name_size];
  if (load_from_text(fallback.rec, text.view(), "default") != 0 &&
      list_profiles(names, text.view()) == 0)
    (void)std::remove(path);
  return 0;
}

int merge_credentials(const credential_set& rec, credentials_save* held) {
  if (!profile_name_ok(current_profile())) return -1;
  char own_path[credentials_path_size];
  atomic_file_lock lock;
  const char* path = own_path;
  if (held != nullptr && held->held) {
    path = held->path;
  } else if (lock_store(lock, own_path) != 0) {
    return -1;
  }
  return merge_locked(rec, path);
}

int merge_credentials_try(const credential_set& rec) {
  struct prefix_scope {
    prefix_scope() { failure_prefix = "warn: "; }
    ~prefix_scope() { failure_prefix = "error: "; }
  } warn_only;
  if (!profile_name_ok(current_profile())) return -1;
  char path[credentials_path_size];
  atomic_file_lock lock;
  const int r = lock_store(lock, path, 0);
  if (r != 0) return r;
  return merge_locked(rec, path);
}

namespace {

// "line L, column C" of the byte at `at` in `text`.
void place_of(std::span<char> out, std::string_view text, const char* at) {
  int line = 1;
  int column = 1;
  for (const char* p = text.data(); p < at && p < text.data() + text.size(); ++p) {
    if (*p == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::snprintf(out.data(), out.size(), "line %d, column %d", line, column);
}

// Where the top-level object of `text` first stops being well-formed JSON,
// or null when it is whole (an empty or all-space text counts as whole).
const char* first_fault(std::string_view text) {
  const char* end = text.data() + text.size();
  const char* p = skip_space(text.data(), end);
  if (p == end) return nullptr;
  if (*p != '{') return p;
  p = skip_space(p + 1, end);
  if (p < end && *p == '}') {
    p = skip_space(p + 1, end);
    return p == end ? nullptr : p;
  }
  for (;;) {
    if (p == end || *p != '"') return p;
    const char* key_end = json_skip_string(p, end);
    if (key_end == nullptr) return p;
    p = skip_space(key_end, end);
    if (p == end || *p != ':') return p;
    p = skip_space(p + 1, end);
    const char* value_end = p == end ? nullptr : json_skip_value(p, end);
    if (value_end == nullptr) return p;
    p = skip_space(value_end, end);
    if (p == end) return p;
    if (*p == '}') {
      p = skip_space(p + 1, end);
      return p == end ? nullptr : p;
    }
    if (*p != ',') return p;
    p = skip_space(p + 1, end);
  }
}

}  // namespace

credentials_found credentials_load_checked(credential_set& out, const char* name,
                                           char (&why)[credentials_why_size]) {
  std::memset(&out, 0, sizeof out);
  why[0] = '\0';
  char path[credentials_path_size];
  if (credentials_path(path) != 0) {
    std::snprintf(why, sizeof why, "%s",
                  "no home folder to keep it in (set HOME, or XDG_CONFIG_HOME)");
    return credentials_found::unusable;
  }
  credentials_text text;
  const int read = credentials_read_text(text, path);
  if (read == 1) return credentials_found::no_file;
  if (read == -3) {
    std::snprintf(why, sizeof why, "%s",
                  "it is a symbolic link, and the credentials file must be a regular file");
    return credentials_found::unusable;
  }
  if (read == -2) {
    std::snprintf(why, sizeof why, "%s", "it is larger than 1 MiB");
    return credentials_found::unusable;
  }
  if (read != 0) {
    std::snprintf(why, sizeof why, "%s", std::strerror(errno));
    return credentials_found::unusable;
  }
  const std::string_view body = text.view();
  if (const char* at = first_fault(body)) {
    char place[64];
    place_of(place, body, at);
    std::snprintf(why, sizeof why, "not valid JSON at %s", place);
    return credentials_found::unusable;
  }
  const std::string_view sets = find_sets(body);
  if (!sets.empty()) {
    if (const char* problem = sets_problem(sets)) {
      std::snprintf(why, sizeof why, "%s", problem);
      return credentials_found::unusable;
    }
  }
  return load_from_text(out, body, name) == 0 ? credentials_found::profile
                                              : credentials_found::no_profile;
}

credentials_found credentials_load_or_refuse(credential_set& out, const char* name) {
  char why[credentials_why_size];
  const credentials_found found = credentials_load_checked(out, name, why);
  if (found == credentials_found::unusable) credentials_report_unusable(why);
  return found;
}

void credentials_report_unusable(const char* why) {
  char path[credentials_path_size];
  if (credentials_path(path) != 0) std::snprintf(path, sizeof path, "%s", "(no path)");
  std::fprintf(stderr,
               "error: cannot use the credentials file %s: %s.\n"
               "  Nothing was changed; fix or move that file by hand, then run the command "
               "again.\n",
               path, why);
}

void credentials_profile_list(std::span<char> out) {
  if (out.empty()) return;
  out[0] = '\0';
  std::string list;
  char path[credentials_path_size];
  credentials_text text;
  if (credentials_path(path) == 0 && credentials_read_text(text, path) == 0) {
    record_guard rec;
    if (load_from_text(rec.rec, text.view(), "default") == 0) list = "default";
    char names[credentials_max_profiles][credentials_profile_name_size];
    const int count = list_profiles(names, text.view());
    for (int i = 0; i < count; ++i) {
      // Only names a command line could select are shown.
      if (!profile_name_ok(names[i]) || load_from_text(rec.rec, text.view(), names[i]) != 0)
        continue;
      if (!list.empty()) list += ", ";
      list += names[i];
    }
  }
  if (list.empty()) list = "none";
  json_copy_cut(out, list);
}
