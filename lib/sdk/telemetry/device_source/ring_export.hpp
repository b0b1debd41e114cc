#pragma once

// The export of a device's telemetry ring: a snapshot read in windows of at most 1020 bytes
// over "telemetry/head", "telemetry/chunk_req" and "telemetry/chunk", its 34-byte records
// rebuilt into event records, the important ones reassembled and reported like live device
// events. Run before a firmware upgrade, on a blocking thread, with a cancellation flag.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sdk/device_log/snapshot_read.hpp"
#include "sdk/error.hpp"
#include "sdk/telemetry/device_source/reassemble.hpp"

namespace ovix::sdk {

class OvixDevice;

inline constexpr std::string_view kRingExportTarget = "ovix_sdk::telemetry::device_source::export";
inline constexpr std::size_t kRingHeadSize = 20;
inline constexpr std::size_t kRingRecordSize = 34;
inline constexpr std::uint16_t kRingRecordMarker = 24;
inline constexpr std::uint32_t kRingWindow = 1020;  ///< 30 whole records
/// Largest snapshot read: a head announcing more is malformed (nothing is reserved for it).
inline constexpr std::uint32_t kRingMaxBytes = kSnapshotMaxBytes;

/// The statistics of one export, as far as it got.
struct ExportStats {
  std::uint32_t byte_count = 0;
  std::uint64_t frames = 0;
  std::uint64_t malformed_frames = 0;
  std::uint64_t unimportant_frames = 0;
  std::uint64_t events = 0;
  std::uint64_t reported = 0;
  std::uint32_t round_trips = 0;
  std::uint32_t snapshot_retries = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const ExportStats&, const ExportStats&) = default;
};

enum class ExportSkipReason : std::uint8_t {
  TelemetryNotInitialized,
  UploadDisabled,
  NoCapability
};

/// Why an export failed: `Sdk` to `Cancelled` (the ring export raises no other kind), `Busy`
/// reading "another telemetry export is running on this device".
using ExportError = SnapshotError;

struct ExportDone {
  ExportStats stats;
};
struct ExportSkipped {
  ExportSkipReason reason;
};
struct ExportFailed {
  ExportError error;
  ExportStats stats;
};
using ExportOutcome = std::variant<ExportDone, ExportSkipped, ExportFailed>;

/// "ExportStats { byte_count: 0, frames: 0, ... }".
std::string debug_text(const ExportStats& stats);
/// "埋点引擎未初始化", "上报开关关闭", "设备无埋点能力".
std::string_view skip_reason_text(ExportSkipReason reason) noexcept;

/// The three resources as the export uses them (raw GET and SET of the device handle;
/// `ring_access_of` is ring_access.cpp's).
using RingAccess = SnapshotAccess;
RingAccess ring_access_of(const OvixDevice& device);

/// The events of the device's ring with the statistics, or the error with them. The flag is
/// read before the head and before each window.
struct RingEvents {
  std::vector<ReassembledEvent> events;
  ExportStats stats;
};
Result<RingEvents, ExportFailed> export_device_telemetry(const RingAccess& device,
                                                         const std::atomic<bool>& cancelled);

/// Skipped without telemetry or without upload, or without a capability that reads as a
/// variable-length u32; else the export, its events reported with `report` (true when one was
/// reported).
ExportOutcome run_device_telemetry_export(
    const RingAccess& device, const std::atomic<bool>& cancelled, bool telemetry_initialized,
    bool upload_enabled, const std::function<bool(const ReassembledEvent&)>& report);

}  // namespace ovix::sdk
