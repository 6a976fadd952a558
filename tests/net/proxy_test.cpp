#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::scoped_env;

const char* const proxy_names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                   "no_proxy",    "NO_PROXY"};

// Every proxy variable unset for the life of the guard, then as it was.
struct clean_proxy_env {
  std::deque<scoped_env> saved;
  clean_proxy_env() {
    for (const char* name : proxy_names) saved.emplace_back(name, std::nullopt);
  }
};

// Windows keeps one variable per name whatever its case: there the lower- and
// upper-case forms are the same variable, found under the name asked first.
#ifdef _WIN32
constexpr bool names_have_case = false;
#else
constexpr bool names_have_case = true;
#endif

std::string folded(std::string name) {
  if (!names_have_case)
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

TEST(ProxyUrl, IsReadIntoHostPortCredentialsAndShownForms) {
  struct row {
    const char* value;
    const char* host;
    const char* port;
    const char* authorization;
    const char* shown;
    const char* shown_url;
  } rows[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", "3128", "", "127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"127.0.0.1:3128", "127.0.0.1", "3128", "", "127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"HTTP://proxy.example.test/", "proxy.example.test", "1080", "", "proxy.example.test:1080",
       "http://proxy.example.test:1080"},
      // "alice:s3cret" in Base64; the password never shown.
      {"http://alice:s3cret@127.0.0.1:8080", "127.0.0.1", "8080", "Basic YWxpY2U6czNjcmV0",
       "127.0.0.1:8080", "http://alice:***@127.0.0.1:8080"},
      // Escapes decoded: "al@ice:p:ss".
      {"http://al%40ice:p%3Ass@h:1", "h", "1", "Basic YWxAaWNlOnA6c3M=", "h:1",
       "http://al@ice:***@h:1"},
      {"http://bob@h:2", "h", "2", "Basic Ym9iOg==", "h:2", "http://bob@h:2"},
      {"http://[::1]:3128", "::1", "3128", "", "[::1]:3128", "http://[::1]:3128"},
  };
  for (const row& r : rows) {
    clean_proxy_env clean;
    scoped_env set("HTTPS_PROXY", r.value);
    proxy_route route;
    std::string error;
    ASSERT_EQ(proxy_route_for(route, error, "backend.example.test"), 0) << r.value << ": " << error;
    EXPECT_TRUE(route.used) << r.value;
    EXPECT_EQ(route.host, r.host) << r.value;
    EXPECT_EQ(route.port, r.port) << r.value;
    EXPECT_EQ(route.authorization, r.authorization) << r.value;
    EXPECT_EQ(route.shown, r.shown) << r.value;
    EXPECT_EQ(route.shown_url, r.shown_url) << r.value;
    EXPECT_EQ(folded(route.variable), folded("HTTPS_PROXY"));
  }
}

TEST(ProxyUrl, UnusableValuesAreErrorsNamingTheVariable) {
  struct row {
    const char* value;
    const char* error;
  } rows[] = {
      {"socks5://127.0.0.1:1080",
       "https_proxy: only http:// proxies are supported (the value starts with socks5://)"},
      {"https://127.0.0.1:3128",
       "https_proxy: only http:// proxies are supported (the value starts with https://)"},
      {"http://127.0.0.1:99999",
       "https_proxy: the proxy's port 99999 is not a number from 1 to 65535"},
      {"http://127.0.0.1:0", "https_proxy: the proxy's port 0 is not a number from 1 to 65535"},
      {"http://127.0.0.1:31a", "https_proxy: the proxy's port 31a is not a number from 1 to 65535"},
      {"http://:3128", "https_proxy: the proxy URL names no host"},
      {"http://user:pw@", "https_proxy: the proxy URL names no host"},
      {"http://[::1:3128", "https_proxy: the proxy's address has no closing ']'"},
  };
  for (const row& r : rows) {
    clean_proxy_env clean;
    scoped_env set("https_proxy", r.value);
    proxy_route route;
    std::string error;
    EXPECT_EQ(proxy_route_for(route, error, "backend.example.test"), -1) << r.value;
    EXPECT_EQ(error, r.error) << r.value;
    EXPECT_FALSE(route.used);
  }
}

TEST(ProxyVariables, LowerCaseFirstHttpsBeforeHttp) {
  if (!names_have_case) GTEST_SKIP() << "the lower- and upper-case names are one variable here";
  struct row {
    std::vector<std::pair<const char*, const char*>> set;
    const char* variable;  // "" for no proxy
  } rows[] = {
      {{}, ""},
      {{{"HTTP_PROXY", "h:4"}}, "HTTP_PROXY"},
      {{{"HTTP_PROXY", "h:4"}, {"http_proxy", "h:3"}}, "http_proxy"},
      {{{"http_proxy", "h:3"}, {"HTTPS_PROXY", "h:2"}}, "HTTPS_PROXY"},
      {{{"HTTPS_PROXY", "h:2"}, {"https_proxy", "h:1"}, {"HTTP_PROXY", "h:4"}}, "https_proxy"},
  };
  for (const row& r : rows) {
    clean_proxy_env clean;
    std::deque<scoped_env> set;
    for (const auto& [name, value] : r.set) set.emplace_back(name, value);
    proxy_route route;
    std::string error;
    ASSERT_EQ(proxy_route_for(route, error, "backend.example.test"), 0) << error;
    EXPECT_EQ(route.used, r.variable[0] != '\0');
    EXPECT_STREQ(route.variable, r.variable);
  }
}

TEST(ProxyVariables, NoProxyLowerCaseWinsAndBypasses) {
  clean_proxy_env clean;
  scoped_env proxy("https_proxy", "http://127.0.0.1:3128");
  scoped_env upper("NO_PROXY", "backend.example.test");
  proxy_route route;
  std::string error;
  ASSERT_EQ(proxy_route_for(route, error, "backend.example.test"), 0);
  EXPECT_FALSE(route.used);
  // The lower-case list is read instead when it is set.
  scoped_env lower("no_proxy", "other.test");
  ASSERT_EQ(proxy_route_for(route, error, "backend.example.test"), 0);
  EXPECT_TRUE(route.used);
  // A bypassed host needs no usable proxy value.
  scoped_env bad("https_proxy", "socks5://x");
  ASSERT_EQ(proxy_route_for(route, error, "other.test"), 0);
  EXPECT_FALSE(route.used);
}

TEST(ProxyBypass, ListEntriesCoverTheirNameAndNamesBelowIt) {
  struct row {
    const char* list;
    const char* host;
    bool bypassed;
  } rows[] = {
      {"*", "anything.test", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.test", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"a.test, b.test\tc.test", "c.test", true},
      {"a.test,,b.test", "b.test", true},
      {"a.test", "b.test", false},
      {"", "a.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"example.com", "example.com.", true},
      {"*.example.com", "api.example.com", false},  // not a pattern: curl has none either
  };
  for (const row& r : rows)
    EXPECT_EQ(proxy_bypassed(r.list, r.host), r.bypassed) << "'" << r.list << "' " << r.host;
}

}  // namespace
