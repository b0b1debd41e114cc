#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovix::cli {

// Three byte-size texts exist, each fixed by the command that shows it; keep them apart.

/// Tables and status lines (recording history, record status): "{} B" below 1024, then
/// "{:.1} KiB" below 2^20, "{:.1} MiB" below 2^30, else "{:.1} GiB" (no larger unit). One
/// decimal, rounded from the exact binary value, ties to even (1280 gives "1.2 KiB").
std::string format_byte_size(std::uint64_t bytes);

/// User-bundle views: "{} B" below 1024, "{:.1} KB" below 2^20, "{:.1} MB" below 2^30, else
/// "{:.1} GB" (binary multiples under decimal names, as those views print them).
std::string human_byte_size(std::uint64_t bytes);

/// The support bundle's "output_size": "{} B" up to and including 1024, "{:.1} KiB" up to
/// and including 2^20, "{:.1} MiB" up to and including 2^30, else "{:.1} GiB" (1024 gives
/// "1024 B", 1025 gives "1.0 KiB", 1048576 gives "1024.0 KiB").
std::string format_export_size(std::uint64_t bytes);

/// A duration in seconds: negative and NaN count as 0, rounded to whole seconds (halves away
/// from zero, saturating); "{}s" below a minute, "{}m {:02}s" below an hour, else
/// "{}h {:02}m {:02}s" (3725 gives "1h 02m 05s").
std::string format_duration(double seconds);

/// The joint index (0-19, four per finger) of a hand node number: nodes 1-4 of finger 0,
/// 6-9 of finger 1, ... 21-24 of finger 4. Node 0, every fifth node (5, 10, ...) and nodes
/// above 25 have none.
std::optional<unsigned> joint_of_node_id(std::uint16_t node_id) noexcept;

/// The part of a date-time text before its first "T" (the whole text without one).
std::string_view date_part_of_timestamp(std::string_view timestamp) noexcept;

/// The time-out to suggest in a retry hint: 20 below 20 seconds, else twice the current one,
/// at most 86,400; none unless the proposal exceeds `current_seconds`.
std::optional<double> grow_timeout_hint(double current_seconds) noexcept;

/// Whether dotted version `version` is at least `entry` (numeric parts, zero-padded to the
/// same length); false when either is missing or not a dotted list of unsigned numbers.
bool version_at_least(std::string_view version, std::optional<std::string_view> entry);

/// How often `option` was given in `args`: each argument equal to it (which consumes the
/// argument after it) and each beginning with it and "="; counting stops at a lone "--".
std::size_t count_option_uses(std::span<const std::string> args, std::string_view option);

}  // namespace ovix::cli
