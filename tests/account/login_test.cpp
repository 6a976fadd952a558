// Device-name escaping and the browser opener.
#include "account/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/param_name.h"
#include "support/test_support.h"

namespace {

struct escape_case {
  const char* what;
  std::string name;
  int result;
  std::string escaped;
};

class EscapeDeviceName : public ::testing::TestWithParam<escape_case> {};

TEST_P(EscapeDeviceName, EscapesTheFiveBytesAndRefusesLongResults) {
  const escape_case& c = GetParam();
  char out[login_escaped_name_size];
  EXPECT_EQ(escape_device_name(out, c.name.c_str()), c.result);
  EXPECT_EQ(std::string(out), c.escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeDeviceName,
    ::testing::Values(
        escape_case{"Plain", "my-box", 0, "my-box"},
        escape_case{"FiveEscapedBytes", "a\tb\nc\rd\"e\\f", 0, "a\\tb\\nc\\rd\\\"e\\\\f"},
        escape_case{"Utf8AndControlByteKept", "caf\xC3\xA9\x01", 0, "caf\xC3\xA9\x01"},
        escape_case{"Longest", std::string(255, 'x'), 0, std::string(255, 'x')},
        escape_case{"OneByteTooLong", std::string(256, 'x'), -1, ""},
        escape_case{"LongestWhenEscaped", std::string(127, '"') + "x", 0,
                    [] {
                      std::string s;
                      for (int i = 0; i < 127; ++i) s += "\\\"";
                      return s + "x";
                    }()},
        escape_case{"TooLongWhenEscaped", std::string(128, '"'), -1, ""}),
    [](const auto& tp) { return test_support::param_name(tp.param.what); });

// Puts a fake xdg-open first on PATH that records its arguments, one line per start.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.file("opened");
    std::string script = dir_.file("xdg-open");
    // One line per start, written by a single echo so lines never interleave.
    test_support::write_file(script, "#!/bin/sh\necho \"$*\" >> '" + record_ + "'\n");
    chmod(script.c_str(), 0700);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // What the opener recorded, waiting up to five seconds for it.
  std::string recorded() {
    for (int i = 0; i < 500 && test_support::read_file(record_).empty(); ++i) usleep(10000);
    usleep(100000);  // room for a wrongly started opener to show up too
    return test_support::read_file(record_);
  }

  test_support::temp_dir dir_;
  std::string record_;
  std::string saved_path_;
};

TEST_F(Browser, OpensAnHttpAddressAsOneArgument) {
  open_in_browser("https://example.test/approve?code=A B;$(touch x)");
  EXPECT_EQ(recorded(), "https://example.test/approve?code=A B;$(touch x)\n");
}

TEST_F(Browser, LeavesOtherSchemesAlone) {
  for (const char* url : {"file:///etc/passwd", "-h", "javascript:alert(1)", "HTTP://x", ""})
    open_in_browser(url);
  open_in_browser("http://last.test/");
  // The opener starts only for the http address, after every refusal.
  EXPECT_EQ(recorded(), "http://last.test/\n");
}

}  // namespace
