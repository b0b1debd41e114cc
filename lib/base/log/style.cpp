#include "base/log/style.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/text/ascii.hpp"

namespace ovix::base::log {

std::optional<Style> parse_style(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  if (equals_ignore_ascii_case(text, "auto")) return Style::automatic;
  if (equals_ignore_ascii_case(text, "always")) return Style::always;
  if (equals_ignore_ascii_case(text, "never")) return Style::never;
  return std::nullopt;
}

Style style_from_env() noexcept {
  const char* value = std::getenv(kStyleEnv);
  if (value == nullptr) return Style::automatic;
  return parse_style(value).value_or(Style::automatic);
}

bool stderr_colored(Style style) noexcept {
  switch (style) {
    case Style::always:
      return true;
    case Style::never:
      return false;
    case Style::automatic:
      break;
  }
  if (no_color_requested()) return false;
  return ::isatty(STDERR_FILENO) == 1;
}

bool no_color_requested() noexcept {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0';
}

}  // namespace ovix::base::log
