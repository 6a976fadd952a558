// The program's command line as a user sees it: texts, streams and statuses.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/param_name.h"
#include "support/test_support.h"

namespace {

using test_support::run;
using test_support::run_options;
using test_support::run_result;

// Runs the program with a scratch HOME so nothing reaches the real one.
class Cli : public ::testing::Test {
 protected:
  run_result qb(std::vector<std::string> args) {
    args.insert(args.begin(), test_support::program_path());
    run_options opts;
    opts.env["HOME"] = home_.path();
    opts.env["XDG_CONFIG_HOME"] = home_.file(".config");
    // Anything that reaches for the backend finds a closed loopback port.
    opts.env["NOISE_BACKEND_HOST"] = "127.0.0.1";
    opts.env["NOISE_BACKEND_PORT"] = "1";
    opts.timeout_ms = 10000;
    return run(args, opts);
  }
  test_support::temp_dir home_;
};

const std::string banner =
    "quillmote-bridge v1.4.6 \xE2\x80\x94 Quillmote bridge\n"
    "\n"
    "Usage: quillmote-bridge [command] [options]\n"
    "\n"
    "  (no args)            run the bridge (logs in on first run)\n"
    "  login                log in this device  [--token T] [--device-name NAME]\n"
    "  logout               remove credentials\n"
    "  whoami               show current user/device\n"
    "  enroll               print a token to provision another device\n"
    "\n"
    "  -h, --help           show this help\n"
    "  -v, --version        print version\n"
    "\n"
    "Docs: https://docs.quillmote.dev/bridge\n";

struct expected_run {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const expected_run& e, std::ostream* os) {
  for (const auto& a : e.args) *os << a << ' ';
}

class CliTexts : public Cli, public ::testing::WithParamInterface<expected_run> {};

TEST_P(CliTexts, PrintsExactTextsOnTheRightStream) {
  const expected_run& e = GetParam();
  run_result r = qb(e.args);
  EXPECT_EQ(r.status, e.status);
  EXPECT_EQ(r.out, e.out);
  EXPECT_EQ(r.err, e.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliTexts,
    ::testing::Values(
        expected_run{"VersionLong", {"--version"}, 0, "v1.4.6\n", ""},
        expected_run{"VersionShort", {"-v"}, 0, "v1.4.6\n", ""},
        expected_run{"VersionWord", {"version"}, 0, "v1.4.6\n", ""},
        expected_run{"HelpLong", {"--help"}, 0, banner, ""},
        expected_run{"HelpShort", {"-h"}, 0, banner, ""},
        expected_run{"HelpWithValue", {"--help=x"}, 0, banner, ""},
        expected_run{"HelpAfterOption", {"--host", "h", "-h"}, 0, banner, ""},
        expected_run{"LoginUsage",
                     {"login", "-h"},
                     0,
                     "Usage: quillmote-bridge login [--device-name NAME] [--token TOKEN]\n",
                     ""},
        expected_run{
            "EnrollUsage", {"enroll", "--help"}, 0, "Usage: quillmote-bridge enroll\n", ""},
        expected_run{"LogoutUsage", {"logout", "-h"}, 0, "Usage: quillmote-bridge logout\n", ""},
        expected_run{"WhoamiUsage", {"whoami", "-h"}, 0, "Usage: quillmote-bridge whoami\n", ""},
        // Version words count only as the command word.
        expected_run{"VersionWordAfterOptions",
                     {"--port", "4000", "-v"},
                     1,
                     "",
                     "error: unknown option -v\nUsage: quillmote-bridge \n"},
        expected_run{"UnknownOption",
                     {"whoami", "--bogus"},
                     1,
                     "",
                     "error: unknown option --bogus\nUsage: quillmote-bridge whoami\n"},
        expected_run{"MissingValue",
                     {"login", "--token"},
                     1,
                     "",
                     "error: missing value for --token\n"
                     "Usage: quillmote-bridge login [--device-name NAME] [--token TOKEN]\n"},
        expected_run{"AmbiguousPrefix",
                     {"--p", "80"},
                     1,
                     "",
                     "error: unknown option --p\nUsage: quillmote-bridge \n"},
        expected_run{"UnknownInCluster",
                     {"enroll", "-xT5"},
                     1,
                     "",
                     "error: unknown option -xT5\nUsage: quillmote-bridge enroll\n"},
        // enroll takes no profile option.
        expected_run{"EnrollHasNoProfile",
                     {"enroll", "--profile", "x"},
                     1,
                     "",
                     "error: unknown option --profile\nUsage: quillmote-bridge enroll\n"},
        // An error before the help option wins; help before an error wins.
        expected_run{"ErrorBeforeHelpWins",
                     {"logout", "-z", "-h"},
                     1,
                     "",
                     "error: unknown option -z\nUsage: quillmote-bridge logout\n"},
        expected_run{"HelpBeforeErrorWins",
                     {"logout", "-h", "-z"},
                     0,
                     "Usage: quillmote-bridge logout\n",
                     ""}),
    test_support::row_name());

struct bad_profile_case {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const bad_profile_case& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class CliBadProfile : public Cli, public ::testing::WithParamInterface<bad_profile_case> {};

TEST_P(CliBadProfile, ExitsWithStatusTwoAndDoesNothingElse) {
  run_result r = qb(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid profile name 'a b' (allowed: A-Z a-z 0-9 . _ -)\n");
}

INSTANTIATE_TEST_SUITE_P(Table, CliBadProfile,
                         ::testing::Values(bad_profile_case{"Logout", {"logout", "-P", "a b"}},
                                           bad_profile_case{"Login", {"login", "--profile=a b"}},
                                           bad_profile_case{"WhoamiAfterOperand",
                                                            {"whoami", "x", "-P", "a b"}},
                                           bad_profile_case{"BridgeRun", {"--profile", "a b"}}),
                         test_support::row_name());

TEST_F(Cli, UnknownCommandWordIsAnOperandOfTheBridgeRun) {
  // "help" is not a command: the program goes on into the bridge run rather
  // than printing usage or an option error.
  run_result r = qb({"help"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("No device credentials found. Starting login...\n\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
  EXPECT_NE(r.status, 0);
}

// A copy of the program in a scratch directory, so an update can replace it.
class SelfUpdate : public Cli {
 protected:
  void SetUp() override {
    exe_ = dir_.file("qb");
    std::filesystem::copy_file(test_support::program_path(), exe_);
    ::chmod(exe_.c_str(), 0755);
  }
  // Places a shell script as the pending update.
  void place_update(mode_t mode) {
    test_support::write_file(exe_ + ".new", update_script_);
    ::chmod((exe_ + ".new").c_str(), mode);
  }
  run_result start(const std::string& arg) {
    run_options opts;
    opts.env["HOME"] = home_.path();
    return run({exe_, arg}, opts);
  }
  test_support::temp_dir dir_;
  std::string exe_;
  const std::string update_script_ = "#!/bin/sh\necho updated\n";
};

TEST_F(SelfUpdate, SwapsInPendingUpdateBeforeAnyCommand) {
  place_update(0755);
  run_result first = start("--version");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "v1.4.6\n");  // the running image is still the old one
  EXPECT_EQ(first.err, "update: swapped in new binary at " + exe_ + "\n");
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  EXPECT_EQ(test_support::read_file(exe_), update_script_);

  run_result second = start("--version");  // the next start runs the new file
  EXPECT_EQ(second.out, "updated\n");
}

// The user's own private group: named after the user, with no member but the
// user (listed, or by having it as primary group). Its gid, or -1.
long private_group_of_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return -1;
  const std::string user = pw->pw_name;
  const gid_t gid = pw->pw_gid;
  const group* gr = ::getgrgid(gid);
  if (gr == nullptr || user != gr->gr_name) return -1;
  for (char** m = gr->gr_mem; *m != nullptr; ++m)
    if (user != *m) return -1;
  ::setpwent();
  bool shared = false;
  while (const passwd* other = ::getpwent())
    if (other->pw_gid == gid && user != other->pw_name) shared = true;
  ::endpwent();
  return shared ? -1 : static_cast<long>(gid);
}

struct update_case {
  const char* name;
  mode_t mode;
  bool other_owner;  // owned by an unprivileged user other than us
  bool other_group;  // in a group that is not the user's private group ("nogroup")
  bool symlink;
  const char* why;  // nullptr: swapped in
};

class SelfUpdateCandidate : public SelfUpdate, public ::testing::WithParamInterface<update_case> {};

// Only a file that nobody but this user can change is swapped in; group write
// is allowed when the group is the user's own private group (the default with
// a umask of 002), since that adds nobody.
TEST_P(SelfUpdateCandidate, IsSwappedInOnlyWhenNobodyElseCanChangeIt) {
  const update_case& c = GetParam();
  if ((c.other_owner || c.other_group) && ::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's owner or group needs root";
  }
  if (c.symlink) {
    test_support::write_file(dir_.file("elsewhere"), update_script_);
    std::filesystem::create_symlink(dir_.file("elsewhere"), exe_ + ".new");
  } else {
    place_update(c.mode);
    constexpr uid_t unprivileged = 65534;  // "nobody" and "nogroup" on Debian
    if (c.other_owner) {
      ASSERT_EQ(::chown((exe_ + ".new").c_str(), unprivileged, unprivileged), 0);
    } else if (c.other_group) {
      ASSERT_EQ(::chown((exe_ + ".new").c_str(), ::geteuid(), unprivileged), 0);
    } else {
      // A file created here is in the user's primary group.
      if (private_group_of_user() < 0) GTEST_SKIP() << "the user has no private group";
    }
    ::chmod((exe_ + ".new").c_str(), c.mode);  // chown clears set-id bits only
  }
  std::string before = test_support::read_file(exe_);
  run_result r = start("-v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "v1.4.6\n");
  if (c.why == nullptr) {
    EXPECT_EQ(r.err, "update: swapped in new binary at " + exe_ + "\n");
    EXPECT_EQ(test_support::read_file(exe_), update_script_);
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  } else {
    EXPECT_EQ(r.err, "update: left " + exe_ + ".new in place: " + c.why + "\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(exe_ + ".new")));
    EXPECT_EQ(test_support::read_file(exe_), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelfUpdateCandidate,
    ::testing::Values(
        update_case{"WorldWritable", 0777, false, false, false, "writable by group or others"},
        update_case{"OtherWritable", 0757, false, false, false, "writable by group or others"},
        update_case{"GroupWritableInThePrivateGroup", 0775, false, false, false, nullptr},
        update_case{"GroupWritableInAnotherGroup", 0775, false, true, false,
                    "writable by group or others"},
        update_case{"NotGroupWritableInAnotherGroup", 0755, false, true, false, nullptr},
        update_case{"OtherOwner", 0755, true, false, false, "owned by another user"},
        update_case{"SymbolicLink", 0, false, false, true, "not a regular file"}),
    test_support::row_name());

TEST_F(SelfUpdate, NoCandidateNoMessage) {
  run_result r = start("--version");
  EXPECT_EQ(r.out, "v1.4.6\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
