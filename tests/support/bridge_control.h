// Talking to the dev backend from end-to-end tests: HTTP/1.0 exchanges on
// 127.0.0.1 (its control API among them), and the small text helpers the
// tests read its replies with. POSIX only, like the end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "util/base64.h"

namespace test_support {

// One HTTP/1.0 exchange with 127.0.0.1:port, a body sent as `content_type`;
// the whole reply, or "" on failure.
inline std::string http_exchange(const std::string& port, const std::string& method,
                                 const std::string& path, const std::string& body,
                                 const std::string& content_type) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
      req += "Content-Type: " + content_type +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// One exchange with the control API on 127.0.0.1:port (a JSON body); the
// reply's body, or "" on failure.
inline std::string control(const std::string& port, const std::string& method,
                           const std::string& path, const std::string& body = "") {
  std::string reply = http_exchange(port, method, path, body, "application/json");
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// `s` for a query string: letters, digits and -_. as they are, the rest %XX.
inline std::string url_escape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of string member `key` in JSON text, with escapes of " and \ undone.
inline std::string member(const std::string& text, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  size_t at = text.find(pat);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + pat.size(); i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The digits of number member `key`, or "".
inline std::string number(const std::string& text, const std::string& key) {
  std::string pat = "\"" + key + "\":";
  size_t at = text.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  size_t end = text.find_first_not_of("-0123456789", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline std::string b64(const std::string& data) {
  std::string out(base64_encoded_length(data.size()) + 1, '\0');
  out.resize(
      base64_encode(out, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  return out;
}

// Whether the kernel numbers system calls as this build does (the read call
// is 0 on x86-64, 63 on AArch64). Under a user-mode emulator /proc shows the
// host's calls and the sessions' shells are host programs, so the program
// cannot see a read there: the tests of a reported wait are skipped.
inline bool kernel_numbers_as_built() {
#if defined(__x86_64__)
  const long read_call = 0;
#elif defined(__aarch64__)
  const long read_call = 63;
#else
  const long read_call = -1;
#endif
  char line[256] = {};
  FILE* f = std::fopen("/proc/self/syscall", "r");
  if (!f) return false;
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // This process is reading the file: the call shown is read.
  return got && std::strtol(line, nullptr, 10) == read_call;
}

inline std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  out.resize(base64_decode(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), text));
  return out;
}

// A "run" message: `command` in a step of block `block`; `extra` is more
// members, each with its leading comma.
inline std::string run_message(const std::string& block, const std::string& command,
                               const std::string& extra = "") {
  return R"({"type":"run","blockId":")" + block + R"(","cmdB64":")" + b64(command) + "\"" + extra +
         "}";
}

// An "input" message: `data` for session `id`, `extra` as above.
inline std::string input_message(const std::string& id, const std::string& data,
                                 const std::string& extra = "") {
  return R"({"type":"input","sessionId":")" + id + R"(","data":")" + b64(data) + "\"" + extra + "}";
}

}  // namespace test_support
