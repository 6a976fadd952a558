#include "account/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/atomic_file.h"
#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// Sets an environment variable for the life of the object, then restores it.
class env_var {
 public:
  env_var(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~env_var() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  env_var(const env_var&) = delete;
  env_var& operator=(const env_var&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Restores the default profile after a test that selects another.
struct profile_guard {
  ~profile_guard() { (void)select_profile("default"); }
};

// Every store test runs in a fresh HOME with XDG_CONFIG_HOME inside it.
class Store : public testing::Test {
 protected:
  temp_dir dir;
  env_var home{"HOME", dir.path().c_str()};
  env_var xdg{"XDG_CONFIG_HOME", dir.file("config").c_str()};
  profile_guard guard;
  std::string path = dir.file("config") + "/quillmote/credentials.json";

  static credential_set make(const char* device_id, const char* device_name = "") {
    credential_set rec{};
    std::snprintf(rec.deviceId, sizeof rec.deviceId, "%s", device_id);
    std::snprintf(rec.deviceName, sizeof rec.deviceName, "%s", device_name);
    return rec;
  }
  // Saves `rec` as profile `name`, leaving the default profile selected.
  int save(const char* name, const credential_set& rec) {
    if (select_profile(name) != 0) return -1;
    const int r = write_credentials(rec);
    (void)select_profile("default");
    return r;
  }
  std::string device_of(const char* name) {
    credential_set rec;
    if (load_credentials(rec, name) != 0) return "<none>";
    return rec.deviceId;
  }
  std::string file() { return read_file(path); }
  void put_file(const std::string& text) {
    std::filesystem::create_directories(dir.file("config") + "/quillmote");
    write_file(path, text);
  }
  // Names in the credentials directory other than the file and its lock file,
  // sorted and joined by spaces: what a save left behind.
  std::string strays() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(dir.file("config") + "/quillmote", ec)) {
      const std::string name = e.path().filename().string();
      if (name != "credentials.json" && name != "credentials.json.lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
    return joined;
  }
};

TEST(ProfileName, AcceptsAndRejects) {
  struct row {
    std::string name;
    bool ok;
  };
  const row rows[] = {
      {"", true},
      {"work", true},
      {"A-z_0.9", true},
      {std::string(127, 'a'), true},
      {std::string(128, 'a'), false},
      {"has space", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"quote'", false},
  };
  for (const auto& r : rows) EXPECT_EQ(profile_name_ok(r.name.c_str()), r.ok) << r.name;
  EXPECT_TRUE(profile_name_ok(nullptr));
}

TEST(ProfileName, SelectSetsCurrentAndRefusesBadNames) {
  profile_guard guard;
  EXPECT_STREQ(current_profile(), "default");
  ASSERT_EQ(select_profile("work"), 0);
  EXPECT_STREQ(current_profile(), "work");

  testing::internal::CaptureStderr();
  EXPECT_EQ(select_profile("a/b"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: invalid profile name 'a/b' (allowed: A-Z a-z 0-9 . _ -)\n");
  EXPECT_STREQ(current_profile(), "work");

  const std::string longest(127, 'x');
  ASSERT_EQ(select_profile(longest.c_str()), 0);
  EXPECT_EQ(current_profile(), longest);

  ASSERT_EQ(select_profile(""), 0);
  EXPECT_STREQ(current_profile(), "default");
  ASSERT_EQ(select_profile(nullptr), 0);
  EXPECT_STREQ(current_profile(), "default");
}

TEST(CredentialsPath, FromHomeOrXdg) {
  temp_dir dir;
  struct row {
    const char* home;  // nullptr: unset
    const char* xdg;   // nullptr: unset
    std::string want;  // empty: resolution fails
  };
  const std::string long_xdg = "/" + std::string(1000, 'x');
  const row rows[] = {
      {"/h", nullptr, "/h/.config/quillmote/credentials.json"},
      {"/h", "", "/h/.config/quillmote/credentials.json"},
      {"/h", "/x", "/x/quillmote/credentials.json"},
      {"", nullptr, "/.config/quillmote/credentials.json"},
      {"/h", long_xdg.c_str(), ""},
  };
  for (const auto& r : rows) {
    env_var home("HOME", r.home);
    env_var xdg("XDG_CONFIG_HOME", r.xdg);
    char out[credentials_path_size];
    const int got = credentials_path(out);
    if (r.want.empty()) {
      EXPECT_EQ(got, -1) << r.xdg;
    } else {
      ASSERT_EQ(got, 0) << r.want;
      EXPECT_EQ(std::string(out), r.want);
    }
  }
}

TEST(CredentialsPath, UnsetHomeFallsBackToPasswd) {
  env_var home("HOME", nullptr);
  env_var xdg("XDG_CONFIG_HOME", nullptr);
  char out[credentials_path_size];
  ASSERT_EQ(credentials_path(out), 0);
  EXPECT_TRUE(std::string(out).ends_with("/.config/quillmote/credentials.json")) << out;
}

TEST_F(Store, WritesTheExactLayout) {
  ASSERT_EQ(save("default", make("d1", "box")), 0);
  ASSERT_EQ(save("work", make("d2")), 0);
  EXPECT_EQ(file(),
            "{\n"
            "  \"deviceId\": \"d1\",\n"
            "  \"deviceName\": \"box\",\n"
            "  \"sets\": {\n"
            "    \"work\": {\n"
            "      \"deviceId\": \"d2\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(device_of("default"), "d1");
  EXPECT_EQ(device_of(""), "d1");
  EXPECT_EQ(device_of("work"), "d2");
  EXPECT_EQ(device_of("other"), "<none>");
}

TEST_F(Store, AllFieldsInOrderAndNothingToWrite) {
  credential_set rec{};
  {
    std::strcpy(rec.browserPubkey, "k");
    std::strcpy(rec.browserHost, "bh");
    std::strcpy(rec.backendPubkey, "p");
    std::strcpy(rec.backendHost, "h");
    std::strcpy(rec.userName, "n");
    std::strcpy(rec.userEmail, "e");
    std::strcpy(rec.userId, "u");
    std::strcpy(rec.deviceName, "dn");
    std::strcpy(rec.deviceSecret, "s");
    std::strcpy(rec.deviceId, "d");
    std::strcpy(rec.apiToken, "t");
  }
  ASSERT_EQ(save("default", rec), 0);
  EXPECT_EQ(file(),
            "{\n  \"apiToken\": \"t\",\n  \"deviceId\": \"d\",\n  \"deviceSecret\": \"s\",\n"
            "  \"deviceName\": \"dn\",\n  \"userId\": \"u\",\n  \"userEmail\": \"e\",\n"
            "  \"userName\": \"n\",\n  \"backendHost\": \"h\",\n  \"backendPubkey\": \"p\",\n"
            "  \"browserHost\": \"bh\",\n  \"browserPubkey\": \"k\"\n}\n");
  credential_set back;
  ASSERT_EQ(load_credentials(back, "default"), 0);
  EXPECT_EQ(std::memcmp(&back, &rec, sizeof rec), 0);

  // Removing the only profile leaves the empty object.
  ASSERT_EQ(save("default", credential_set{}), 0);
  EXPECT_EQ(file(), "{\n\n}\n");
  EXPECT_EQ(device_of("default"), "<none>");
}

TEST_F(Store, EscapesValuesAndLoadsThemBack) {
  struct row {
    std::string value;
    std::string written;
  };
  const row rows[] = {
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\there"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"bell\x01 and \x1f", "bell\x01 and \x1f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& r : rows) {
    credential_set rec = make("d1");
    std::snprintf(rec.userName, sizeof rec.userName, "%s", r.value.c_str());
    ASSERT_EQ(save("default", rec), 0);
    EXPECT_EQ(file(), "{\n  \"deviceId\": \"d1\",\n  \"userName\": \"" + r.written + "\"\n}\n");
    credential_set back;
    ASSERT_EQ(load_credentials(back, "default"), 0);
    EXPECT_EQ(std::string(back.userName), r.value);
  }
}

TEST_F(Store, ProfilesSurviveEachOthersSaves) {
  ASSERT_EQ(save("work", make("w1")), 0);
  EXPECT_EQ(file(),
            "{\n  \"sets\": {\n    \"work\": {\n      \"deviceId\": \"w1\"\n    }\n  }\n}\n");
  ASSERT_EQ(save("default", make("d1")), 0);
  ASSERT_EQ(save("play", make("p1")), 0);
  ASSERT_EQ(save("work", make("w2")), 0);  // keeps its place before "play"
  ASSERT_EQ(save("default", make("d2")), 0);
  EXPECT_EQ(file(),
            "{\n  \"deviceId\": \"d2\",\n  \"sets\": {\n"
            "    \"work\": {\n      \"deviceId\": \"w2\"\n    },\n"
            "    \"play\": {\n      \"deviceId\": \"p1\"\n    }\n  }\n}\n");

  char names[credentials_max_profiles][credentials_profile_name_size];
  ASSERT_EQ(list_profiles(names, file()), 2);
  EXPECT_STREQ(names[0], "work");
  EXPECT_STREQ(names[1], "play");

  // An empty record removes just that profile.
  ASSERT_EQ(save("work", credential_set{}), 0);
  EXPECT_EQ(device_of("work"), "<none>");
  EXPECT_EQ(device_of("play"), "p1");
  ASSERT_EQ(save("default", credential_set{}), 0);
  EXPECT_EQ(file(),
            "{\n  \"sets\": {\n    \"play\": {\n      \"deviceId\": \"p1\"\n    }\n  }\n}\n");
}

TEST_F(Store, MergeFillsOnlyGivenFields) {
  credential_set full = make("d1", "box");
  std::strcpy(full.deviceSecret, "s3cret");
  std::strcpy(full.apiToken, "old");
  ASSERT_EQ(save("default", full), 0);

  credential_set token{};
  std::strcpy(token.apiToken, "new");
  ASSERT_EQ(merge_credentials(token), 0);
  credential_set back;
  ASSERT_EQ(load_credentials(back, "default"), 0);
  EXPECT_STREQ(back.apiToken, "new");
  EXPECT_STREQ(back.deviceSecret, "s3cret");
  EXPECT_STREQ(back.deviceName, "box");

  // Into a profile that does not exist: created only with a deviceId.
  profile_guard guard2;
  ASSERT_EQ(select_profile("fresh"), 0);
  EXPECT_EQ(merge_credentials(token), 0);
  EXPECT_EQ(device_of("fresh"), "<none>");
  ASSERT_EQ(merge_credentials(make("f1")), 0);
  ASSERT_EQ(load_credentials(back, "fresh"), 0);
  EXPECT_STREQ(back.deviceId, "f1");
  EXPECT_STREQ(back.apiToken, "");
}

TEST_F(Store, ApiKeyIsReadAsApiToken) {
  put_file("{\"apiKey\": \"legacy\", \"deviceId\": \"d1\"}");
  credential_set rec;
  ASSERT_EQ(load_credentials(rec, "default"), 0);
  EXPECT_STREQ(rec.apiToken, "legacy");
  ASSERT_EQ(save("work", make("w1")), 0);
  EXPECT_EQ(file(),
            "{\n  \"apiToken\": \"legacy\",\n  \"deviceId\": \"d1\",\n  \"sets\": {\n"
            "    \"work\": {\n      \"deviceId\": \"w1\"\n    }\n  }\n}\n");
}

TEST_F(Store, LoadingFollowsTheFileShape) {
  struct row {
    const char* text;
    const char* profile;
    const char* want;  // the loaded deviceId, or "<none>"
  };
  const row rows[] = {
      {"{\"deviceId\":\"d\"}", "work", "<none>"},
      {"{\"sets\":{\"work\":{\"deviceId\":\"w\"}},\"deviceId\":\"d\"}", "default", "<none>"},
      {"{\"sets\":{\"work\":{\"deviceId\":\"w\"}},\"deviceId\":\"d\"}", "work", "w"},
      {"{\"sets\":{\"a\":1,\"work\":{\"deviceId\":\"w\"}}}", "work", "<none>"},
      {"{\"sets\":{\"wor\":{\"deviceId\":\"x\"},\"work\":{\"deviceId\":\"w\"}}}", "work", "w"},
      {"{\"deviceName\":\"sets\",\"deviceId\":\"d\",\"sets\":{\"w\":{\"deviceId\":\"w\"}}}", "w",
       "w"},
      {"{\"deviceId\":\"\\u0064x\"}", "default", "dx"},
      {"not json", "default", "<none>"},
      {"", "default", "<none>"},
  };
  for (const auto& r : rows) {
    put_file(r.text);
    EXPECT_EQ(device_of(r.profile), r.want) << r.text << " / " << r.profile;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(device_of("default"), "<none>");
}

TEST_F(Store, LoadCutsLongValuesAndKeepsFieldsWithoutDeviceId) {
  put_file("{\"backendPubkey\": \"" + std::string(100, 'a') + "\"}");
  credential_set rec;
  EXPECT_EQ(load_credentials(rec, "default"), -1);
  EXPECT_EQ(std::string(rec.backendPubkey), std::string(64, 'a'));
  // A name of two-byte characters is cut on a character boundary: 127 bytes
  // of room hold 62 of them after the two leading letters.
  std::string name = "nn";
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
  put_file("{\"deviceId\":\"d\",\"userName\":\"" + name + "\"}");
  ASSERT_EQ(load_credentials(rec, "default"), 0);
  EXPECT_EQ(std::string(rec.userName), name.substr(0, 2 + 2 * 62));
}

// "<prefix><i>", built without operator+ (which trips a false -Wrestrict in g++ 12).
std::string numbered(const char* prefix, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%d", prefix, i);
  return buf;
}

// The members of a "sets" object holding profiles p0 .. p<n-1>.
std::string members(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += numbered("\"p", i);
    out += "\":{\"deviceId\":\"x\"}";
  }
  return out;
}

TEST(ListProfiles, Table) {
  auto names_of = [](const std::string& text, int& count) {
    char names[credentials_max_profiles][credentials_profile_name_size];
    count = list_profiles(names, text);
    std::string joined;
    for (int i = 0; i < count; ++i) joined += std::string(names[i]) + ",";
    return joined;
  };
  const std::string sixteen = members(16), seventeen = members(17);
  struct row {
    std::string text;
    int count;
    std::string names;
  };
  const row rows[] = {
      {"{}", 0, ""},
      {"{\"sets\": null}", 0, ""},
      {"{\"sets\": {\"b\": {}, \"a\": {}}}", 2, "b,a,"},
      {"{\"sets\": {\"b\": {}, \"x\": 3, \"a\": {}}}", 1, "b,"},
      {"{\"sets\": {\"" + std::string(128, 'l') + "\": {}, \"a\": {}}}", 1, "a,"},
      {"{\"sets\": {" + sixteen + "}}", 16, ""},
      {"{\"sets\": {" + seventeen + "}}", -1, ""},
  };
  for (const auto& r : rows) {
    int count = 0;
    const std::string got = names_of(r.text, count);
    EXPECT_EQ(count, r.count) << r.text;
    if (!r.names.empty()) {
      EXPECT_EQ(got, r.names) << r.text;
    }
  }
}

TEST_F(Store, SixteenProfilesAndNoMore) {
  for (int i = 0; i < credentials_max_profiles; ++i) {
    const std::string name = numbered("p", i);
    ASSERT_EQ(save(name.c_str(), make(numbered("d", i).c_str())), 0) << i;
  }
  const std::string before = file();
  testing::internal::CaptureStderr();
  EXPECT_EQ(save("p16", make("d16")), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: too many profiles (max 16)\n");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(strays(), "");

  ASSERT_EQ(save("p3", make("again")), 0);
  EXPECT_EQ(device_of("p3"), "again");
  EXPECT_EQ(device_of("p15"), "d15");
  ASSERT_EQ(save("default", make("top")), 0);  // the default profile is not counted
  EXPECT_EQ(device_of("p0"), "d0");
}

TEST_F(Store, FilesPastFourKilobytesKeepEveryProfile) {
  credential_set rec = make("");
  std::memset(rec.userEmail, 'e', sizeof rec.userEmail - 1);
  for (int i = 0; i < credentials_max_profiles; ++i) {
    std::snprintf(rec.deviceId, sizeof rec.deviceId, "device-%d", i);
    const std::string name = numbered("p", i);
    ASSERT_EQ(save(name.c_str(), rec), 0);
  }
  ASSERT_GT(file().size(), 4095u);
  ASSERT_EQ(save("default", make("top")), 0);
  ASSERT_EQ(save("p0", make("changed")), 0);
  for (int i = 1; i < credentials_max_profiles; ++i) {
    credential_set back;
    const std::string name = numbered("p", i);
    ASSERT_EQ(load_credentials(back, name.c_str()), 0) << name;
    EXPECT_EQ(std::string(back.deviceId), numbered("device-", i));
    EXPECT_EQ(std::string(back.userEmail), std::string(255, 'e'));
  }
  EXPECT_EQ(device_of("p0"), "changed");
  EXPECT_EQ(device_of("default"), "top");
}

TEST_F(Store, RefusesToRewriteWhatItCannotCarry) {
  const std::string seventeen = members(17);
  const std::string cases[] = {
      "{\"deviceId\":\"d\",\"sets\":{" + seventeen + "}}",
      "{\"sets\":{\"" + std::string(128, 'n') + "\":{\"deviceId\":\"x\"}}}",
      "{\"sets\":{\"a\":{\"deviceId\":\"x\"},\"b\":\"not an object\"}}",
      "{\"sets\":{\"a\":{\"deviceId\":\"x\"},\"a\":{\"deviceId\":\"y\"}}}",
      "{\"deviceId\":\"d\",\"sets\":{\"a\":{\"deviceId\":\"x\"}",
      "garbage",
      "{\"deviceId\":\"d\"," + std::string(credentials_file_max, ' ') + "\"x\":1}",
  };
  for (const auto& text : cases) {
    put_file(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(save("default", make("new")), -1) << text.substr(0, 80);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("error: ") && err.find(path) != std::string::npos) << err;
    EXPECT_EQ(file(), text);
    EXPECT_EQ(strays(), "");
  }
}

TEST_F(Store, OwnerOnlyModesWhateverTheUmask) {
  const mode_t old = umask(0);
  std::filesystem::create_directories(dir.file("config"));
  const int saved = save("default", make("d1"));
  ASSERT_EQ(saved, 0);
  // What a crashed writer of the fixed temporary name left, wide open, and a
  // link planted where a temporary file could go: neither is reused.
  write_file(path + ".tmp", "stale");
  chmod((path + ".tmp").c_str(), 0666);
  std::filesystem::create_symlink(dir.file("elsewhere"), path + ".0000000000000000.tmp");
  const int saved_again = save("default", make("d2"));
  umask(old);
  ASSERT_EQ(saved_again, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir.file("config") + "/quillmote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(path + ".tmp"), "stale");
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
  EXPECT_EQ(strays(), "credentials.json.0000000000000000.tmp credentials.json.tmp");
  EXPECT_EQ(device_of("default"), "d2");
}

TEST_F(Store, FailedSaveLeavesTheOldFile) {
  ASSERT_EQ(save("default", make("d1", "box")), 0);
  const std::string before = file();
  // A lock file that cannot be opened: no save without the lock.
  std::filesystem::remove(path + ".lock");
  std::filesystem::create_directories(path + ".lock/x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(save("default", make("d2")), -1);
  EXPECT_EQ(save("work", make("w")), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("error: cannot lock " + path + ".lock: ")) << err;
  EXPECT_EQ(file(), before);
  std::filesystem::remove_all(path + ".lock");

  // A regular file where a directory of the path should be.
  env_var xdg2("XDG_CONFIG_HOME", (dir.file("plain") + "/sub").c_str());
  write_file(dir.file("plain"), "x");
  EXPECT_EQ(write_credentials(make("d3")), -1);
  EXPECT_EQ(read_file(dir.file("plain")), "x");
}

#ifndef _WIN32
// Processes, pipes and resource limits: the tests below are POSIX only.

// A write that fails half-way (the file size limit standing in for a full
// disk): the old file stays and the temporary file goes.
TEST_F(Store, AWriteFailingHalfWayLeavesTheOldFile) {
  ASSERT_EQ(save("default", make("d1", "box")), 0);
  const std::string before = file();
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  credential_set big = make("d2");
  std::memset(big.userEmail, 'e', sizeof big.userEmail - 1);
  const int r = save("default", big);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(strays(), "");
}

// Starts a process that takes the store's lock at `lock_path` and holds it for
// `hold_ms` (or until killed); returns once the lock is held.
pid_t hold_lock(const std::string& lock_path, int hold_ms) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    atomic_file_lock lock;
    const char c = atomic_file_lock_take(lock, lock_path.c_str(), 0) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    _exit(0);
  }
  char c = 0;
  const bool held = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
  close(ready[1]);
  return held ? pid : -1;
}

// A lock held by another process makes a save wait for it; one held past the
// bound fails the save with a clear line, and the file stays as it was.
TEST_F(Store, SaveWaitsForTheLockWithinItsBound) {
  ASSERT_EQ(save("default", make("d1")), 0);
  const std::string lock_path = path + ".lock";
  pid_t holder = hold_lock(lock_path, 400);
  ASSERT_GT(holder, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(save("default", make("d2")), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(device_of("default"), "d2");
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);

  const std::string before = file();
  holder = hold_lock(lock_path, 60000);
  ASSERT_GT(holder, 0);
  start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(save("default", make("d3")), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The store counts whole milliseconds, so its wait may end up to one short
  // of the bound as this finer clock measures it.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(atomic_file_lock_wait_ms - 1));
  kill(holder, SIGKILL);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  EXPECT_EQ(err, "error: " + path + " is locked by another process; gave up after " +
                     std::to_string(atomic_file_lock_wait_ms / 1000) + " s\n");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(save("default", make("d3")), 0);  // the holder gone, saving works again
  EXPECT_EQ(device_of("default"), "d3");
}

// Several processes saving their own profiles at once, as bridges on several
// profiles do when a restarted backend hands each a session token: every save
// must succeed, none may undo another's, and the file stays whole.
TEST_F(Store, ConcurrentSaversKeepEveryProfile) {
  constexpr int savers = 4;
  constexpr int rounds = 150;
  ASSERT_EQ(save("default", make("top")), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < savers; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: count the saves that failed or did not stick; exit with it.
      int bad = 0;
      const std::string name = numbered("p", k);
      if (select_profile(name.c_str()) != 0) _exit(100);
      for (int i = 0; i < rounds; ++i) {
        credential_set rec = make((name + "-" + numbered("", i)).c_str());
        std::snprintf(rec.apiToken, sizeof rec.apiToken, "token-%d-%d", k, i);
        if (merge_credentials(rec) != 0) {
          ++bad;
          continue;
        }
        // Only this process writes this profile: it must read back what it wrote.
        credential_set back;
        if (load_credentials(back, name.c_str()) != 0 ||
            std::strcmp(back.deviceId, rec.deviceId) != 0)
          ++bad;
      }
      _exit(bad > 99 ? 99 : bad);
    }
    children.push_back(pid);
  }
  for (int k = 0; k < savers; ++k) {
    int status = 0;
    ASSERT_EQ(waitpid(children[k], &status, 0), children[k]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saver " << k << ": failed or lost saves";
  }
  // The file is one well-formed object holding every profile's last save.
  const std::string text = file();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\n  }\n}\n")) << text;
  EXPECT_EQ(device_of("default"), "top");
  for (int k = 0; k < savers; ++k) {
    const std::string name = numbered("p", k);
    credential_set back;
    ASSERT_EQ(load_credentials(back, name.c_str()), 0) << text;
    EXPECT_EQ(std::string(back.deviceId), name + "-" + numbered("", rounds - 1));
    EXPECT_EQ(std::string(back.apiToken),
              "token-" + numbered("", k) + "-" + numbered("", rounds - 1));
  }
  EXPECT_EQ(strays(), "");
  EXPECT_EQ(save("default", make("after")), 0);  // nothing in the file makes saving refuse
}

#endif

}  // namespace

namespace {

struct checked_case {
  const char* name;
  std::string text;
  const char* profile;
  credentials_found found;
  std::string why;
};

class CheckedLoad : public Store, public testing::WithParamInterface<checked_case> {};

// A file is a sound store, holds the profile or not, or cannot be used and
// says why; nothing in between is taken for "not logged in".
TEST_P(CheckedLoad, TellsTheStoreApartFromWhatIsWrongWithIt) {
  const checked_case& c = GetParam();
  put_file(c.text);
  credential_set rec;
  char why[credentials_why_size];
  EXPECT_EQ(credentials_load_checked(rec, c.profile, why), c.found);
  EXPECT_EQ(std::string(why), c.why);
  if (c.found == credentials_found::profile) {
    EXPECT_STRNE(rec.deviceId, "");
  }
  EXPECT_EQ(file(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckedLoad,
    testing::Values(
        checked_case{"Default", "{\"deviceId\":\"d1\"}", "default", credentials_found::profile, ""},
        checked_case{"Named", "{\"sets\":{\"p\":{\"deviceId\":\"d2\"}}}", "p",
                     credentials_found::profile, ""},
        checked_case{"NoSuchProfile", "{\"deviceId\":\"d1\"}", "p", credentials_found::no_profile,
                     ""},
        checked_case{"EmptyFile", "", "default", credentials_found::no_profile, ""},
        checked_case{"EmptyObject", " {} \n", "default", credentials_found::no_profile, ""},
        checked_case{"TrailingText", "{}x", "default", credentials_found::unusable,
                     "not valid JSON at line 1, column 3"},
        checked_case{"MissingColon", "{\n\"deviceId\" \"d1\"}", "default",
                     credentials_found::unusable, "not valid JSON at line 2, column 12"},
        checked_case{"UnterminatedString", "{\"deviceId\":\"d1}", "default",
                     credentials_found::unusable, "not valid JSON at line 1, column 13"},
        checked_case{"DuplicateProfile", "{\"sets\":{\"p\":{},\"p\":{}}}", "p",
                     credentials_found::unusable, "a profile name appears twice"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Store, CheckedLoadOfNoFileAndOfALink) {
  credential_set rec;
  char why[credentials_why_size];
  EXPECT_EQ(credentials_load_checked(rec, "default", why), credentials_found::no_file);
  EXPECT_STREQ(why, "");
#ifndef _WIN32
  write_file(dir.file("target.json"), "{\"deviceId\":\"d1\",\"deviceSecret\":\"s\"}");
  std::filesystem::create_directories(dir.file("config") + "/quillmote");
  std::filesystem::create_symlink(dir.file("target.json"), path);
  EXPECT_EQ(credentials_load_checked(rec, "default", why), credentials_found::unusable);
  EXPECT_STREQ(why, "it is a symbolic link, and the credentials file must be a regular file");
  // No save goes through the link, and no removal takes the link away.
  EXPECT_NE(write_credentials(make("d2")), 0);
  EXPECT_NE(remove_credentials(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(dir.file("target.json")), "{\"deviceId\":\"d1\",\"deviceSecret\":\"s\"}");
#endif
}

// The kept RPC port is an optional member: written when set, read back, and
// a file without it loads as before.
TEST_F(Store, TheBackendPortRoundTripsAndMayBeAbsent) {
  credential_set rec = make("d1");
  std::snprintf(rec.backendPort, sizeof rec.backendPort, "%s", "14101");
  ASSERT_EQ(write_credentials(rec), 0);
  EXPECT_NE(file().find("\"backendPort\": \"14101\""), std::string::npos) << file();
  credential_set back;
  ASSERT_EQ(load_credentials(back, "default"), 0);
  EXPECT_STREQ(back.backendPort, "14101");
  put_file("{\"deviceId\":\"d1\"}");
  ASSERT_EQ(load_credentials(back, "default"), 0);
  EXPECT_STREQ(back.backendPort, "");
}

// A prepared save holds the lock until it goes away, and refuses up front
// what the save itself would refuse.
TEST_F(Store, APreparedSaveHoldsTheLockAndChecksFirst) {
  {
    credentials_save save;
    ASSERT_EQ(credentials_prepare_save(save), 0);
    EXPECT_TRUE(save.held);
    atomic_file_lock other;
    EXPECT_EQ(atomic_file_lock_take(other, (path + ".lock").c_str(), 0), -1);
    EXPECT_EQ(merge_credentials(make("d1"), &save), 0);
  }
  EXPECT_EQ(device_of("default"), "d1");
  atomic_file_lock after;
  EXPECT_EQ(atomic_file_lock_take(after, (path + ".lock").c_str(), 0), 0);
  atomic_file_lock_release(after);

  std::string full = "{\"sets\":{";
  for (int i = 1; i <= credentials_max_profiles; ++i)
    full += std::string(i > 1 ? "," : "") + "\"p" + std::to_string(i) + "\":{\"deviceId\":\"d\"}";
  full += "}}";
  put_file(full);
  profile_guard back_to_default;
  ASSERT_EQ(select_profile("p17"), 0);
  credentials_save refused;
  testing::internal::CaptureStderr();
  EXPECT_EQ(credentials_prepare_save(refused), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: too many profiles (max 16)\n");
  EXPECT_FALSE(refused.held);
  EXPECT_EQ(file(), full);
  EXPECT_EQ(strays(), "");
}

}  // namespace
