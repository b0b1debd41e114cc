#pragma once

#include <string_view>

namespace ovix::base {

/// `text` without the ASCII white space (space, tab, line feed, vertical tab, form feed,
/// carriage return) at its two ends.
constexpr std::string_view trim_ascii_whitespace(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace ovix::base
