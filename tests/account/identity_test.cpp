#include "account/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using test_support::temp_dir;
using test_support::write_file;

// System files under a temporary directory; a file is present only once written.
struct fake_system {
  temp_dir dir;
  std::string os_release = dir.file("os-release");
  std::string sandbox = dir.file("sandbox");
  std::string product = dir.file("product_name");
  std::string machine_id = dir.file("machine-id");
  std::string dbus_id = dir.file("dbus-machine-id");
  identity_sources sources() const {
    return {os_release.c_str(), sandbox.c_str(), product.c_str(), machine_id.c_str(),
            dbus_id.c_str()};
  }
};

template <size_t N>
void set(char (&dest)[N], const std::string& text) {
  std::snprintf(dest, N, "%s", text.c_str());
}

// `head`, then `n` two-byte characters.
std::string e_acute(size_t n, const std::string& head = "") {
  std::string out = head;
  for (size_t i = 0; i < n; ++i) out += "\xc3\xa9";
  return out;
}

identity_facts sample_facts() {
  identity_facts f{};
  set(f.os, "Linux");
  set(f.arch, "x86_64");
  set(f.hostname, "box");
  set(f.kernel, "6.1.0");
  set(f.distro, "debian");
  set(f.distro_version, "12");
  set(f.device_type, "PC");
  set(f.user, "ann");
  set(f.shell, "/bin/bash");
  set(f.home, "/home/ann");
  set(f.cwd, "/home/ann/src");
  set(f.machine_id, "abc123");
  return f;
}

TEST(OsRelease, ReadsKeysExactly) {
  fake_system sys;
  write_file(sys.os_release,
             "NAME=\"Debian GNU/Linux\"\n"
             "ID_LIKE=ubuntu\n"
             "ID=\"deb\"ian\"\n"
             "VERSION_ID='12'\r\n"
             "PRETTY=" +
                 std::string(300, 'p') + "\nLONG=x\nACCENT=" + e_acute(20) +
                 "\nACCENT_LINE=" + e_acute(150) + "\n");
  // Cut on character boundaries: by the capacity, and by the line buffer.
  const std::string accent = e_acute(3);
  const std::string accent_line = e_acute((256 - 1 - 12) / 2);
  struct row {
    const char* key;
    size_t capacity;
    int result;
    const char* value;
  };
  const row rows[] = {
      {"ID", 65, 0, "debian"},
      {"ID_LIKE", 65, 0, "ubuntu"},
      {"NAME", 65, 0, "Debian GNU/Linux"},
      {"NAME", 7, 0, "Debian"},
      {"VERSION_ID", 32, 0, "'12'"},
      {"VERSION", 32, -1, "untouched"},
      {"PRETTY", 512, 0, nullptr},  // the 256-byte line buffer cuts it
      {"LONG", 32, 0, "x"},
      {"ACCENT", 8, 0, accent.c_str()},
      {"ACCENT_LINE", 512, 0, accent_line.c_str()},
  };
  for (const auto& r : rows) {
    char dest[512] = "untouched";
    EXPECT_EQ(identity_read_os_release(dest, r.capacity, r.key, sys.os_release.c_str()), r.result)
        << r.key;
    if (r.value != nullptr)
      EXPECT_STREQ(dest, r.value) << r.key;
    else
      EXPECT_EQ(std::string(dest), std::string(256 - 1 - 7, 'p'));
  }
  char dest[8] = "same";
  EXPECT_EQ(identity_read_os_release(dest, sizeof dest, "ID", sys.dir.file("none").c_str()), -1);
  EXPECT_STREQ(dest, "same");
}

TEST(IdentityComplete, DerivesFromSystemNameAndFiles) {
  struct row {
    const char* os;
    bool os_release;
    bool marker;
    const char* product;  // nullptr: no file
    const char* machine_id;
    const char* dbus_id;
    const char* distro;
    const char* version;
    const char* type;
    const char* want_id;
  };
  const row rows[] = {
      {"Linux", true, false, nullptr, "m1\n", "d1\n", "debian", "12", "PC", "m1"},
      {"linux", false, false, "Standard PC\n", nullptr, "d1 \t\r\n", "linux", "", "PC", "d1"},
      {"Linux", true, true, nullptr, nullptr, nullptr, "debian", "12", "SANDBOX", ""},
      {"Linux", true, false, "firecracker\n", "", "d1", "debian", "12", "SANDBOX", ""},
      {"Linux", true, false, "Firecracker \r\n", nullptr, nullptr, "debian", "12", "SANDBOX", ""},
      {"FreeBSD", true, false, nullptr, "m1", nullptr, "", "", "UNKNOWN", ""},
      {"FreeBSD", true, true, nullptr, nullptr, nullptr, "", "", "SANDBOX", ""},
      {"MSYS_NT-10.0", false, false, nullptr, nullptr, nullptr, "", "", "PC", ""},
      {"MINGW64_NT", false, false, nullptr, nullptr, nullptr, "", "", "PC", ""},
      {"cygwin_nt", false, false, nullptr, nullptr, nullptr, "", "", "PC", ""},
      {"Windows_NT", false, false, nullptr, nullptr, nullptr, "", "", "PC", ""},
      {"Darwin", true, false, nullptr, "m1", nullptr, "macos", "", "PC", ""},
  };
  for (const auto& r : rows) {
    fake_system sys;
    if (r.os_release) write_file(sys.os_release, "ID=debian\nVERSION_ID=\"12\"\n");
    if (r.marker) std::filesystem::create_directory(sys.sandbox);  // any kind of file counts
    if (r.product) write_file(sys.product, r.product);
    if (r.machine_id) write_file(sys.machine_id, r.machine_id);
    if (r.dbus_id) write_file(sys.dbus_id, r.dbus_id);
    identity_facts f = sample_facts();
    set(f.os, r.os);
    identity_complete(f, sys.sources());
    EXPECT_STREQ(f.distro, r.distro) << r.os;
    EXPECT_STREQ(f.distro_version, r.version) << r.os;
    EXPECT_STREQ(f.device_type, r.type) << r.os;
    EXPECT_STREQ(f.machine_id, r.want_id) << r.os;
  }
}

TEST(IdentityComplete, ReplacesControlBytes) {
  fake_system sys;
  write_file(sys.os_release, "ID=deb\x01ian\n");
  write_file(sys.machine_id, "id\x02x\n");
  identity_facts f = sample_facts();
  set(f.hostname, "my\thost\nname");
  set(f.user,
      "a\x1f"
      "b\x7f"
      "c\xc3\xa9");
  set(f.cwd, "/tmp/\r");
  identity_complete(f, sys.sources());
  EXPECT_STREQ(f.hostname, "my host name");
  EXPECT_STREQ(f.user,
               "a b\x7f"
               "c\xc3\xa9");
  EXPECT_STREQ(f.cwd, "/tmp/ ");
  EXPECT_STREQ(f.distro, "deb ian");
  EXPECT_STREQ(f.machine_id, "id x");
}

TEST(IdentityAccount, FallbacksFieldByField) {
  const std::string long_home = e_acute(200, "/h");
  const std::string cut_home = e_acute(126, "/h");
  struct row {
    const char* name;
    const char* shell;
    const char* home;
    const char* want_user;
    const char* want_shell;
    const char* want_home;
  };
  const row rows[] = {
      {"ann", "/bin/zsh", "/home/ann", "ann", "/bin/zsh", "/home/ann"},
      {nullptr, nullptr, nullptr, "unknown", "/bin/sh", "/"},
      {"ann", nullptr, "/home/ann", "ann", "/bin/sh", "/home/ann"},
      {nullptr, "/bin/zsh", nullptr, "unknown", "/bin/zsh", "/"},
      // Cut to the 255 bytes the field holds, on a character boundary.
      {"ann", nullptr, long_home.c_str(), "ann", "/bin/sh", cut_home.c_str()},
  };
  for (const auto& r : rows) {
    identity_facts f{};
    identity_set_account(f, r.name, r.shell, r.home);
    EXPECT_STREQ(f.user, r.want_user);
    EXPECT_STREQ(f.shell, r.want_shell);
    EXPECT_STREQ(f.home, r.want_home);
  }
}

TEST(IdentityWrite, BareAndWrappedInMemberOrder) {
  const std::string object =
      "{\"edge_version\":\"v1.4.6\",\"os\":\"Linux\",\"arch\":\"x86_64\",\"hostname\":\"box\","
      "\"kernel\":\"6.1.0\",\"distro\":\"debian\",\"distro_version\":\"12\",\"deviceType\":\"PC\","
      "\"user\":\"ann\",\"shell\":\"/bin/bash\",\"home\":\"/home/ann\",\"cwd\":\"/home/ann/src\","
      "\"machine_id\":\"abc123\"}";
  char out[identity_text_size];
  identity_facts f = sample_facts();
  ASSERT_EQ(identity_write(out, f, identity_form::bare), static_cast<int>(object.size()));
  EXPECT_EQ(std::string(out), object);
  const std::string wrapped = "{\"type\":\"identity\",\"data\":" + object + "}";
  ASSERT_EQ(identity_write(out, f, identity_form::wrapped), static_cast<int>(wrapped.size()));
  EXPECT_EQ(std::string(out), wrapped);

  // Without a machine id: twelve members ending with "cwd"; empty values stay.
  f.machine_id[0] = '\0';
  f.distro_version[0] = '\0';
  set(f.hostname, "say \"hi\"");
  ASSERT_GT(identity_write(out, f, identity_form::bare), 0);
  const std::string text = out;
  EXPECT_NE(text.find("\"hostname\":\"say \\\"hi\\\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"distro_version\":\"\","), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(",\"cwd\":\"/home/ann/src\"}")) << text;
  EXPECT_EQ(text.find("machine_id"), std::string::npos);
}

TEST(IdentityWrite, TextAndTerminatorWithin1023Bytes) {
  identity_facts f = sample_facts();
  set(f.home, std::string(255, 'h'));
  set(f.shell, std::string(127, 's'));
  char out[identity_text_size];
  set(f.cwd, "");
  const int base = identity_write(out, f, identity_form::wrapped);
  ASSERT_GT(base, 0);
  // Grow the working directory until the text is 1022 bytes: the last that fits.
  const size_t room = 1022 - static_cast<size_t>(base);
  ASSERT_LT(room, sizeof f.cwd);
  set(f.cwd, std::string(room, 'c'));
  EXPECT_EQ(identity_write(out, f, identity_form::wrapped), 1022);
  EXPECT_EQ(std::strlen(out), 1022u);
  set(f.cwd, std::string(room + 1, 'c'));
  EXPECT_EQ(identity_write(out, f, identity_form::wrapped), -1);
  // The bare form is shorter by the envelope and still fits.
  EXPECT_GT(identity_write(out, f, identity_form::bare), 0);
}

// Runs `body` with the working directory changed, then changes it back.
template <typename Body>
void in_directory(const std::string& path, Body body) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(path.c_str()), 0);
  body();
  ASSERT_EQ(chdir(old), 0);
}

TEST(BuildIdentity, DescribesThisMachine) {
  char out[identity_text_size];
  const int len = build_identity(out, identity_form::bare);
  ASSERT_GT(len, 0);
  const std::string text(out, static_cast<size_t>(len));
  EXPECT_EQ(std::strlen(out), static_cast<size_t>(len));
  EXPECT_TRUE(text.starts_with("{\"edge_version\":\"v1.4.6\",\"os\":\"Linux\",\"arch\":\""))
      << text;
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_NE(text.find(std::string("\"cwd\":\"") + cwd + "\""), std::string::npos) << text;
  const int wrapped = build_identity(out, identity_form::wrapped);
  EXPECT_EQ(wrapped, len + static_cast<int>(std::strlen("{\"type\":\"identity\",\"data\":}")));
  EXPECT_TRUE(std::string(out).starts_with("{\"type\":\"identity\",\"data\":{\"edge_version\""));
}

TEST(BuildIdentity, OverlongWorkingDirectoryReportsRoot) {
  temp_dir dir;
  std::string deep = dir.path();
  while (deep.size() <= 600) deep += "/" + std::string(50, 'd');
  std::filesystem::create_directories(deep);
  in_directory(deep, [] {
    char out[identity_text_size];
    ASSERT_GT(build_identity(out, identity_form::bare), 0);
    EXPECT_NE(std::string(out).find("\"cwd\":\"/\""), std::string::npos) << out;
  });
}

}  // namespace
