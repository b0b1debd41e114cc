#pragma once

// Instrumentation event records and their event payloads. `SubRecord` travels in its fixed 32-byte
// layout (core/telemetry); `FaultEdge` and `SoftLimitHit` in the compact encoding.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// One record of the instrumentation event stream; exactly 32 bytes.
struct SubRecord {
  static constexpr SchemaId kSchemaId = 344;
  /// Time at which the publishing node drained the record from its queue, milliseconds; holds the
  /// reserved value `TS_UNSYNCED` while the node's clock has not been synchronised.
  std::uint64_t ts_ms = 0;
  /// Node that produced the record; 0 is the device's main board, other values are component ids
  /// (core/catalog).
  std::uint8_t node_id = 0;
  /// Accumulated powered-on time of the node, minutes.
  std::uint32_t active_min = 0;
  /// Kind of event; selects how `payload` is read (0x0001 `FaultEdge`, 0x0002 `SoftLimitHit`).
  std::uint16_t event_id = 0;
  /// Sequence number of the record within a multi-record event.
  std::uint8_t seq = 0;
  /// Record flags; bit 0 set marks a record that continues the event of the previous record of the
  /// same node and event id.
  std::uint8_t flags = 0;
  /// Event data, opaque at this level and decoded by `decode_telemetry_event`.
  std::array<std::uint8_t, 12> payload{};
};
OVIX_FIELDS(SubRecord, ts_ms, node_id, active_min, event_id, seq, flags, payload);

/// An edge of a fault period (event id 0x0001).
struct FaultEdge {
  static constexpr SchemaId kSchemaId = 345;
  /// Fault code; 0 means that all codes were cleared.
  std::uint16_t error_code = 0;
  /// Present on a rising edge: the fault-free seconds from the end of the previous fault period to
  /// this one; absent otherwise.
  std::optional<std::uint32_t> healthy_sec;
};
OVIX_FIELDS(FaultEdge, error_code, healthy_sec);

/// A joint passed its soft limit (event id 0x0002).
struct SoftLimitHit {
  static constexpr SchemaId kSchemaId = 360;
  /// Measured q-axis current, amperes: the raw reading of the joint's `iq_a_fb` entry.
  float iq_a = 0;
  /// Output-side speed, radians per second, from the same source as the velocity of the
  /// "joint_states" topic; its sign is the direction.
  float speed_rad_s = 0;
};
OVIX_FIELDS(SoftLimitHit, iq_a, speed_rad_s);

// --- descriptions of the hand-written telemetry-event types ----------------------------------

namespace internal {
inline constexpr std::string_view kTelemetryEventModule =
    "ovix_core::schemas::handwrite::telemetry_event";

inline constexpr FieldNote kSubRecordFields[] = {
    {"ts_ms", "偏移 0。publisher 排空时刻；未对时填 [`TS_UNSYNCED`]", ""},
    {"node_id", "偏移 8。来源节点，0 = sboard", ""},
    {"active_min", "偏移 12。累计上电分钟", ""},
    {"event_id", "偏移 16", ""},
    {"seq", "偏移 18", ""},
    {"flags", "偏移 19", ""},
    {"payload", "偏移 20。对本层不透明，交 [`TelemetryEvent`] 解释", ""},
};

inline constexpr FieldNote kFaultEdgeFields[] = {
    {"error_code", "HMS 错误码，0 表示全部清除。", ""},
    {"healthy_sec", "`Some` = 上升沿，携带上一次故障周期结束到本次的无故障秒数", ""},
};

inline constexpr FieldNote kSoftLimitHitFields[] = {
    {"iq_a", "q 轴实测电流，A，即关节 OD `iq_a_fb` 的原始读数", ""},
    {"speed_rad_s", "输出端转速，rad/s，与 `joint_states` 的 velocity 同源，正负即方向", ""},
};
}  // namespace internal

template <>
struct TypeTraits<SubRecord> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kTelemetryEventModule;
  static constexpr std::string_view description =
      "埋点事件流单条记录。字节 9..12 是对齐填充，写 0、读忽略。\n\n"
      "schema_id 0x0158（`primitives.yaml` `id_only`）。线上按本模块的固定偏移编解码，"
      "不走紧凑二进制编码。";
  static constexpr std::span<const FieldNote> field_notes = internal::kSubRecordFields;
};

template <>
struct TypeTraits<FaultEdge> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kTelemetryEventModule;
  static constexpr std::string_view description =
      "故障周期沿（`0x0001`）。`error_code == 0` 表示全部清除。\n\n"
      "id 已分配：紧凑二进制编码按顺序写字段、不写字段名，字段及其顺序因此冻结；语义变更须换新 "
      "id。schema_id 0x0159（`primitives.yaml` `id_only`）。";
  static constexpr std::span<const FieldNote> field_notes = internal::kFaultEdgeFields;
};

template <>
struct TypeTraits<SoftLimitHit> : DefaultTypeTraits {
  static constexpr std::string_view module = internal::kTelemetryEventModule;
  static constexpr std::string_view description =
      "软限位命中（`0x0002`）。关节实际位置越过软限位、去抖确认报出软限位码那一拍上报一条， "
      "数值取本轮第一拍越界时。\n\n"
      "id 已分配：紧凑二进制编码按顺序写字段、不写字段名，字段及其顺序因此冻结；语义变更须换新 "
      "id。schema_id 0x0168（`primitives.yaml` `id_only`）。";
  static constexpr std::span<const FieldNote> field_notes = internal::kSoftLimitHitFields;
};

}  // namespace ovix::core
