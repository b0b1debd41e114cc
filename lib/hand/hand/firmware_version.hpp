#pragma once

#include <cstdint>
#include <string>

namespace ovix::hand {

/// The firmware version object of the hand: bytes (little-endian in the 32-bit value) major,
/// minor, patch and a suffix.
struct FirmwareVersion {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint8_t patch;
  std::uint8_t suffix;

  /// Splits the 32-bit object value: low byte major, then minor, patch, suffix.
  static FirmwareVersion from_u32(std::uint32_t value);
  friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

/// "major.minor.patch" followed by the suffix: nothing for '~'; "-rc{n}" for a letter, n being
/// its place in the alphabet from 0, case ignored (J gives -rc9); otherwise "-{byte}" in decimal.
std::string to_string(const FirmwareVersion& version);

}  // namespace ovix::hand
