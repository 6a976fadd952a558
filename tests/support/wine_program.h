// Driving the Windows program from a Linux test program: it runs under Wine
// in the prefix WINEPREFIX names (test_support::run and captured_process
// start it through Wine), keeps its credentials in that prefix's profile
// folder, sees Linux paths on drive Z:, and writes its text-mode streams and
// files with carriage return and line feed.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace test_support {

// The Wine prefix the tests run in; empty when WINEPREFIX is unset (the tests
// then refuse to run rather than touch the user's own prefix).
inline std::string wine_prefix() {
  const char* p = std::getenv("WINEPREFIX");
  return p && *p ? p : "";
}

// The Windows user Wine runs the program as: the login name.
inline std::string wine_user() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

// The program's credentials folder, as Linux and as Windows see it.
inline std::string profile_folder() {
  return wine_prefix() + "/drive_c/users/" + wine_user() + "/AppData/Roaming/quillmote";
}
inline std::string windows_credentials_path() {
  return "C:\\users\\" + wine_user() + "\\AppData\\Roaming\\quillmote\\credentials.json";
}

// A Linux path as the Windows program names it (Wine's drive Z: is the root).
inline std::string windows_path(const std::string& linux_path) {
  std::string out = "Z:" + linux_path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Text with every line feed preceded by a carriage return, as the program's
// text-mode streams and files write it.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `text` as a JSON string's contents: quotes and backslashes escaped.
inline std::string json_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Runs a program of the Windows system (cmd.exe, reg.exe ...) in the prefix:
// what the system itself says, to compare the program's reports with.
inline run_result run_windows_system(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QB_TARGET_EMULATOR};
  argv.insert(argv.end(), args.begin(), args.end());
  run_options opts;
  opts.env["WINEDEBUG"] = "-all";
  return run(argv, opts);
}

}  // namespace test_support
