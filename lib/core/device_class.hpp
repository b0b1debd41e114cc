#pragma once

// Device class bytes: the device type a device reports in its information (and a transport or
// a scan records for it), which is also the byte that selects a device's SDK-side tables.

#include <cstdint>

namespace ovix::core {

/// No type reported (or one this system does not know).
inline constexpr std::uint8_t kDeviceClassDefault = 0;
/// The data glove.
inline constexpr std::uint8_t kDeviceClassGlove = 1;
/// The second-generation hand.
inline constexpr std::uint8_t kDeviceClassHand2 = 2;
/// The first-generation hand.
inline constexpr std::uint8_t kDeviceClassHand1 = 3;
/// The example device class (test tables only; no device reports it).
inline constexpr std::uint8_t kDeviceClassExample = 254;

}  // namespace ovix::core
