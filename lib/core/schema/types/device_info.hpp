#pragma once

// Device information and stream-rate types, and the output of the SDK's example computed topic.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Hardware version of a device.
struct HwVersion {
  static constexpr SchemaId kSchemaId = 283;
  /// Major version number.
  std::uint8_t major = 0;
  /// Minor version number.
  std::uint8_t minor = 0;
  /// Patch version number.
  std::uint8_t patch = 0;
};
OVIX_FIELDS(HwVersion, major, minor, patch);

/// Production record of a device.
struct ProductionInfo {
  static constexpr SchemaId kSchemaId = 549;
  /// Vendor identifier.
  std::uint16_t vendor_id = 0;
  /// Product identifier.
  std::string product_id;
  /// Year of production.
  std::uint16_t production_year = 0;
  /// Month of production, 1 to 12.
  std::uint8_t production_month = 0;
  /// Day of the month of production.
  std::uint8_t production_day = 0;
  /// Production site code.
  std::uint16_t production_site = 0;
  /// Production serial number.
  std::uint32_t production_sn = 0;
};
OVIX_FIELDS(ProductionInfo, vendor_id, product_id, production_year, production_month,
            production_day, production_site, production_sn);

/// Record of the device's factory entries.
struct FactoryEntryInfo {
  static constexpr SchemaId kSchemaId = 333;
  /// Number of entries.
  std::uint32_t count = 0;
  /// Timestamp of the last entry, microseconds.
  std::uint64_t last_ts_us = 0;
};
OVIX_FIELDS(FactoryEntryInfo, count, last_ts_us);

/// One record of a device's log.
struct DeviceLog {
  static constexpr SchemaId kSchemaId = 267;
  /// Time of the record, milliseconds.
  std::uint64_t timestamp_ms = 0;
  /// The record's bytes.
  std::vector<std::uint8_t> data;
};
OVIX_FIELDS(DeviceLog, timestamp_ms, data);

/// One stream.
struct RateCapability {
  /// The stream's topic path.
  std::string path;
  /// The stream's native rate, hertz; it follows the device's current setting and changes when that
  /// setting changes.
  std::uint16_t native_hz = 0;
};
OVIX_FIELDS(RateCapability, path, native_hz);

/// The rate-controllable streams of a device.
struct RateCapabilities {
  static constexpr SchemaId kSchemaId = 547;
  /// One entry per stream.
  std::vector<RateCapability> entries;
};
OVIX_FIELDS(RateCapabilities, entries);

/// Request to run a stream at a given rate.
struct RateRequest {
  static constexpr SchemaId kSchemaId = 548;
  /// The stream's topic path.
  std::string path;
  /// Requested rate, hertz.
  std::uint16_t hz = 0;
};
OVIX_FIELDS(RateRequest, path, hz);

/// Output of the SDK's example computed topic "example": for each input message it carries
/// "EXAMPLE: received " + the input length in bytes + " bytes".
struct ExampleOutput {
  static constexpr SchemaId kSchemaId = 0x9001;
  /// The output text.
  std::string message;
};
OVIX_FIELDS(ExampleOutput, message);

namespace internal {
inline constexpr FieldNote kExampleOutputFields[] = {{"message", "输出消息", ""}};
}  // namespace internal

template <>
struct TypeTraits<ExampleOutput> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::handwrite::example_output";
  static constexpr std::string_view description =
      "Example 虚拟资源输出\n\n简单的示例输出类型，包含一条消息字符串。 "
      "用于验证虚拟资源框架的可行性。";
  static constexpr std::span<const FieldNote> field_notes = internal::kExampleOutputFields;
};

}  // namespace ovix::core
