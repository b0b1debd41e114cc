#pragma once

#include <cstdint>
#include <string_view>

namespace ovix::base::log {

/// Where a record is meant to go, chosen by the suffix of its target.
enum class Route : std::uint8_t {
  Both = 0,          ///< no routing suffix: file and terminal
  FileOnly = 1,      ///< target ends with "::file_only"
  TerminalOnly = 2,  ///< target ends with "::terminal_only"
};

inline constexpr std::string_view kFileOnlySuffix = "::file_only";
inline constexpr std::string_view kTerminalOnlySuffix = "::terminal_only";

/// The route of a target ("::file_only" is tested first).
constexpr Route route_for_target(std::string_view target) noexcept {
  if (target.ends_with(kFileOnlySuffix)) return Route::FileOnly;
  if (target.ends_with(kTerminalOnlySuffix)) return Route::TerminalOnly;
  return Route::Both;
}

}  // namespace ovix::base::log
