#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::cli {

/// One row of the device-kind table.
struct DeviceKindInfo {
  std::string_view name;
  std::string_view serial_prefix;
  std::uint16_t type_code;
  bool legacy;  ///< left out of "any device", refused by --type
};

/// The rows in table order: ovix_glove (ZG1, 1), ovix_hand_2 (ZH2, 2), ovix_hand (ZH1, 3).
inline constexpr DeviceKindInfo kDeviceKinds[3] = {
    {"ovix_glove", "ZG1", 1, false},
    {"ovix_hand_2", "ZH2", 2, false},
    {"ovix_hand", "ZH1", 3, true},
};

/// The first row whose serial prefix `serial` starts with (case-sensitive), or none.
const DeviceKindInfo* device_kind_for_serial(std::string_view serial) noexcept;

/// The row name of a type code, "unknown" for a code without row.
std::string_view device_kind_name(std::uint16_t type_code) noexcept;

/// A device kind: tag 0 is the simulated hand; tag 1 names a device type by its code
/// (1 ovix_glove, 2 ovix_hand_2, 3 ovix_hand).
struct DeviceKind {
  std::uint16_t tag = 0;
  std::uint16_t code = 0;
  friend bool operator==(const DeviceKind&, const DeviceKind&) = default;
};

inline constexpr DeviceKind kSimulatedHand{0, 0};
inline constexpr DeviceKind kOvixGlove{1, 1};
inline constexpr DeviceKind kOvixHand2{1, 2};
inline constexpr DeviceKind kOvixHand{1, 3};

/// "simulated_hand", or the row name of the type code ("unknown" for a code without row).
std::string_view device_kind_name(DeviceKind kind) noexcept;

/// "SIM-" prefix: simulated; else the kind of the first matching table row; else none.
std::optional<DeviceKind> device_kind_from_serial(std::string_view serial) noexcept;

enum class HandSide : unsigned char { Left, Right };

/// "Left" or "Right", the debug names that records write.
std::string_view debug_name(HandSide side) noexcept;

/// The fourth character of a serial: 'J' left, 'K' right, and for a glove serial also 'E' left
/// and 'F' right; none otherwise and for serials of three characters or fewer.
std::optional<HandSide> handedness_from_serial(std::string_view serial) noexcept;

/// Whether a device passes the selector filters: a wanted kind must equal the kind of its
/// serial number, a wanted side the side read from it (a serial without side never matches).
bool device_matches_filters(std::string_view serial, std::optional<HandSide> side,
                            std::optional<DeviceKind> kind) noexcept;

}  // namespace ovix::cli
