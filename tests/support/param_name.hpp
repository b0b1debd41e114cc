#pragma once
// A test parameter's name from a case's description: its runs of letters and digits joined by
// "_" ("Ctrl+C while settling" -> "Ctrl_C_while_settling"), as GoogleTest takes it.
#include <cctype>
#include <string>
#include <string_view>

namespace ovix::test {

inline std::string param_name(std::string_view description) {
  std::string name;
  bool gap = false;
  for (const char ch : description) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += ch;
  }
  return name.empty() ? "_" : name;
}

}  // namespace ovix::test
