#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "account/credentials.h"
#include "account/enrolment.h"
#include "account/login.h"
#include "account/logout.h"
#include "account/whoami.h"
#include "cli/options.h"
#include "cli/self_update.h"
#include "cli/supervisor.h"
#include "platform/process.h"
#include "util/console.h"
#include "util/version.h"

namespace {

constexpr long default_enrol_ttl_seconds = 300;

constexpr long_option run_options[] = {{"help", 0, 'h'},       {"host", 1, 'H'},
                                       {"port", 1, 'p'},       {"profile", 1, 'P'},
                                       {"no-browser", 0, 'B'}, {nullptr, 0, 0}};
constexpr long_option login_options[] = {
    {"help", 0, 'h'}, {"device-name", 1, 'n'}, {"token", 1, 't'},      {"host", 1, 'H'},
    {"port", 1, 'p'}, {"profile", 1, 'P'},     {"no-browser", 0, 'B'}, {nullptr, 0, 0}};
constexpr long_option enroll_options[] = {
    {"help", 0, 'h'}, {"ttl", 1, 'T'}, {"host", 1, 'H'}, {"port", 1, 'p'}, {nullptr, 0, 0}};
constexpr long_option profile_only_options[] = {
    {"help", 0, 'h'}, {"profile", 1, 'P'}, {nullptr, 0, 0}};
constexpr long_option help_only_options[] = {{"help", 0, 'h'}, {nullptr, 0, 0}};

enum class command { run, login, enroll, logout, whoami, profiles };

struct command_spec {
  command cmd;
  const char* word;
  const char* short_options;
  const long_option* long_options;
  const char* synopsis;
  const char* help;  // what follows the usage line in --help
};

constexpr char login_help[] =
    "\n"
    "Logs this device in, by a code approved in a browser or with an enrolment\n"
    "token from `quillmote-bridge enroll`, then runs the bridge.\n"
    "\n"
    "  -n, --device-name NAME  the name the device shows (with --token: letters,\n"
    "                          digits and _, at most 64)\n"
    "  -t, --token TOKEN       redeem an enrolment token instead of a browser approval\n"
    "  -H, --host HOST         backend host (default: the profile's, else\n"
    "                          NOISE_BACKEND_HOST, else api.quillmote.dev)\n"
    "  -p, --port PORT         the backend's RPC port (default: the profile's, else\n"
    "                          NOISE_BACKEND_PORT, else 14100 for a local host, 4100)\n"
    "  -P, --profile NAME      the credentials profile (default: default)\n"
    "      --no-browser        only print the approval address and code\n"
    "  -h, --help              show this help\n"
    "\n"
    "Environment: NOISE_BACKEND_HOST, NOISE_BACKEND_PORT, BRIDGE_NO_BROWSER=1,\n"
    "  BRIDGE_PORT (the bridge that follows), NO_COLOR, FORCE_COLOR\n"
    "\n"
    "Example: quillmote-bridge login --profile work --host 127.0.0.1 --port 14100\n";

constexpr char enroll_help[] =
    "\n"
    "Prints a one-time token (alone on standard output) that enrols another machine\n"
    "into this device's account, and the command to run there.\n"
    "\n"
    "  -T, --ttl SECONDS       how long the token lives (default 300)\n"
    "  -H, --host HOST         backend host (default: the profile's, else\n"
    "                          NOISE_BACKEND_HOST, else api.quillmote.dev)\n"
    "  -p, --port PORT         the backend's RPC port (default: the profile's, else\n"
    "                          NOISE_BACKEND_PORT, else 14100 for a local host, 4100)\n"
    "  -h, --help              show this help\n"
    "\n"
    "Environment: NOISE_BACKEND_HOST, NOISE_BACKEND_PORT, NO_COLOR, FORCE_COLOR\n"
    "\n"
    "Example: quillmote-bridge enroll --ttl 600\n";

constexpr char logout_help[] =
    "\n"
    "Removes the profile's credentials from this machine.\n"
    "\n"
    "  -P, --profile NAME      the credentials profile (default: default)\n"
    "  -h, --help              show this help\n"
    "\n"
    "Environment: XDG_CONFIG_HOME (where the credentials are), NO_COLOR\n"
    "\n"
    "Example: quillmote-bridge logout --profile work\n";

constexpr char whoami_help[] =
    "\n"
    "Shows the user and device of the profile, and where its credentials are.\n"
    "\n"
    "  -P, --profile NAME      the credentials profile (default: default)\n"
    "  -h, --help              show this help\n"
    "\n"
    "Environment: XDG_CONFIG_HOME (where the credentials are)\n"
    "\n"
    "Example: quillmote-bridge whoami --profile work\n";

constexpr char profiles_help[] =
    "\n"
    "Lists every stored profile with its user, device and backend host.\n"
    "\n"
    "  -h, --help              show this help\n"
    "\n"
    "Environment: XDG_CONFIG_HOME (where the credentials are)\n"
    "\n"
    "Example: quillmote-bridge profiles\n";

constexpr command_spec commands[] = {
    {command::login, "login", "hn:t:H:p:P:", login_options,
     "login [--device-name NAME] [--token TOKEN] [--host HOST] [--port PORT] [--profile NAME] "
     "[--no-browser]",
     login_help},
    {command::logout, "logout", "hP:", profile_only_options, "logout [--profile NAME]",
     logout_help},
    {command::enroll, "enroll", "hT:H:p:", enroll_options,
     "enroll [--ttl SECONDS] [--host HOST] [--port PORT]", enroll_help},
    {command::whoami, "whoami", "hP:", profile_only_options, "whoami [--profile NAME]",
     whoami_help},
    {command::profiles, "profiles", "h", help_only_options, "profiles", profiles_help},
};
constexpr command_spec run_mode = {command::run,
                                   "",
                                   "hH:p:P:",
                                   run_options,
                                   "[--host HOST] [--port PORT] [--profile NAME] [--no-browser]",
                                   nullptr};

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
    "Docs: " QB_DOCS_URL "\n";

// The words that are commands, for the error on one that is not.
constexpr char command_words[] = "login, enroll, logout, whoami, profiles, version";

// Statuses of a command line that cannot be run as given.
constexpr int exit_usage = 2;
constexpr int exit_invalid_profile = 2;

// The options a command was given; absent values stay null.
struct parsed_options {
  const char* host = nullptr;
  const char* port = nullptr;
  const char* profile = nullptr;
  const char* device_name = nullptr;
  const char* token = nullptr;
  const char* ttl = nullptr;
  bool no_browser = false;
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
        if (spec.cmd == command::run) {
          std::fputs(banner, stdout);
        } else {
          print_usage(stdout, spec.synopsis);
          std::fputs(spec.help, stdout);
        }
        return 0;
      case 'B':
        out.no_browser = true;
        break;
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

// A port option of the account commands: 1 to 65535 in decimal digits only,
// else an error line and false.
bool port_ok(const char* port) {
  if (!port) return true;
  long v = 0;
  bool digits = *port != '\0';
  for (const char* p = port; *p && digits; ++p) {
    digits = *p >= '0' && *p <= '9';
    if (digits && v <= 65535) v = v * 10 + (*p - '0');
  }
  if (digits && v >= 1 && v <= 65535) return true;
  char shown[64];
  std::fprintf(stderr, "error: invalid --port '%s': give the backend's RPC port, 1 to 65535\n",
               console_safe(shown, std::string_view(port)));
  return false;
}

// The bridge of a named profile that is not stored: a typo would otherwise
// start a login of a new profile. Returns 0 when the bridge may go on.
int check_named_profile() {
  if (current_profile_flag()[0] == '\0') return 0;
  credential_set rec{};
  credentials_wipe_guard wiper{rec};
  char why[credentials_why_size];
  if (credentials_load_checked(rec, current_profile(), why) != credentials_found::no_profile)
    return 0;
  char list[512];
  credentials_profile_list(list);
  std::fprintf(stderr,
               "error: no profile '%s' is stored (profiles: %s).\n"
               "  To add it, run `quillmote-bridge login%s`.\n",
               current_profile(), list, current_profile_flag());
  return 1;
}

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
    case command::profiles:
      return show_profiles();
    case command::enroll: {
      if (!port_ok(opts.port)) return exit_usage;
      long ttl = opts.ttl ? std::strtol(opts.ttl, nullptr, 10) : default_enrol_ttl_seconds;
      return mint_enrolment_token(ttl, opts.host, opts.port);
    }
    case command::login: {
      if (!apply_profile(opts.profile)) return exit_invalid_profile;
      if (!port_ok(opts.port)) return exit_usage;
      if (opts.token && !*opts.token) {
        std::fprintf(
            stderr,
            "error: --token is empty (an unset variable?); give the token `quillmote-bridge "
            "enroll` printed, or leave --token out to log in in a browser\n");
        return exit_usage;
      }
      int status =
          login_device(opts.device_name, opts.token, opts.host, opts.port, opts.no_browser);
      if (status != 0) return status;
      // A fresh login goes straight on into the bridge, with the profile it
      // selected and the default endpoint.
      return run_bridge(nullptr, nullptr);
    }
    case command::run:
      if (!apply_profile(opts.profile)) return exit_invalid_profile;
      if (check_named_profile() != 0) return 1;
      return run_bridge(opts.host, opts.port, opts.no_browser);
  }
  return 1;
}

}  // namespace

int cli_main(int argc, char** argv) {
  console_set_terminals(process_stream_is_terminal(1), process_stream_is_terminal(2));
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
  if (argv[1][0] != '-') {
    // Anything else would start the bridge, and in a fresh home a login.
    char shown[64];
    std::fprintf(stderr,
                 "error: unknown command '%s'; commands: %s\n"
                 "Run `quillmote-bridge --help` for the options.\n",
                 console_safe(shown, std::string_view(argv[1])), command_words);
    return exit_usage;
  }
  return run_command(run_mode, argc, argv);
}
