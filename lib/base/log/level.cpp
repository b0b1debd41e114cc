/*
 * Maps levels to text and back through tables indexed by the level's number, so both tables must
 * keep the order of the enum.
 */
#include "base/log/level.hpp"

#include <array>

#include "base/text/ascii.hpp"

namespace ovix::base::log {
namespace {

constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 6> kLabels{"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

}  // namespace

std::string_view level_name(Level level) noexcept {
  // The remainder keeps the index inside the table: a `Level` holding 7 would give entry 1,
  // "error".
  return kNames[static_cast<std::size_t>(level) % kNames.size()];
}

std::string_view level_label(Level level) noexcept {
  return kLabels[static_cast<std::size_t>(level) % kLabels.size()];
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ignore_ascii_case(text, kNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace ovix::base::log
