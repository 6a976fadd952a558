// A function_reply that keeps every result message instead of sending it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "functions/router.h"

struct reply_capture {
  std::vector<std::string> sent;
  function_reply reply() { return function_reply{keep, this}; }

 private:
  static int keep(void* context, std::string_view message) {
    static_cast<reply_capture*>(context)->sent.emplace_back(message);
    return 0;
  }
};
