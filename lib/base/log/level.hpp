#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::base::log {

/// Severity of a record, and the verbosity of a filter. A record passes a filter of level L
/// when its level is not `off` and is at most L: `error` is the most severe, `trace` the most
/// verbose. The numbers are part of the interface (callers pass levels 0-5).
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "off", "error", "warn", "info", "debug" or "trace".
std::string_view level_name(Level level) noexcept;

/// "OFF", "ERROR", "WARN", "INFO", "DEBUG" or "TRACE": the form written in log lines.
std::string_view level_label(Level level) noexcept;

/// Reads a level name, ASCII case-insensitive ("info", "WARN"). No other spellings.
std::optional<Level> parse_level(std::string_view text) noexcept;

/// The level with the number 0-5; numbers above 5 give `trace`.
constexpr Level level_from_number(unsigned number) noexcept {
  return number > 5 ? Level::Trace : static_cast<Level>(number);
}

}  // namespace ovix::base::log
