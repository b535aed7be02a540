// Names of the cases of parameterised suites, as gtest and CTest show them:
// the case's own description made an identifier ("A: function 5 at port 5"
// is A_function_5_at_port_5) in place of a running number.
#ifndef RESUME_TESTS_CASE_NAMES_H_
#define RESUME_TESTS_CASE_NAMES_H_

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace bench {

// gtest takes only letters, digits and '_' in a case name: each run of
// other characters becomes one '_'.
inline std::string CaseIdentifier(const std::string& text) {
  std::string name;
  bool gap = false;
  for (const unsigned char c : text) {
    if (!std::isalnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    name += static_cast<char>(c);
    gap = false;
  }
  return name;
}

// The name generator of a suite whose cases describe themselves in `what`.
struct NameFromWhat {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return CaseIdentifier(info.param.what);
  }
};

}  // namespace bench

#endif  // RESUME_TESTS_CASE_NAMES_H_
