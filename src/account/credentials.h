// The credentials store: one JSON file per user holding the default profile at
// its top level and up to 16 named profiles under "sets"; the process-wide
// current profile that every load and save works on.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "account/atomic_file.h"

// Room for a profile name: at most 127 bytes and the terminator.
inline constexpr size_t credentials_profile_name_size = 128;
// Named profiles one file can hold under "sets".
inline constexpr int credentials_max_profiles = 16;
// Room for the credentials file's path: at most 1023 bytes and the terminator.
inline constexpr size_t credentials_path_size = 1024;
// The largest credentials file the store reads. A real file is a few KiB;
// anything bigger is not ours and is neither parsed nor overwritten.
inline constexpr size_t credentials_file_max = 1024 * 1024;

// One profile's record. Every field is zero-terminated text, empty when absent,
// named after its key in the file; the profile exists when deviceId is set.
struct credential_set {
  char apiToken[128];
  char deviceId[128];
  char deviceSecret[128];
  char deviceName[128];
  char userId[64];
  char userEmail[256];
  char userName[128];
  char backendHost[256];
  char backendPubkey[65];
  char browserHost[256];
  char browserPubkey[65];
  // The RPC port given at login, when it was not the default one; files
  // written before it was kept have none.
  char backendPort[8];
};

// Room for why a credentials file cannot be used: at most 255 bytes and a zero.
inline constexpr size_t credentials_why_size = 256;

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

// " --profile <name>" for the current profile, or "" for the default one: what
// a printed command needs to act on the same profile. Points at process-wide
// storage that the next select_profile overwrites.
const char* current_profile_flag();

// Writes the credentials file's path into `out` (cut to 1023 bytes). Returns 0,
// or -1 when no home directory can be found.
[[nodiscard]] int credentials_path(char (&out)[credentials_path_size]);

// Frees a credentials text after wiping it, since it holds secrets.
struct credentials_text_free {
  size_t size = 0;
  void operator()(char* p) const;
};

// The whole text of a credentials file, zero-terminated, owned by the holder.
struct credentials_text {
  std::unique_ptr<char[], credentials_text_free> data;
  size_t length = 0;
  std::string_view view() const { return {data ? data.get() : "", length}; }
};

// Reads the file at `path` into `out`. Returns 0 with its text, 1 when the file
// does not exist, -1 when it cannot be read (errno tells why), -2 when it is
// larger than credentials_file_max, -3 when it is a symbolic link (never
// followed: a save would replace the link and a logout remove it while the
// secrets stay in its target); out holds the empty text on every result but 0.
[[nodiscard]] int credentials_read_text(credentials_text& out, const char* path);

// Clears `out` and loads the profile `name` ("default" or empty: the top-level
// one) from the credentials file. Returns 0 when the profile exists, else -1;
// out may then hold fields of a stored profile that lacks a deviceId.
[[nodiscard]] int load_credentials(credential_set& out, const char* name);

// How credentials_load_checked found the store.
enum class credentials_found {
  profile,     // the profile exists and is loaded
  no_file,     // there is no credentials file yet
  no_profile,  // the file is sound but holds no such profile
  unusable,    // the file cannot be read or is not a store of ours: `why` says why
};

// Loads profile `name` like load_credentials, telling apart why nothing was
// loaded. For `unusable`, `why` names the system error, the place of a parse
// error ("line L, column C") or the link, and nothing may be written over the
// file; otherwise `why` is empty.
[[nodiscard]] credentials_found credentials_load_checked(credential_set& out, const char* name,
                                                         char (&why)[credentials_why_size]);

// Prints the two-line refusal for an unusable credentials file (its path and
// `why`, then what to do), the same for every command.
void credentials_report_unusable(const char* why);

// credentials_load_checked for a command: an `unusable` file has already been
// refused with credentials_report_unusable when it returns.
[[nodiscard]] credentials_found credentials_load_or_refuse(credential_set& out, const char* name);

// The names of the profiles that hold a device, "default" first when it
// does, joined by ", " into `out` (cut to fit); "none" when there are none.
void credentials_profile_list(std::span<char> out);

// Lists the names of the profiles under "sets" in `text`, in file order; keys of
// 128 bytes or more are passed over. Returns the count (0 to 16), or -1 when a
// 17th profile is met. A malformed member ends the list.
[[nodiscard]] int list_profiles(
    char (&names)[credentials_max_profiles][credentials_profile_name_size], std::string_view text);

// Every save below is one read-modify-write under the advisory lock file
// "<credentials file>.lock", so saves of several processes each see the one
// before whole; the file is replaced through a temporary file of its own. A
// lock still held elsewhere after atomic_file_lock_wait_ms fails the save with
// an error line on stderr.

// A save made ready before something that cannot be done twice (redeeming a
// one-shot token, asking for an approval): the store's lock, held until the
// object goes away, and the file found fit to take the current profile.
struct credentials_save {
  atomic_file_lock lock;
  char path[credentials_path_size] = {};
  bool held = false;
};

// Takes the store's lock into `save` and checks everything a save of the
// current profile needs: the folder exists or can be made, the file parses
// and can be carried whole, the profile fits (at most 16 named ones) and a
// temporary file can be made beside it. Returns 0 with the lock held, or -1
// after an "error: " line saying what stops the save (nothing held then).
[[nodiscard]] int credentials_prepare_save(credentials_save& save);

// Saves into the current profile the non-empty fields of `rec` over the stored
// ones; with `held` (from credentials_prepare_save) under that lock. Returns 0
// when written, -1 on failure (file unchanged).
[[nodiscard]] int merge_credentials(const credential_set& rec, credentials_save* held = nullptr);

// merge_credentials for a loop that must never wait: one try at the lock.
// Returns 0 when written; 1 when the lock is held elsewhere (nothing written,
// nothing said: try again later); -1 on failure, said as a "warn: " line
// (file unchanged).
[[nodiscard]] int merge_credentials_try(const credential_set& rec);

// Replaces the current profile with `rec`; an empty deviceId removes it. Every
// other profile is kept. `held` as for merge_credentials. Returns 0 when
// written, -1 on failure (file unchanged).
[[nodiscard]] int write_credentials(const credential_set& rec, credentials_save* held = nullptr);

// Removes the current profile, and deletes the whole file when no profile is
// left in it. Returns 0, or -1 on failure (file unchanged).
[[nodiscard]] int remove_credentials();

// Zeroes a record so that its secrets do not linger in memory.
void credentials_wipe(credential_set& rec);

// Wipes `rec` when it goes out of scope, for a record loaded on the stack.
struct credentials_wipe_guard {
  credential_set& rec;
  ~credentials_wipe_guard() { credentials_wipe(rec); }
};
