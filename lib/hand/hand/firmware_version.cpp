/*
 * Splits the 32-bit version object into four bytes and formats them, with the suffix byte choosing
 * how the text ends.
 */
#include "hand/hand/firmware_version.hpp"

#include <fmt/format.h>

namespace ovix::hand {

FirmwareVersion FirmwareVersion::from_u32(std::uint32_t value) {
  // Each cast keeps the low 8 bits after the shift: 0x4A000406 gives 6, 4, 0 and 0x4A ('J').
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::string to_string(const FirmwareVersion& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  const std::uint8_t s = v.suffix;
  if (s == '~') return text;
  if (s >= 'A' && s <= 'Z') return text + fmt::format("-rc{}", s - 'A');
  if (s >= 'a' && s <= 'z') return text + fmt::format("-rc{}", s - 'a');
  return text + fmt::format("-{}", s);
}

}  // namespace ovix::hand
