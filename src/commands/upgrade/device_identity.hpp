#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::cli {

/// What firmware compatibility rests on: the serial number (never blank) and the hardware
/// version "{major}.{minor}.{patch}" when the device reports one.
struct DeviceIdentity {
  std::string serial_number;
  std::optional<std::string> hardware_version;
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

/// A failure with its context: the display text is `context`, then ": " and `cause` when
/// there is one.
struct ContextError {
  std::string context;
  std::optional<std::string> cause;
  std::string text() const { return cause ? context + ": " + *cause : context; }
  friend bool operator==(const ContextError&, const ContextError&) = default;
};

/// The three version bytes a device reports, or none when it reports no hardware version.
using HardwareVersionBytes = std::optional<std::array<std::uint8_t, 3>>;

/// The identity of a device from its serial number and the result of reading its hardware
/// version. A failed read gives "failed to read device hardware version; firmware
/// compatibility is unknown" with the read's error as cause; a serial number with nothing but
/// white space gives "device reported an empty serial number".
Result<DeviceIdentity, ContextError> device_identity(
    std::string_view serial_number,
    const Result<HardwareVersionBytes, std::string>& hardware_version);

}  // namespace ovix::cli
