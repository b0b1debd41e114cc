#pragma once

// The SDK-side resources of each device class: parameters kept in the SDK's parameter store,
// topics computed by SDK pipelines from the device's own topics, and actions run by SDK
// procedures. One constant table per class; the subscription hub and the device handle read
// them through the routines below.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/device_class.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk {

/// SDK output schema ids of the virtual topics (above the message-schema ids).
inline constexpr std::uint16_t kSchemaEmfPoses = 0x8001;
inline constexpr std::uint16_t kSchemaFingertipPoses = 0x8003;
inline constexpr std::uint16_t kSchemaTransforms = 0x8004;
inline constexpr std::uint16_t kSchemaHandJointAngles = 0x8005;
inline constexpr std::uint16_t kSchemaHandSkeleton = 0x8006;
inline constexpr std::uint16_t kSchemaTactilePointCloud = 0x8007;
inline constexpr std::uint16_t kSchemaSynthesizedJointAngles = 0x8008;
inline constexpr std::uint16_t kSchemaHand2Diagnostics = 0x8009;
inline constexpr std::uint16_t kSchemaTactileBinary = 0x8101;
inline constexpr std::uint16_t kSchemaTactileResidual = 0x8102;
inline constexpr std::uint16_t kSchemaFingertipImage = 0x8103;
inline constexpr std::uint16_t kSchemaExampleOutput = 0x9001;

// `Access`, `AccessSet`, `kVirtualHidden`, `kVirtualGlobal` and `VirtualResourceSpec` are the
// subscription hub's (sdk/subscription_hub/virtual_resources.hpp); the tables below are the
// ones the hub's catalog serves.

/// Milliseconds between the outputs of a record without a topic input ("tf_static" and the
/// hand's "diagnostics": 1000); none for every other record.
std::optional<std::uint64_t> virtual_interval_ms(const VirtualResourceSpec& spec) noexcept;

/// The table of `device_class` (glove, second-generation hand, example); empty for the others.
std::span<const VirtualResourceSpec> virtual_resource_specs(std::uint8_t device_class) noexcept;

/// The record named `name` in the table of `device_class`, or nullptr.
const VirtualResourceSpec* find_virtual_spec(std::uint8_t device_class,
                                             std::string_view name) noexcept;

/// Whether `name` may be subscribed device-independently: some table holds a SUB record of that
/// name with the global flag, and none of those records is hidden.
bool is_global_virtual_topic(std::string_view name) noexcept;

/// The parameters an SDK-run action accepts and requires, and the device types it runs on.
struct ExecutorSpec {
  std::string_view action;
  std::span<const std::string_view> accepted;
  std::span<const std::string_view> required;
  /// 0 for any device type, else the one device type byte.
  std::uint8_t device_type = 0;
};

/// The executor of the actions the SDK runs itself ("upgrade", "rollback", "calibrate",
/// "calibrate_tactile", "calibrate_imu_mount"), or nullptr for any other name.
const ExecutorSpec* executor_spec_for_action(std::string_view action) noexcept;

}  // namespace ovix::sdk
