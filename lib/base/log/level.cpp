#include "base/log/level.hpp"

#include <array>

namespace ovix::base::log {
namespace {

constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 6> kLabels{"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool equals_ascii_lower(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  return kNames[static_cast<std::size_t>(level) % kNames.size()];
}

std::string_view level_label(Level level) noexcept {
  return kLabels[static_cast<std::size_t>(level) % kLabels.size()];
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ascii_lower(text, kNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace ovix::base::log
