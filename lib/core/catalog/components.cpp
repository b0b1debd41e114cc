/*
 * Keeps two compile-time tables, one for the hand and one for the glove, and answers lookups by id
 * over them. The find functions return pointers to table rows; the label and kind functions build
 * on the hand lookup and replace a miss with a fallback text. The tables are constant with static
 * storage, so spans, row pointers and the views inside rows stay valid for the whole program, and
 * readers need no locking.
 */
#include "core/catalog/components.hpp"

#include <fmt/format.h>

#include <array>

namespace ovix::core {
namespace {

// Rows in table order; lookups scan from the first row.
// clang-format off
constexpr std::array kHandComponents = std::to_array<HandComponentInfo>({
    {0, "SBOARD", "device", "Whole device", "user"},
    {1, "F0S1", "joint", "thumb_cmc_flex", "user"},
    {2, "F0S2", "joint", "thumb_cmc_abd", "user"},
    {3, "F0S3", "joint", "thumb_mcp", "user"},
    {4, "F0S4", "joint", "thumb_ip", "user"},
    {5, "F0S5", "fingertip", "thumb_tip_tactile", "internal"},
    {6, "F1S1", "joint", "index_mcp_flex", "user"},
    {7, "F1S2", "joint", "index_mcp_abd", "user"},
    {8, "F1S3", "joint", "index_pip", "user"},
    {9, "F1S4", "joint", "index_dip", "user"},
    {10, "F1S5", "fingertip", "index_tip_tactile", "internal"},
    {11, "F2S1", "joint", "middle_mcp_flex", "user"},
    {12, "F2S2", "joint", "middle_mcp_abd", "user"},
    {13, "F2S3", "joint", "middle_pip", "user"},
    {14, "F2S4", "joint", "middle_dip", "user"},
    {15, "F2S5", "fingertip", "middle_tip_tactile", "internal"},
    {16, "F3S1", "joint", "ring_mcp_flex", "user"},
    {17, "F3S2", "joint", "ring_mcp_abd", "user"},
    {18, "F3S3", "joint", "ring_pip", "user"},
    {19, "F3S4", "joint", "ring_dip", "user"},
    {20, "F3S5", "fingertip", "ring_tip_tactile", "internal"},
    {21, "F4S1", "joint", "pinky_mcp_flex", "user"},
    {22, "F4S2", "joint", "pinky_mcp_abd", "user"},
    {23, "F4S3", "joint", "pinky_pip", "user"},
    {24, "F4S4", "joint", "pinky_dip", "user"},
    {25, "F4S5", "fingertip", "pinky_tip_tactile", "internal"},
    {31, "BUS0", "finger_bus", "thumb_finger_bus", "user"},
    {32, "BUS1", "finger_bus", "index_finger_bus", "user"},
    {33, "BUS2", "finger_bus", "middle_finger_bus", "user"},
    {34, "BUS3", "finger_bus", "ring_finger_bus", "user"},
    {35, "BUS4", "finger_bus", "pinky_finger_bus", "user"},
    {41, "IMU_PALM", "imu", "palm_imu", "internal"},
    {99, "HOST", "host_link", "host_link", "user"},
});

// Ids leave gaps between groups, so an id is not an index: id 10 sits at index 3 and id 20 at
// index 7.
constexpr std::array kGloveModules = std::to_array<GloveModuleInfo>({
    {0, "MAIN", "Main board"},
    {1, "TACTILE", "Tactile array"},
    {2, "SPI_FLASH", "SPI flash"},
    {10, "EMF_DAC", "EMF DAC"},
    {11, "EMF_TX_X", "EMF TX coil X"},
    {12, "EMF_TX_Y", "EMF TX coil Y"},
    {13, "EMF_TX_Z", "EMF TX coil Z"},
    {20, "EMF_RX_THUMB", "Thumb EMF receiver"},
    {21, "EMF_RX_INDEX", "Index EMF receiver"},
    {22, "EMF_RX_MIDDLE", "Middle EMF receiver"},
    {23, "EMF_RX_RING", "Ring EMF receiver"},
    {24, "EMF_RX_PINKY", "Pinky EMF receiver"},
    {30, "IMU_PALM", "Palm IMU"},
    {31, "IMU_THUMB", "Thumb IMU"},
    {32, "IMU_INDEX", "Index IMU"},
    {33, "IMU_MIDDLE", "Middle IMU"},
    {34, "IMU_RING", "Ring IMU"},
    {35, "IMU_PINKY", "Pinky IMU"},
});
// clang-format on

static_assert(kHandComponents.size() == 33);
// The build stops when a row is added or lost without its count being changed here. The check
// covers the count alone; a duplicate id would still compile, and the first row with it would win.
static_assert(kGloveModules.size() == 18);

}  // namespace

std::span<const HandComponentInfo> hand_components() noexcept { return kHandComponents; }

std::span<const GloveModuleInfo> glove_modules() noexcept { return kGloveModules; }

// Scans instead of indexing because ids jump from 25 to 31, 35 to 41 and 41 to 99: id 31 is at
// index 26. The loop variable must stay a reference, since the address returned is that of the
// table row.
const HandComponentInfo* find_hand_component(std::uint8_t id) noexcept {
  for (const HandComponentInfo& row : kHandComponents) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const GloveModuleInfo* find_glove_module(std::uint8_t id) noexcept {
  for (const GloveModuleInfo& row : kGloveModules) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string hand_component_label(std::uint8_t id) {
  const HandComponentInfo* row = find_hand_component(id);
  return row != nullptr ? std::string(row->label) : fmt::format("component_{}", id);
}

// Both results view string literals, so the caller may keep the view without owning a copy.
std::string_view hand_component_kind(std::uint8_t id) noexcept {
  const HandComponentInfo* row = find_hand_component(id);
  return row != nullptr ? row->kind : "unknown";
}

// The widths are minimums, so nothing is cut off: 17, 31, 0x0009 gives "11-31-0009", while
// component 100 takes three digits. The id is not looked up.
std::string full_code(std::uint8_t device_type, std::uint8_t component_id, std::uint16_t code) {
  return fmt::format("{:02X}-{:02d}-{:04X}", device_type, component_id, code);
}

}  // namespace ovix::core
