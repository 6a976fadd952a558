#include "net/proxy.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/wipe.h"
#include "platform/clock.h"
#include "util/base64.h"

namespace {

constexpr const char* proxy_variables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY"};
constexpr const char* default_proxy_port = "1080";  // curl's, for a URL without one
constexpr size_t response_max = 4096;
constexpr size_t shown_line_max = 100;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX escapes of a URL's user or password decoded.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Peer or user text for a message: control bytes as '?', cut to `max` bytes.
std::string shown_text(std::string_view text, size_t max) {
  std::string out(text.substr(0, std::min(text.size(), max)));
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

// Reads the proxy URL `value` of `variable` into `route`.
int parse_proxy_url(proxy_route& route, std::string& error, const char* variable,
                    std::string_view value) {
  std::string_view rest = value;
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!same_letters(scheme, "http")) {
      error = std::string(variable) +
              ": only http:// proxies are supported (the value starts with " +
              shown_text(scheme, 16) + "://)";
      return -1;
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  std::string user, password;
  bool has_user = false;
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = credentials.find(':');
    user = percent_decoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) password = percent_decoded(credentials.substr(colon + 1));
    has_user = true;
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = std::string(variable) + ": the proxy's address has no closing ']'";
      return -1;
    }
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = std::string(variable) + ": unexpected text after the proxy's address";
        return -1;
      }
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  if (strip_brackets(host).empty()) {
    error = std::string(variable) + ": the proxy URL names no host";
    return -1;
  }
  if (port.empty()) port = default_proxy_port;
  long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || number > 65535) {
      number = -1;
      break;
    }
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) {
    error = std::string(variable) + ": the proxy's port " + shown_text(port, 16) +
            " is not a number from 1 to 65535";
    return -1;
  }
  route.used = true;
  route.variable = variable;
  route.host = std::string(strip_brackets(host));
  route.port = std::to_string(number);
  route.shown = shown_text(host, shown_line_max) + ":" + route.port;
  route.shown_url = "http://";
  if (has_user) {
    route.shown_url += shown_text(user, shown_line_max);
    if (!password.empty()) route.shown_url += ":***";
    route.shown_url += "@";
    std::string pair = user + ":" + password;
    std::string encoded(base64_encoded_length(pair.size()) + 1, '\0');
    size_t n = base64_encode(encoded,
                             std::span(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()));
    route.authorization = "Basic " + encoded.substr(0, n);
    secure_wipe(pair.data(), pair.size());
    secure_wipe(encoded.data(), encoded.size());
    secure_wipe(password.data(), password.size());
  }
  route.shown_url += route.shown;
  return 0;
}

int send_all(socket_handle s, std::string_view data, int64_t deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    long r = socket_send(
        s, std::span(reinterpret_cast<const uint8_t*>(data.data()) + sent, data.size() - sent));
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    int e = r < 0 ? socket_last_error() : 0;
    if (r < 0 && socket_interrupted(e)) continue;
    if (r == 0 || socket_would_block(e)) {
      if (socket_wait_until(s, true, deadline) > 0) continue;
    }
    return -1;
  }
  return 0;
}

// Reads the proxy's answer up to its blank line, one byte at a time: what
// follows it belongs to the tunnel. Returns 0 with the header in `header`.
int read_header(socket_handle s, std::string& header, int64_t deadline) {
  while (header.size() < response_max) {
    uint8_t byte = 0;
    long r = socket_recv(s, std::span<uint8_t>(&byte, 1));
    if (r == 1) {
      header += static_cast<char>(byte);
      if (header.ends_with("\r\n\r\n")) return 0;
      continue;
    }
    if (r == 0) return -1;
    int e = socket_last_error();
    if (socket_interrupted(e)) continue;
    if (!socket_would_block(e) || socket_wait_until(s, false, deadline) <= 0) return -1;
  }
  return -1;
}

// Asks the proxy on `s` for a tunnel to host:port.
int open_tunnel(socket_handle s, std::string& error, const proxy_route& route, const char* host,
                const char* port, int wait_ms) {
  // An IPv6 address goes in brackets, as in a URL.
  std::string target;
  const bool bare_v6 = std::strchr(host, ':') && host[0] != '[';
  if (bare_v6) target += '[';
  target += host;
  if (bare_v6) target += ']';
  target += ":";
  target += port;
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!route.authorization.empty())
    request += "Proxy-Authorization: " + route.authorization + "\r\n";
  request += "\r\n";
  const int64_t deadline = monotonic_ms() + std::max(wait_ms, 0);
  int sent = send_all(s, request, deadline);
  secure_wipe(request.data(), request.size());
  std::string header;
  if (sent != 0 || read_header(s, header, deadline) != 0) {
    error = "proxy " + route.shown + " did not answer CONNECT (hung up or timed out)";
    return -1;
  }
  std::string_view line = std::string_view(header).substr(0, header.find("\r\n"));
  // "HTTP/1.x 200 ..." opens the tunnel; any 2xx does.
  if (line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ' && line[9] == '2')
    return 0;
  std::string_view status = line.size() > 9 && line.starts_with("HTTP/") ? line.substr(9) : line;
  error = "proxy " + route.shown + " refused CONNECT: " + shown_text(status, shown_line_max);
  return -1;
}

std::atomic<bool> announced{false};

}  // namespace

bool proxy_bypassed(std::string_view list, std::string_view host) {
  host = strip_brackets(host);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = strip_brackets(entry);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (same_letters(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        same_letters(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

int proxy_route_for(proxy_route& route, std::string& error, std::string_view host) {
  route = proxy_route{};
  error.clear();
  const char* variable = nullptr;
  const char* value = nullptr;
  for (const char* name : proxy_variables) {
    const char* v = std::getenv(name);
    if (v && *v) {
      variable = name;
      value = v;
      break;
    }
  }
  if (!value) return 0;
  const char* no_proxy = std::getenv("no_proxy");
  if (!no_proxy || !*no_proxy) no_proxy = std::getenv("NO_PROXY");
  if (no_proxy && proxy_bypassed(no_proxy, host)) return 0;
  return parse_proxy_url(route, error, variable, value);
}

int proxy_connect(socket_handle& out, socket_failure& why, std::string& error, const char* host,
                  const char* port, int wait_ms) {
  why = socket_failure{};
  proxy_route route;
  if (proxy_route_for(route, error, host) != 0) return -1;
  if (!route.used) {
    error.clear();
    return socket_connect(out, why, host, port, wait_ms);
  }
  if (!announced.exchange(true))
    std::fprintf(stderr, "Using HTTP proxy %s (from %s) to reach %s:%s\n", route.shown_url.c_str(),
                 route.variable, shown_text(host, shown_line_max).c_str(), port);
  socket_failure proxy_why;
  if (socket_connect(out, proxy_why, route.host.c_str(), route.port.c_str(), wait_ms) != 0) {
    char text[socket_text_size];
    if (proxy_why.resolve != 0)
      error = "DNS lookup failed for proxy " + route.shown + ": " +
              socket_resolve_error_text(text, proxy_why.resolve);
    else if (proxy_why.system != 0)
      error = "cannot connect to proxy " + route.shown +
              socket_connect_error_detail(text, proxy_why.system);
    else
      error = "no response from proxy " + route.shown + " (timed out)";
    return -1;
  }
  int r = open_tunnel(out, error, route, host, port, wait_ms);
  secure_wipe(route.authorization.data(), route.authorization.size());
  if (r != 0) {
    socket_close(out);
    out = socket_none;
    return -1;
  }
  return 0;
}
