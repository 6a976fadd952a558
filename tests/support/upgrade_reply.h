// The 101 response a test peer answers a bridge's upgrade request with: the
// Sec-WebSocket-Accept value computed from the request's key with the
// project's SHA-1 (checked against the published vectors) and Base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "crypto/sha1.h"
#include "util/base64.h"

namespace test_support {

inline std::string upgrade_reply(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  std::string key;
  size_t at = request.find(field);
  if (at != std::string::npos) {
    size_t end = request.find("\r\n", at);
    key = request.substr(at + field.size(), end - at - field.size());
  }
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[sha1_hash_len];
  sha1(digest, std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  char accept[base64_encoded_length(sha1_hash_len) + 1];
  size_t n = base64_encode(accept, digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept, n) + "\r\n\r\n";
}

}  // namespace test_support
