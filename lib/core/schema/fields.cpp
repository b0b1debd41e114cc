#include "core/schema/fields.hpp"

#include <cctype>

namespace ovix::core {

std::string snake_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      const char prev = name[i - 1];
      const bool prev_lower_or_digit = std::islower(static_cast<unsigned char>(prev)) != 0 ||
                                       std::isdigit(static_cast<unsigned char>(prev)) != 0;
      const bool next_lower = i + 1 < name.size() &&
                              std::islower(static_cast<unsigned char>(name[i + 1])) != 0;
      const bool prev_upper = std::isupper(static_cast<unsigned char>(prev)) != 0;
      // A new word starts after a lower-case letter or digit, or at the last capital of an
      // acronym followed by lower case ("HTTPServer" -> "http_server").
      if (prev_lower_or_digit || (prev_upper && next_lower)) out.push_back('_');
    }
    out.push_back(upper ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c);
  }
  return out;
}

}  // namespace ovix::core
