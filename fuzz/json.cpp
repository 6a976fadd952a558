// The span reader and its getters over arbitrary bytes: every key the reader
// itself finds as a string in the text, plus the backend's member names, is
// looked up with each getter, and the results are checked against the
// contract (views inside the text, outputs unchanged on failure).
#include "util/json.h"

#include <array>
#include <cstring>

#include "fuzz_support.h"

namespace {

constexpr std::string_view fixed_keys[] = {
    "type",      "blockId", "cmdB64", "sessionId", "data", "payload", "requestId", "token",
    "timeoutMs", "output",  "cwd",    "name",      "args", "entries", "",
};
constexpr size_t max_text_keys = 16;
constexpr char fill = '\x5a';

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_key(std::string_view text, std::string_view key) {
  json_kind kind = static_cast<json_kind>(0);
  std::string_view value("unchanged");
  const std::string_view before = value;
  if (json_find(kind, value, text, key)) {
    FUZZ_CHECK(inside(value, text));
    switch (kind) {
      case json_kind::string:
        FUZZ_CHECK(value.data() > text.data() && value.data()[-1] == '"');
        FUZZ_CHECK(value.data() + value.size() < text.data() + text.size());
        FUZZ_CHECK(value.data()[value.size()] == '"');
        break;
      case json_kind::number:
        FUZZ_CHECK(!value.empty() && (value[0] == '-' || (value[0] >= '0' && value[0] <= '9')));
        break;
      case json_kind::true_value:
        FUZZ_CHECK(!value.empty() && value[0] == 't');
        break;
      case json_kind::false_value:
        FUZZ_CHECK(!value.empty() && value[0] == 'f');
        break;
      case json_kind::null_value:
        FUZZ_CHECK(!value.empty() && value[0] == 'n');
        break;
      case json_kind::object:
        FUZZ_CHECK(!value.empty() && value[0] == '{');
        break;
      case json_kind::array:
        FUZZ_CHECK(!value.empty() && value[0] == '[');
        break;
      default:
        FUZZ_CHECK(!"json_find returned an unknown kind");
    }
  } else {
    FUZZ_CHECK(kind == static_cast<json_kind>(0));
    FUZZ_CHECK(value.data() == before.data() && value.size() == before.size());
  }

  int flag = 7;
  if (json_get_bool(flag, text, key)) {
    FUZZ_CHECK(flag == 0 || flag == 1);
  } else {
    FUZZ_CHECK(flag == 7);
  }

  long number = 12345;
  json_get_long(number, text, key);

  // A tight and a roomy destination: the first makes "does not fit" common.
  for (size_t capacity : {size_t{1}, size_t{8}, size_t{4096}}) {
    std::vector<char> destination(capacity, fill);
    size_t decoded = 999999;
    if (json_get_string(destination, decoded, text, key)) {
      FUZZ_CHECK(decoded < capacity);
      FUZZ_CHECK(destination[decoded] == '\0');
      // A string member was found; its escaped form is never shorter.
      json_kind k{};
      std::string_view raw;
      FUZZ_CHECK(json_find(k, raw, text, key) && k == json_kind::string);
      FUZZ_CHECK(decoded <= raw.size());
    } else {
      FUZZ_CHECK(decoded == 999999);
      for (char c : destination) FUZZ_CHECK(c == fill);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const char* end = text.data() + text.size();

  const char* skipped = json_skip_value(text.data(), end);
  FUZZ_CHECK(skipped == nullptr || (skipped > text.data() && skipped <= end));

  for (std::string_view key : fixed_keys) check_key(text, key);

  // Every string the reader can skip is tried as a key, so members of any
  // name the fuzzer invents are found too.
  size_t keys = 0;
  for (size_t i = 0; i < text.size() && keys < max_text_keys; ++i) {
    if (text[i] != '"') continue;
    const char* close = json_skip_string(text.data() + i, end);
    if (close == nullptr) continue;
    FUZZ_CHECK(close > text.data() + i + 1 && close <= end && close[-1] == '"');
    std::string_view key(text.data() + i + 1, static_cast<size_t>(close - text.data()) - i - 2);
    check_key(text, key);
    ++keys;
    i = static_cast<size_t>(close - text.data()) - 1;
  }
  return 0;
}
