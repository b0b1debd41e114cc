#include "core/schema/fields.hpp"

#include <cctype>

namespace ovix::core {

std::string snake_case(std::string_view name) {
  auto is_upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto is_lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(name.size() + 8);
  bool letters_in_segment = false;  // a letter seen since the start or the last '_'
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_upper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // A capital starts a word after a lower-case letter, after a digit that follows letters
      // ("Vector3F64" -> "vector3_f64", but "L2_0Entry" -> "l2_0entry"), and at the last
      // capital of an acronym followed by lower case ("HTTPServer" -> "http_server").
      if (is_lower(prev) || (is_digit(prev) && letters_in_segment) ||
          (is_upper(prev) && next_lower)) {
        out.push_back('_');
      }
    }
    if (c == '_') {
      letters_in_segment = false;
    } else if (!is_digit(c)) {
      letters_in_segment = true;
    }
    out.push_back(is_upper(c) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c);
  }
  return out;
}

}  // namespace ovix::core
