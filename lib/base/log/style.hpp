#pragma once

#include <optional>
#include <string_view>

namespace ovix::base::log {

/// Environment variable choosing whether the logger's terminal output is coloured.
inline constexpr const char* kStyleEnv = "OVIX_LOG_STYLE";

/// Colouring of terminal log output: "auto" (when standard error is a terminal and `NO_COLOR`
/// is unset or empty), "always" or "never". Log files are never coloured.
enum class Style { Automatic, Always, Never };

/// Reads "auto", "always" or "never" (ASCII case-insensitive, blanks around ignored).
std::optional<Style> parse_style(std::string_view text) noexcept;

/// The style from `OVIX_LOG_STYLE`; `automatic` when unset or unreadable.
Style style_from_env() noexcept;

/// Whether the user asked for no colour: `NO_COLOR` set and not empty. The one reading of the
/// variable; the output layer decides each stream's colour from it once.
bool no_color_requested() noexcept;

/// Whether terminal output on standard error is coloured under `style`.
bool stderr_colored(Style style) noexcept;

}  // namespace ovix::base::log
