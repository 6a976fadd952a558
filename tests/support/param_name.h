// Readable names for the rows of parameterised tests, so that a test's name
// says which row it runs and stays the same from run to run (GoogleTest's
// default names a row by its index, and the test lists then show the row's
// bytes). GoogleTest itself refuses a name that is not made of letters, digits
// and underscores, and two rows of one table with the same name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace test_support {

// `text` as a test name: letters and digits kept, every run of other bytes
// turned into one underscore, none at either end; "empty" for a text that
// keeps nothing.
inline std::string param_name(std::string_view text) {
  std::string name;
  bool gap = false;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += c;
  }
  return name.empty() ? "empty" : name;
}

// The name generator for tables whose rows carry a `name` member.
struct row_name {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return param_name(info.param.name);
  }
};

}  // namespace test_support
