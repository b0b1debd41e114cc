#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::base {

/// A dotted-quad IPv4 address ("192.168.1.20": four decimal parts 0-255, no leading zeros,
/// nothing before or after).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

}  // namespace ovix::base
