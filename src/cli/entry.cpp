#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/credentials.h"
#include "account/enrolment.h"
#include "account/login.h"
#include "account/logout.h"
#include "account/whoami.h"
#include "cli/options.h"
#include "cli/self_update.h"
#include "cli/supervisor.h"
#include "platform/process.h"
#include "util/version.h"

namespace {

constexpr long default_enrol_ttl_seconds = 300;

constexpr long_option run_options[] = {
    {"help", 0, 'h'}, {"host", 1, 'H'}, {"port", 1, 'p'}, {"profile", 1, 'P'}, {nullptr, 0, 0}};
constexpr long_option login_options[] = {
    {"help", 0, 'h'}, {"device-name", 1, 'n'}, {"token", 1, 't'}, {"host", 1, 'H'},
    {"port", 1, 'p'}, {"profile", 1, 'P'},     {nullptr, 0, 0}};
constexpr long_option enroll_options[] = {
    {"help", 0, 'h'}, {"ttl", 1, 'T'}, {"host", 1, 'H'}, {"port", 1, 'p'}, {nullptr, 0, 0}};
constexpr long_option profile_only_options[] = {
    {"help", 0, 'h'}, {"profile", 1, 'P'}, {nullptr, 0, 0}};

enum class command { run, login, enroll, logout, whoami };

struct command_spec {
  command cmd;
  const char* word;
  const char* short_options;
  const long_option* long_options;
  const char* synopsis;
};

constexpr command_spec commands[] = {
    {command::login, "login", "hn:t:H:p:P:", login_options,
     "login [--device-name NAME] [--token TOKEN]"},
    {command::logout, "logout", "hP:", profile_only_options, "logout"},
    {command::enroll, "enroll", "hT:H:p:", enroll_options, "enroll"},
    {command::whoami, "whoami", "hP:", profile_only_options, "whoami"},
};
constexpr command_spec run_mode = {command::run, "", "hH:p:P:", run_options, ""};

constexpr const char* version_words[] = {"--version", "-v", "version"};

constexpr char banner[] =
    "quillmote-bridge " QB_VERSION_TEXT
    " \xE2\x80\x94 Quillmote bridge\n"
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
    "Docs: " QB_DOCS_URL "\n";

// The options a command was given; absent values stay null.
struct parsed_options {
  const char* host = nullptr;
  const char* port = nullptr;
  const char* profile = nullptr;
  const char* device_name = nullptr;
  const char* token = nullptr;
  const char* ttl = nullptr;
};

// Parses every option of one command; the last of repeated options wins.
// Returns the exit status when parsing ends the command (help, an option
// error), or -1 when the command goes on.
int parse_command(const command_spec& spec, int argc, char** argv, parsed_options& out) {
  option_cursor cursor;
  for (;;) {
    int c = parse_options(cursor, argc, argv, spec.short_options, spec.long_options);
    if (c == -1) return -1;
    if (c == option_unknown || c == option_missing_value) {
      std::fprintf(
          stderr,
          c == option_unknown ? "error: unknown option %s\n" : "error: missing value for %s\n",
          argv[cursor.scan_index]);
      print_usage(stderr, spec.synopsis);
      return 1;
    }
    switch (c) {
      case 'h':
        if (spec.cmd == command::run)
          std::fputs(banner, stdout);
        else
          print_usage(stdout, spec.synopsis);
        return 0;
      case 'H':
        out.host = cursor.value;
        break;
      case 'p':
        out.port = cursor.value;
        break;
      case 'P':
        out.profile = cursor.value;
        break;
      case 'n':
        out.device_name = cursor.value;
        break;
      case 't':
        out.token = cursor.value;
        break;
      case 'T':
        out.ttl = cursor.value;
        break;
      default:
        break;
    }
  }
}

// Selects the profile named by an option; false (status 2) for a bad name.
bool apply_profile(const char* profile) {
  return !profile || select_profile(profile) == 0;
}

constexpr int exit_invalid_profile = 2;

int run_command(const command_spec& spec, int argc, char** argv) {
  parsed_options opts;
  if (int status = parse_command(spec, argc, argv, opts); status >= 0) return status;
  switch (spec.cmd) {
    case command::logout:
      if (!apply_profile(opts.profile)) return exit_invalid_profile;
      return logout_profile();
    case command::whoami:
      if (!apply_profile(opts.profile)) return exit_invalid_profile;
      return show_whoami();
    case command::enroll: {
      long ttl = opts.ttl ? std::strtol(opts.ttl, nullptr, 10) : default_enrol_ttl_seconds;
      return mint_enrolment_token(ttl, opts.host, opts.port);
    }
    case command::login: {
      if (!apply_profile(opts.profile)) return exit_invalid_profile;
      int status = login_device(opts.device_name, opts.token, opts.host, opts.port);
      if (status != 0) return status;
      // A fresh login goes straight on into the bridge, with the profile it
      // selected and the default endpoint.
      return run_bridge(nullptr, nullptr);
    }
    case command::run:
      if (!apply_profile(opts.profile)) return exit_invalid_profile;
      return run_bridge(opts.host, opts.port);
  }
  return 1;
}

}  // namespace

int cli_main(int argc, char** argv) {
  // Whatever the command, the process holds secrets: none of its memory is
  // left in a core file or open to the user's other programs.
  process_keep_private();
  self_update(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) return run_bridge(nullptr, nullptr);

  for (const command_spec& spec : commands) {
    if (std::strcmp(argv[1], spec.word) == 0) return run_command(spec, argc - 1, argv + 1);
  }
  for (const char* word : version_words) {
    if (std::strcmp(argv[1], word) == 0) {
      std::fputs(QB_VERSION_TEXT "\n", stdout);
      return 0;
    }
  }
  return run_command(run_mode, argc, argv);
}
