#pragma once

// Firmware upgrade types: the chunks of an image, the control command, the device's status and its
// upgrade history counters.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Upgrade control action; travels as its position (0 None, 1 Prepare, 2 Cancel).
enum class UpgradeAction : std::uint8_t { None, Prepare, Cancel };
OVIX_ENUM(UpgradeAction, None, Prepare, Cancel);

/// Raw protocol-level upgrade state; travels as its position, 8 and above fail to decode.
/// `Erasing` and `Ready` are internal states that users are not shown.
enum class UpgradeStateInner : std::uint8_t {
  Idle,
  Receiving,
  Upgrading,
  Rebooting,
  Failed,
  Erasing,
  Ready,
  Completed,
};
OVIX_ENUM(UpgradeStateInner, Idle, Receiving, Upgrading, Rebooting, Failed, Erasing, Ready,
          Completed);

/// One chunk of a firmware image. Chunks go in increasing `offset` order; `total_size` is the
/// image size on the first chunk (offset 0) and 0 on every later one.
struct UpgradeDataRequest {
  static constexpr SchemaId kSchemaId = 263;
  /// Total size of the firmware image in bytes; filled on the first chunk (offset 0) and 0 on every
  /// later chunk.
  std::uint32_t total_size = 0;
  /// Byte offset of this chunk in the image.
  std::uint32_t offset = 0;
  /// The chunk's bytes.
  std::vector<std::uint8_t> data;
  /// True on the final chunk only.
  bool is_last = false;
};
OVIX_FIELDS(UpgradeDataRequest, total_size, offset, data, is_last);

/// An upgrade control command.
struct UpgradeControlRequest {
  static constexpr SchemaId kSchemaId = 265;
  /// The command.
  UpgradeAction action = UpgradeAction::None;
  /// Total size of the firmware image in bytes; required with `Prepare`.
  std::uint32_t total_size = 0;
};
OVIX_FIELDS(UpgradeControlRequest, action, total_size);

/// The device's upgrade status.
struct UpgradeStatusResponse {
  static constexpr SchemaId kSchemaId = 264;
  /// Current state of the device's upgrade.
  UpgradeStateInner state = UpgradeStateInner::Idle;
  /// Progress in percent, 0 to 100.
  std::uint8_t progress = 0;
  /// Device error code; present only in state `Failed`.
  std::optional<std::uint16_t> error_code;
};
OVIX_FIELDS(UpgradeStatusResponse, state, progress, error_code);

struct NodeUpgradeCount {
  /// Bus the node sits on.
  std::uint8_t bus_id = 0;
  /// Node address on that bus.
  std::uint8_t node_id = 0;
  /// Number of successful upgrades of this node.
  std::uint16_t ok = 0;
  /// Number of failed upgrades of this node.
  std::uint16_t fail = 0;
};
OVIX_FIELDS(NodeUpgradeCount, bus_id, node_id, ok, fail);

/// The device's upgrade history counters.
struct UpgradeCount {
  static constexpr SchemaId kSchemaId = 339;
  /// Number of successful upgrades of the device's sboard (its own board, as opposed to the bus
  /// nodes in `nodes`).
  std::uint16_t sboard_ok = 0;
  /// Number of failed upgrades of the sboard.
  std::uint16_t sboard_fail = 0;
  /// The same counts per bus node.
  std::vector<NodeUpgradeCount> nodes;
};
OVIX_FIELDS(UpgradeCount, sboard_ok, sboard_fail, nodes);

// --- descriptions of the hand-written upgrade types ------------------------------------------

namespace internal {
inline constexpr std::string_view kUpgradeModule = "ovix_core::schemas::handwrite::upgrade";

inline constexpr std::string_view kUpgradeActionTexts[] = {
    "无操作",
    "准备升级（擦除 Flash）",
    "取消升级",
};

inline constexpr std::string_view kUpgradeStateTexts[] = {
    "空闲，未在升级",
    "接收数据中",
    "升级中（写入、校验）",
    "写入完成，即将重启",
    "升级失败",
    "正在擦除 Flash（内部状态，不对用户暴露）",
    "擦除完成，准备接收数据（内部状态，不对用户暴露）",
    "Upgrade completed without reboot (e.g. all targets version-matched)",
};

inline constexpr FieldNote kUpgradeDataFields[] = {
    {"total_size", "固件总大小（首次请求时必填，后续请求可为 0）", "0"},
    {"offset", "数据在固件中的偏移量", ""},
    {"data", "固件数据分片", ""},
    {"is_last", "是否是最后一个分片", ""},
};

inline constexpr FieldNote kUpgradeControlFields[] = {
    {"action", "控制动作", ""},
    {"total_size", "固件总大小（Prepare 时必填）", ""},
};

inline constexpr FieldNote kUpgradeStatusFields[] = {
    {"state", "升级状态", ""},
    {"progress", "进度百分比 (0-100)", ""},
    {"error_code",
     "错误码（仅在 state=Failed 时有值）\n\n"
     "序列化时不可省略该字段：紧凑二进制编码需要完整的 Option 值，缺省时也写入空值标记。",
     ""},
};
}  // namespace internal

template <>
struct TypeTraits<UpgradeAction> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kUpgradeModule;
  static constexpr std::string_view description = "升级控制动作";
  static constexpr std::span<const std::string_view> enumerator_descriptions =
      internal::kUpgradeActionTexts;
};

template <>
struct TypeTraits<UpgradeStateInner> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kUpgradeModule;
  static constexpr std::string_view description =
      "升级状态（协议层原始状态）\n\n设备端与 SDK 端通信使用的原始状态枚举。 包含内部状态（如 "
      "Erasing、Ready），不直接暴露给最终用户。\n\n**注意**：用户层请使用 "
      "`ovix_sdk::execute::UpgradeState`。";
  static constexpr std::span<const std::string_view> enumerator_descriptions =
      internal::kUpgradeStateTexts;
};

template <>
struct TypeTraits<UpgradeDataRequest> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kUpgradeModule;
  static constexpr std::string_view description =
      "升级数据请求 - SET /upgrade/data\n\nSDK 侧使用，发送固件分片到设备。\n\n# 字段说明 - "
      "`total_size`: 固件总大小（首次请求 offset=0 时必填） - `offset`: 数据在固件中的偏移量 - "
      "`data`: 固件数据分片 - `is_last`: 是否是最后一个分片\n\n# 示例\n\n```cpp\n"
      "UpgradeDataRequest req{\n    .total_size = 102400,  // 100KB 固件\n    .offset = 0,\n"
      "    .data = first_chunk,\n    .is_last = false,\n};\n"
      "std::vector<std::uint8_t> bytes = compact_to_bytes(req);\n```";
  static constexpr std::span<const FieldNote> field_notes = internal::kUpgradeDataFields;
};

template <>
struct TypeTraits<UpgradeControlRequest> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kUpgradeModule;
  static constexpr std::string_view description =
      "升级控制请求 - SET /upgrade_control\n\nSDK 侧使用，发送升级控制指令到设备。";
  static constexpr std::span<const FieldNote> field_notes = internal::kUpgradeControlFields;
};

template <>
struct TypeTraits<UpgradeStatusResponse> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kUpgradeModule;
  static constexpr std::string_view description =
      "升级状态响应 - GET/SUB /upgrade/status\n\n从设备获取的升级状态信息。\n\n# 字段说明 - "
      "`state`: 当前升级状态 - `progress`: 进度百分比 (0-100) - `error_code`: "
      "错误码（仅在 state=Failed 时有值）";
  static constexpr std::span<const FieldNote> field_notes = internal::kUpgradeStatusFields;
};

}  // namespace ovix::core
