#include "account/request.h"

#include "util/json.h"

int request_quote(std::span<char> out, const char* text) {
  if (out.empty()) return -1;
  json_out j{out.data(), out.size(), 0};
  if (json_put_string(j, text, -1) != 0) {
    out[0] = '\0';
    return -1;
  }
  out[j.position] = '\0';
  return 0;
}
