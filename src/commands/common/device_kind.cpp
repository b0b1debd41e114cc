/*
 * Derives a device's kind and hand side from the text of its serial number and compares them with
 * the filters a caller sets. The kind comes from a table lookup by prefix, the side from one
 * character that in part depends on that lookup. Nothing here keeps state.
 */
#include "commands/common/device_kind.hpp"

namespace ovix::cli {

const DeviceKindInfo* device_kind_for_serial(std::string_view serial) noexcept {
  for (const DeviceKindInfo& row : kDeviceKinds) {
    if (serial.starts_with(row.serial_prefix)) return &row;
  }
  return nullptr;
}

std::string_view device_kind_name(std::uint16_t type_code) noexcept {
  for (const DeviceKindInfo& row : kDeviceKinds) {
    if (row.type_code == type_code) return row.name;
  }
  return "unknown";
}

std::string_view device_kind_name(DeviceKind kind) noexcept {
  if (kind.tag == 0) return "simulated_hand";
  return device_kind_name(kind.code);
}

std::optional<DeviceKind> device_kind_from_serial(std::string_view serial) noexcept {
  if (serial.starts_with("SIM-")) return kSimulatedHand;
  if (const DeviceKindInfo* row = device_kind_for_serial(serial)) {
    return DeviceKind{1, row->type_code};
  }
  return std::nullopt;
}

std::string_view debug_name(HandSide side) noexcept {
  return side == HandSide::Left ? "Left" : "Right";
}

std::optional<HandSide> handedness_from_serial(std::string_view serial) noexcept {
  // The side sits at index 3, so "ZH2" has none, and the read below stays in range.
  if (serial.size() <= 3) return std::nullopt;
  const char c = serial[3];
  // These two letters are tested before the table, so they give a side even without a known
  // prefix: "zh2K0001" is Right but has no kind.
  if (c == 'J') return HandSide::Left;
  if (c == 'K') return HandSide::Right;
  const DeviceKindInfo* row = device_kind_for_serial(serial);
  if (row != nullptr && row->type_code == 1) {
    if (c == 'E') return HandSide::Left;
    if (c == 'F') return HandSide::Right;
  }
  return std::nullopt;
}

bool device_matches_filters(std::string_view serial, std::optional<HandSide> side,
                            std::optional<DeviceKind> kind) noexcept {
  // A serial without a kind gives none, which differs from any wanted kind, so "XX-1" fails here.
  if (kind && device_kind_from_serial(serial) != kind) return false;
  if (side && handedness_from_serial(serial) != side) return false;
  return true;
}

}  // namespace ovix::cli
