#include "crypto/sha1.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void compress(uint32_t (&h)[5], const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void sha1_init(sha1_state& s) {
  s.h[0] = 0x67452301;
  s.h[1] = 0xEFCDAB89;
  s.h[2] = 0x98BADCFE;
  s.h[3] = 0x10325476;
  s.h[4] = 0xC3D2E1F0;
  s.length = 0;
  s.buflen = 0;
}

void sha1_update(sha1_state& s, std::span<const uint8_t> data) {
  s.length += data.size();
  size_t at = 0;
  if (s.buflen > 0) {
    size_t take = std::min(data.size(), sha1_block_len - s.buflen);
    std::memcpy(s.buf + s.buflen, data.data(), take);
    s.buflen += take;
    at = take;
    if (s.buflen < sha1_block_len) return;
    compress(s.h, s.buf);
    s.buflen = 0;
  }
  for (; at + sha1_block_len <= data.size(); at += sha1_block_len) compress(s.h, data.data() + at);
  if (at < data.size()) {
    std::memcpy(s.buf, data.data() + at, data.size() - at);
    s.buflen = data.size() - at;
  }
}

void sha1_final(sha1_state& s, std::span<uint8_t, sha1_hash_len> out) {
  const uint64_t bits = s.length * 8;
  s.buf[s.buflen++] = 0x80;
  if (s.buflen > sha1_block_len - 8) {
    std::memset(s.buf + s.buflen, 0, sha1_block_len - s.buflen);
    compress(s.h, s.buf);
    s.buflen = 0;
  }
  std::memset(s.buf + s.buflen, 0, sha1_block_len - 8 - s.buflen);
  for (int i = 0; i < 8; ++i) s.buf[sha1_block_len - 8 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress(s.h, s.buf);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(s.h[i] >> (24 - 8 * j));
}

void sha1(std::span<uint8_t, sha1_hash_len> out, std::span<const uint8_t> data) {
  sha1_state s;
  sha1_init(s);
  sha1_update(s, data);
  sha1_final(s, out);
}
