#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::cli {

/// A decimal number of at most ten digits that fits 32 bits, with a leading "+" only when
/// `allow_plus`; none otherwise.
std::optional<std::uint32_t> parse_decimal(std::string_view text, bool allow_plus);

}  // namespace ovix::cli
