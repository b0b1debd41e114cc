/*
 * Decides whether terminal log output is coloured, from the style variable, NO_COLOR and the kind
 * of standard error.
 */
#include "base/log/style.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/text/ascii.hpp"

namespace ovix::base::log {

std::optional<Style> parse_style(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank character exists here, so the second search finds one too.
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  if (equals_ignore_ascii_case(text, "auto")) return Style::Automatic;
  if (equals_ignore_ascii_case(text, "always")) return Style::Always;
  if (equals_ignore_ascii_case(text, "never")) return Style::Never;
  return std::nullopt;
}

Style style_from_env() noexcept {
  const char* value = std::getenv(kStyleEnv);
  if (value == nullptr) return Style::Automatic;
  // An unreadable value counts as unset rather than as an error.
  return parse_style(value).value_or(Style::Automatic);
}

bool stderr_colored(Style style) noexcept {
  switch (style) {
    case Style::Always:
      return true;
    case Style::Never:
      return false;
    case Style::Automatic:
      break;
  }
  // Reached only for Automatic: an explicit "always" wins over NO_COLOR, and "never" needs no
  // terminal check.
  if (no_color_requested()) return false;
  return ::isatty(STDERR_FILENO) == 1;
}

bool no_color_requested() noexcept {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as not set.
  return no_color != nullptr && *no_color != '\0';
}

}  // namespace ovix::base::log
