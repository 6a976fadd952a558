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
    "  profiles             list the stored profiles\n"
    "  enroll               print a token to provision another device\n"
    "\n"
    "Options of the bridge:\n"
    "  -H, --host HOST      backend host (default: the profile's, else\n"
    "                       NOISE_BACKEND_HOST, else api.quillmote.dev)\n"
    "  -p, --port PORT      bridge port (default: BRIDGE_PORT, else 4000 for a\n"
    "                       loopback host, else 80)\n"
    "  -P, --profile NAME   credentials profile (default: default)\n"
    "      --no-browser     at a first-run login, only print the address and code\n"
    "  -h, --help           show this help\n"
    "  -v, --version        print version\n"
    "\n"
    "Environment: BRIDGE_PORT, BRIDGE_MAX_SESSIONS, BRIDGE_CONFINE, BRIDGE_AUDIT_LOG,\n"
    "  BRIDGE_NO_BROWSER, NOISE_BACKEND_HOST, NOISE_BACKEND_PORT, NO_COLOR,\n"
    "  FORCE_COLOR, CLICOLOR_FORCE\n"
    "Each command has its own help: quillmote-bridge login --help\n"
    "\n"
    "Example: quillmote-bridge --profile work\n"
    "\n"
    "Docs: https://docs.quillmote.dev/bridge\n";

const std::string login_usage =
    "Usage: quillmote-bridge login [--device-name NAME] [--token TOKEN] [--host HOST] [--port "
    "PORT] [--profile NAME] [--no-browser]\n";
const std::string enroll_usage =
    "Usage: quillmote-bridge enroll [--ttl SECONDS] [--host HOST] [--port PORT]\n";
const std::string logout_usage = "Usage: quillmote-bridge logout [--profile NAME]\n";
const std::string whoami_usage = "Usage: quillmote-bridge whoami [--profile NAME]\n";
const std::string run_usage =
    "Usage: quillmote-bridge [--host HOST] [--port PORT] [--profile NAME] [--no-browser]\n";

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
        // Version words count only as the command word.
        expected_run{"VersionWordAfterOptions",
                     {"--port", "4000", "-v"},
                     1,
                     "",
                     "error: unknown option -v\n" + run_usage},
        expected_run{"UnknownOption",
                     {"whoami", "--bogus"},
                     1,
                     "",
                     "error: unknown option --bogus\n" + whoami_usage},
        expected_run{"MissingValue",
                     {"login", "--token"},
                     1,
                     "",
                     "error: missing value for --token\n" + login_usage},
        expected_run{
            "AmbiguousPrefix", {"--p", "80"}, 1, "", "error: unknown option --p\n" + run_usage},
        expected_run{"UnknownInCluster",
                     {"enroll", "-xT5"},
                     1,
                     "",
                     "error: unknown option -xT5\n" + enroll_usage},
        // enroll takes no profile option.
        expected_run{"EnrollHasNoProfile",
                     {"enroll", "--profile", "x"},
                     1,
                     "",
                     "error: unknown option --profile\n" + enroll_usage},
        // An error before the help option wins; help before an error wins.
        expected_run{"ErrorBeforeHelpWins",
                     {"logout", "-z", "-h"},
                     1,
                     "",
                     "error: unknown option -z\n" + logout_usage}),
    test_support::row_name());

TEST_F(Cli, HelpBeforeErrorWins) {
  run_result r = qb({"logout", "-h", "-z"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, qb({"logout", "--help"}).out);
  EXPECT_EQ(r.out.rfind(logout_usage, 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

struct help_case {
  const char* name;
  std::string command;
  std::string usage;
  std::vector<std::string> options;  // every option the command takes
  std::vector<std::string> env;      // the environment variables it reads
};

class CliHelp : public Cli, public ::testing::WithParamInterface<help_case> {};

// Each command's help names every option it takes, its environment and one
// example of itself.
TEST_P(CliHelp, ListsEveryOptionTheEnvironmentAndAnExample) {
  const help_case& c = GetParam();
  for (const char* flag : {"-h", "--help"}) {
    run_result r = qb({c.command, flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    for (const std::string& option : c.options) {
      EXPECT_NE(r.out.find("  " + option), std::string::npos) << option << " in\n" << r.out;
      EXPECT_NE(c.usage.find("[" + option.substr(option.find("--"))), std::string::npos)
          << option << " in the usage line";
    }
    for (const std::string& var : c.env)
      EXPECT_NE(r.out.find(var), std::string::npos) << var << " in\n" << r.out;
    EXPECT_NE(r.out.find("Example: quillmote-bridge " + c.command), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliHelp,
    ::testing::Values(
        help_case{"Login",
                  "login",
                  login_usage,
                  {"-n, --device-name NAME", "-t, --token TOKEN", "-H, --host HOST",
                   "-p, --port PORT", "-P, --profile NAME", "    --no-browser"},
                  {"NOISE_BACKEND_HOST", "NOISE_BACKEND_PORT", "BRIDGE_NO_BROWSER", "BRIDGE_PORT"}},
        help_case{"Enroll",
                  "enroll",
                  enroll_usage,
                  {"-T, --ttl SECONDS", "-H, --host HOST", "-p, --port PORT"},
                  {"NOISE_BACKEND_HOST", "NOISE_BACKEND_PORT"}},
        help_case{"Logout", "logout", logout_usage, {"-P, --profile NAME"}, {"XDG_CONFIG_HOME"}},
        help_case{"Whoami", "whoami", whoami_usage, {"-P, --profile NAME"}, {"XDG_CONFIG_HOME"}},
        help_case{
            "Profiles", "profiles", "Usage: quillmote-bridge profiles\n", {}, {"XDG_CONFIG_HOME"}}),
    test_support::row_name());

TEST_F(Cli, BridgeHelpListsItsOptions) {
  run_result r = qb({"--help"});
  for (const char* option : {"--host HOST", "--port PORT", "--profile NAME", "--no-browser"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_NE(run_usage.find(std::string("[") + option), std::string::npos) << option;
  }
}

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

struct typo_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

void PrintTo(const typo_case& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class CliTypo : public Cli, public ::testing::WithParamInterface<typo_case> {};

// A word that is no command, or a value that cannot be meant, is an error: it
// never starts the bridge, nor in a fresh home a login.
TEST_P(CliTypo, IsAnErrorThatStartsNothing) {
  const typo_case& c = GetParam();
  run_result r = qb(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_FALSE(std::filesystem::exists(home_.file(".config/quillmote")));
}

const std::string unknown_tail =
    "'; commands: login, enroll, logout, whoami, profiles, version\n"
    "Run `quillmote-bridge --help` for the options.\n";
const std::string empty_token =
    "error: --token is empty (an unset variable?); give the token `quillmote-bridge enroll` "
    "printed, or leave --token out to log in in a browser\n";
std::string bad_port(const std::string& v) {
  return "error: invalid --port '" + v + "': give the backend's RPC port, 1 to 65535\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliTypo,
    ::testing::Values(
        typo_case{"Logni", {"logni"}, 2, "error: unknown command 'logni" + unknown_tail},
        typo_case{"Status", {"status"}, 2, "error: unknown command 'status" + unknown_tail},
        typo_case{"Help", {"help"}, 2, "error: unknown command 'help" + unknown_tail},
        typo_case{"WordBeforeOptions",
                  {"whoam", "--profile", "p"},
                  2,
                  "error: unknown command 'whoam" + unknown_tail},
        typo_case{"ControlBytesShownAsMarks",
                  {"\x1b[2Jx"},
                  2,
                  "error: unknown command '?[2Jx" + unknown_tail},
        typo_case{"EmptyToken", {"login", "--token", ""}, 2, empty_token},
        typo_case{"EmptyTokenWithEquals", {"login", "--token="}, 2, empty_token},
        typo_case{"PortZero", {"login", "--port", "0"}, 2, bad_port("0")},
        typo_case{"PortTooBig", {"login", "--port", "65536"}, 2, bad_port("65536")},
        typo_case{"PortNotANumber", {"login", "--port", "14100x"}, 2, bad_port("14100x")},
        typo_case{"PortEmpty", {"enroll", "--port", ""}, 2, bad_port("")},
        typo_case{"PortNegative", {"enroll", "-p", "-1"}, 2, bad_port("-1")},
        typo_case{"PortHuge",
                  {"enroll", "--port=99999999999999999999"},
                  2,
                  bad_port("99999999999999999999")}),
    test_support::row_name());

// A copy of the program in a scratch directory, so an update can replace it.
class SelfUpdate : public Cli {
 protected:
  void SetUp() override {
    exe_ = dir_.file("qb");
    std::filesystem::copy_file(test_support::program_path(), exe_);
    ::chmod(exe_.c_str(), 0755);
    program_ = test_support::read_file(exe_);
    // A real program that differs from the running one: bytes after the
    // end of an ELF file are never loaded.
    update_ = program_ + "\nanother build\n";
  }
  // Places the given bytes as the pending update.
  void place_update(mode_t mode, const std::string& bytes) {
    test_support::write_file(exe_ + ".new", bytes);
    ::chmod((exe_ + ".new").c_str(), mode);
  }
  void place_update(mode_t mode) { place_update(mode, update_); }
  run_result start(const std::string& arg) {
    run_options opts;
    opts.env["HOME"] = home_.path();
    return run({exe_, arg}, opts);
  }
  bool holds(const std::string& path, const std::string& bytes) {
    return test_support::read_file(path) == bytes;
  }
  // Whether this build's programs start when executed directly. Under an
  // emulator (a cross build's tests) they do not, so the update's start
  // check cannot run a candidate and no swap can be seen.
  bool starts_natively() {
    const std::string system_program = test_support::read_file("/bin/true");
    return system_program.size() > 20 && system_program.substr(18, 2) == program_.substr(18, 2);
  }
  test_support::temp_dir dir_;
  std::string exe_;
  std::string program_;
  std::string update_;
};

TEST_F(SelfUpdate, SwapsInPendingUpdateBeforeAnyCommandAndKeepsTheOldOne) {
  if (!starts_natively()) GTEST_SKIP() << "an update of this build cannot be started here";
  place_update(0755);
  run_result first = start("--version");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "v1.4.6\n");  // the running image is still the old one
  EXPECT_EQ(first.err, "update: swapped in new binary at " + exe_ + "\n");
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  EXPECT_TRUE(holds(exe_, update_));
  EXPECT_TRUE(holds(exe_ + ".old", program_));

  run_result second = start("--version");  // the next start runs the new file
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "v1.4.6\n");
  EXPECT_EQ(second.err, "");
}

struct broken_update_case {
  const char* name;
  std::string bytes;  // "<program>" stands for the program's own bytes
  std::string why;
};

class SelfUpdateBroken : public SelfUpdate,
                         public ::testing::WithParamInterface<broken_update_case> {};

// What is not this system's program, or does not start, is never swapped in:
// the install keeps working and the message says why.
TEST_P(SelfUpdateBroken, LeavesTheCurrentProgramAndSaysWhy) {
  const broken_update_case& c = GetParam();
  std::string bytes = c.bytes;
  if (bytes == "<other-arch>") {
    bytes = program_;
    bytes[18] = static_cast<char>(bytes[18] == 0x28 ? 0x3e : 0x28);  // EM_ARM or EM_X86_64
    bytes[19] = 0;
  } else if (bytes == "<false>" || bytes == "<true>") {
    bytes = test_support::read_file(bytes == "<false>" ? "/bin/false" : "/bin/true");
    ASSERT_GT(bytes.size(), 20u);
    // Under an emulator the system's own programs are of another machine.
    if (bytes.substr(18, 2) != program_.substr(18, 2))
      GTEST_SKIP() << "the system's programs are not of this program's architecture";
  }
  place_update(0755, bytes);
  run_result r = start("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "v1.4.6\n");
  EXPECT_EQ(r.err, "update: left " + exe_ + ".new in place: " + c.why + "\n");
  EXPECT_TRUE(holds(exe_, program_));
  EXPECT_TRUE(holds(exe_ + ".new", bytes));
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelfUpdateBroken,
    ::testing::Values(broken_update_case{"Script", "#!/bin/sh\necho updated\n",
                                         "it is a script, not the program"},
                      broken_update_case{"TextFile", "a text file named like an update\n",
                                         "it is not an ELF executable"},
                      broken_update_case{"Empty", "", "it is not an ELF executable"},
                      broken_update_case{"OtherArchitecture", "<other-arch>",
                                         "it is an executable for another architecture"},
                      broken_update_case{
                          "FailsToRun", "<false>",
                          "`--version` did not run (it failed to start, failed or hung)"},
                      broken_update_case{"PrintsNoVersion", "<true>",
                                         "its `--version` does not print a version"}),
    test_support::row_name());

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
  if (c.why == nullptr && !starts_natively())
    GTEST_SKIP() << "an update of this build cannot be started here";
  if ((c.other_owner || c.other_group) && ::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's owner or group needs root";
  }
  if (c.symlink) {
    test_support::write_file(dir_.file("elsewhere"), update_);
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
    EXPECT_TRUE(holds(exe_, update_));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  } else {
    EXPECT_EQ(r.err, "update: left " + exe_ + ".new in place: " + c.why + "\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(exe_ + ".new")));
    EXPECT_TRUE(holds(exe_, before));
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
