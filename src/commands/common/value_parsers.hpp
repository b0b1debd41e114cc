#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args/command.hpp"

namespace ovix::cli {

/// Value checks of command options, run by the parser on each value text. Each returns the
/// reason of a refusal, or nothing.

/// Decimal unsigned 64-bit integer with an optional leading "+" (`sub --count`).
std::optional<std::string> check_u64(const std::string& text);
/// `calib tactile --seconds`: a finite 32-bit float, 0 < value <= 3600.
std::optional<std::string> check_motion_seconds(const std::string& text);
/// `calib tactile --sensitivity`: a finite 64-bit float, 0.5 <= value <= 3.0.
std::optional<std::string> check_sensitivity(const std::string& text);
/// `viz --bind`: an IPv4 or IPv6 address.
std::optional<std::string> check_ip_address(const std::string& text);
/// A decimal integer with optional sign, read as a signed 64-bit value, in `min..=max`.
args::Validator ranged_integer(std::int64_t min, std::int64_t max);
/// A decimal unsigned 64-bit integer in `min..=max` (`--timeout-s`); a value past the range,
/// also one too long for 64 bits, is refused with the range.
args::Validator unsigned_in(std::uint64_t min, std::uint64_t max);

/// The integer text as the checks above accept it; none when it does not parse. Used when the
/// records are read back from the matches (the checks already passed).
std::optional<std::int64_t> parse_i64(const std::string& text);
std::optional<std::uint64_t> parse_u64(const std::string& text);

}  // namespace ovix::cli
