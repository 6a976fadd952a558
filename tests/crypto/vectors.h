// Test-only helpers for the crypto tests: a small JSON reader for the vector
// files, hex conversion and loading a vector file by name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace crypto_test {

using bytes = std::vector<uint8_t>;

// One JSON value. Objects keep their members in a map (member order does not
// matter to the vector files); numbers keep their text.
struct jvalue {
  enum class kind { null, boolean, number, string, array, object } k = kind::null;
  bool b = false;
  std::string text;  // string contents, or the number as written
  std::vector<jvalue> items;
  std::map<std::string, jvalue> members;

  const jvalue& operator[](const std::string& name) const {
    auto it = members.find(name);
    if (k != kind::object || it == members.end()) throw std::runtime_error("no member " + name);
    return it->second;
  }
  const jvalue& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& name) const { return members.count(name) != 0; }
  size_t size() const { return k == kind::object ? members.size() : items.size(); }
  const std::string& str() const {
    if (k != kind::string) throw std::runtime_error("not a string");
    return text;
  }
  uint64_t u64() const {
    if (k != kind::number) throw std::runtime_error("not a number");
    return std::stoull(text);
  }
};

class json_parser {
 public:
  explicit json_parser(std::string_view s) : s_(s) {}
  jvalue parse() {
    jvalue v = value();
    ws();
    if (i_ != s_.size()) fail("trailing text");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(i_));
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  char peek() {
    ws();
    if (i_ >= s_.size()) fail("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++i_;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  jvalue value() {
    jvalue v;
    char c = peek();
    if (c == '{') {
      v.k = jvalue::kind::object;
      ++i_;
      if (peek() == '}') return ++i_, v;
      for (;;) {
        if (peek() != '"') fail("member name expected");
        std::string name = string();
        expect(':');
        v.members[name] = value();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.k = jvalue::kind::array;
      ++i_;
      if (peek() == ']') return ++i_, v;
      for (;;) {
        v.items.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.k = jvalue::kind::string;
      v.text = string();
      return v;
    }
    if (word("true")) return v.k = jvalue::kind::boolean, v.b = true, v;
    if (word("false")) return v.k = jvalue::kind::boolean, v;
    if (word("null")) return v;
    size_t start = i_;
    while (i_ < s_.size() &&
           std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos)
      ++i_;
    if (i_ == start) fail("value expected");
    v.k = jvalue::kind::number;
    v.text = std::string(s_.substr(start, i_ - start));
    return v;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) fail("bad escape");
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) fail("bad escape");
          unsigned cp = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
          i_ += 4;
          // The vector files only escape ASCII; anything wider is kept as UTF-8
          // of the single code unit, which is enough for comments.
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          } else {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
          }
          break;
        }
        default:
          out += e;
      }
    }
    if (i_ >= s_.size()) fail("unterminated string");
    ++i_;
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Reads and parses one vector file. A file that is missing, unreadable or
// empty, or that does not parse, throws with the file's path in the message,
// so the failing test says which file to look at instead of a parser offset.
inline jvalue load_vectors(const std::string& name) {
  const std::string path = test_support::vector_path(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("vector file " + path + " cannot be opened: " + std::strerror(errno) +
                             " (QB_TESTVECTORS_DIR selects another folder)");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("vector file " + path + " cannot be read");
  const std::string body = text.str();
  if (body.empty()) throw std::runtime_error("vector file " + path + " is empty");
  try {
    return json_parser(body).parse();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("vector file " + path + " is not valid JSON (" + e.what() + ")");
  }
}

inline bytes from_hex(const std::string& h) {
  if (h.size() % 2 != 0) throw std::runtime_error("odd hex length");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  bytes out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nib(h[2 * i]) * 16 + nib(h[2 * i + 1]));
  return out;
}

template <typename Range>
std::string to_hex(const Range& r) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : r) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A fixed-size copy of a hex string, failing the test when the length differs.
template <size_t N>
std::array<uint8_t, N> fixed_hex(const std::string& h) {
  bytes b = from_hex(h);
  std::array<uint8_t, N> out{};
  if (b.size() != N) throw std::runtime_error("hex value of the wrong length");
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace crypto_test
