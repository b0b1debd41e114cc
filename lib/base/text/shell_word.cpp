/*
 * Turns text into one shell word, quoting it only when it is empty or holds a character outside
 * the bare set.
 */
#include "base/text/shell_word.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"

namespace ovix::base {

std::string posix_single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes: close them, add an escaped quote, reopen.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string posix_shell_word(std::string_view text) {
  const auto bare = [](char c) {
    return is_ascii_alnum(c) || std::string_view("._:/=@%+,-").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), bare)) return std::string(text);
  return posix_single_quoted(text);
}

}  // namespace ovix::base
