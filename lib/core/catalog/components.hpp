#pragma once

// Component table of the second-generation hand, module table of the data glove, and the text
// form of a fault: device type, component and code.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovix::core {

/// Device types that have a catalog: the hand's and the glove's.
inline constexpr std::uint8_t kHandDeviceType = 1;
inline constexpr std::uint8_t kGloveDeviceType = 17;

/// One component of the hand. Ids equal the node ids of the hand's bus: 0 the whole device,
/// 5f + s (s 1-4) the joints of finger f, 5f + 5 its fingertip tactile node, 31-35 the finger
/// buses, 41 the palm IMU, 99 the host link.
struct HandComponentInfo {
  std::uint8_t id;
  std::string_view name;      // "F0S1", "BUS3", "IMU_PALM"
  std::string_view kind;      // "device", "joint", "fingertip", "finger_bus", "imu", "host_link"
  std::string_view label;     // shown to users ("thumb_cmc_flex", "palm_imu")
  std::string_view audience;  // "user", or "internal" for components ordinary users do not see
};

/// One module of the glove: 0-2 boards and storage, 10-13 EMF transmitter, 20-24 EMF receivers
/// thumb to pinky, 30-35 IMUs of palm and thumb to pinky.
struct GloveModuleInfo {
  std::uint8_t id;
  std::string_view name;   // "EMF_RX_INDEX"
  std::string_view label;  // "Index EMF receiver"
};

/// Every row of the hand's component table, in table order (33 rows).
std::span<const HandComponentInfo> hand_components() noexcept;

/// Every row of the glove's module table, in table order (18 rows).
std::span<const GloveModuleInfo> glove_modules() noexcept;

/// The hand component `id`, or nullptr.
const HandComponentInfo* find_hand_component(std::uint8_t id) noexcept;

/// The glove module `id`, or nullptr.
const GloveModuleInfo* find_glove_module(std::uint8_t id) noexcept;

/// Name of a hand component for users: its `label`, or "component_" and the id in decimal for
/// an id not in the table ("component_100").
std::string hand_component_label(std::uint8_t id);

/// Kind of a hand component, or "unknown" for an id not in the table.
std::string_view hand_component_kind(std::uint8_t id) noexcept;

/// Full text form of a fault: device type as two upper-case hex digits, component id as two
/// decimal digits, code as four upper-case hex digits, joined by "-" (1, 5, 0x2104 gives
/// "01-05-2104").
std::string full_code(std::uint8_t device_type, std::uint8_t component_id, std::uint16_t code);

}  // namespace ovix::core
