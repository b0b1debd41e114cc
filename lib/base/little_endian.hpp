#pragma once

// Reads of little-endian integers at an offset of a byte buffer. The caller has checked that
// the bytes are there.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovix::base {

constexpr std::uint16_t le_u16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

constexpr std::uint32_t le_u32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace ovix::base
