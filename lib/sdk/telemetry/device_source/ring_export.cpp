#include "sdk/telemetry/device_source/ring_export.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/telemetry/sub_record.hpp"
#include "sdk/device_log/flash_replies.hpp"

namespace ovix::sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStatusOk = 0x01;
constexpr std::uint8_t kStatusOffsetOutOfRange = 0xFD;
constexpr std::uint8_t kStatusSnapshotInvalidated = 0xFE;
constexpr std::uint8_t kStatusDeviceError = 0xFF;
constexpr std::uint32_t kMaxAttempts = 6;  // exchanges per window answering another window
constexpr std::uint32_t kMaxRestarts = 3;  // snapshot re-reads after 0xFE
constexpr std::uint8_t kImportantFlag = 1u << 3;
// A ring record is a sub-record with a 16-bit little-endian marker put in after its first
// eight bytes.
constexpr std::size_t kRecordMarkerAt = 8;
constexpr std::size_t kRecordRestAt = 10;
constexpr std::size_t kRecordRestSize = 24;

std::uint64_t millis_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::array<std::uint8_t, 10> chunk_request(std::uint32_t sid, std::uint32_t offset,
                                           std::uint16_t length) {
  std::array<std::uint8_t, 10> out{};
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sid >> (8 * i));
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(offset >> (8 * i));
  out[8] = static_cast<std::uint8_t>(length);
  out[9] = static_cast<std::uint8_t>(length >> 8);
  return out;
}

ExportFailed failure(ExportError::Kind kind, ExportStats stats, Clock::time_point start) {
  stats.elapsed_ms = millis_since(start);
  stats.frames = stats.malformed_frames = stats.unimportant_frames = stats.events = stats.reported =
      0;
  return ExportFailed{ExportError{kind, std::nullopt}, stats};
}

ExportFailed sdk_failure(SdkError error, ExportStats stats, Clock::time_point start) {
  ExportFailed f = failure(ExportError::Kind::Sdk, stats, start);
  f.error.sdk = std::move(error);
  return f;
}

// A compact byte sequence (length prefix, bytes).
std::optional<std::vector<std::uint8_t>> byte_sequence(const std::vector<std::uint8_t>& reply) {
  auto bytes = core::compact_decode<std::vector<std::uint8_t>>(reply);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string ExportError::message() const {
  switch (kind) {
    case Kind::Sdk:
      return "sdk: " + (sdk ? sdk->message() : std::string());
    case Kind::SnapshotRetryExhausted:
      return "snapshot invalidated, exceeded retry budget";
    case Kind::OffsetOutOfRange:
      return "device returned offset out of range";
    case Kind::DeviceError:
      return "device returned generic device error";
    case Kind::Malformed:
      return "malformed head/chunk payload";
    case Kind::Busy:
      return "another telemetry export is running on this device";
    case Kind::Cancelled:
      return "export cancelled";
  }
  return "malformed head/chunk payload";
}

std::string ExportError::debug() const {
  switch (kind) {
    case Kind::Sdk:
      return "Sdk(" + (sdk ? sdk->debug() : std::string()) + ")";
    case Kind::SnapshotRetryExhausted:
      return "SnapshotRetryExhausted";
    case Kind::OffsetOutOfRange:
      return "OffsetOutOfRange";
    case Kind::DeviceError:
      return "DeviceError";
    case Kind::Malformed:
      return "Malformed";
    case Kind::Busy:
      return "Busy";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "Malformed";
}

std::string debug_text(const ExportStats& s) {
  return fmt::format(
      "ExportStats {{ byte_count: {}, frames: {}, malformed_frames: {}, unimportant_frames: {}, "
      "events: {}, "
      "reported: {}, round_trips: {}, snapshot_retries: {}, elapsed_ms: {} }}",
      s.byte_count, s.frames, s.malformed_frames, s.unimportant_frames, s.events, s.reported,
      s.round_trips, s.snapshot_retries, s.elapsed_ms);
}

std::string_view skip_reason_text(ExportSkipReason reason) noexcept {
  switch (reason) {
    case ExportSkipReason::TelemetryNotInitialized:
      return "埋点引擎未初始化";
    case ExportSkipReason::UploadDisabled:
      return "上报开关关闭";
    case ExportSkipReason::NoCapability:
      return "设备无埋点能力";
  }
  return "设备无埋点能力";
}

namespace {

// What a failed step of the export returns; the stats are those at the failure.
template <class T>
using Step = Result<T, ExportFailed>;

// The snapshot of the ring that the head names.
struct RingHead {
  std::uint32_t sid = 0;
  std::uint32_t whole = 0;  ///< whole records' bytes of `stats.byte_count`
};

Step<RingHead> read_head(const RingAccess& device, ExportStats& stats, Clock::time_point start) {
  auto head_reply = device.get("telemetry/head");
  if (!head_reply) return fail(sdk_failure(std::move(head_reply.error()), stats, start));
  const auto head = byte_sequence(*head_reply);
  if (!head || head->size() != kRingHeadSize)
    return fail(failure(ExportError::Kind::Malformed, stats, start));
  const std::uint32_t sid = le32(*head, 0);
  stats.byte_count = le32(*head, 4);
  if (stats.byte_count > kRingMaxBytes)
    return fail(failure(ExportError::Kind::Malformed, stats, start));
  if (stats.byte_count % kRingRecordSize != 0) {
    OVIX_LOG_WARN(kRingExportTarget,
                  "[telemetry] ring byte_count={} 不是 {} 的倍数, 尾部半条记录不读",
                  stats.byte_count, kRingRecordSize);
  }
  return RingHead{
      sid, static_cast<std::uint32_t>(stats.byte_count - stats.byte_count % kRingRecordSize)};
}

// How a window's read ended: its bytes appended, or the snapshot invalidated.
enum class WindowRead { Appended, Restart };

// One window of the snapshot, asked again while the device answers another window (up to
// `kMaxAttempts` exchanges); its bytes are appended to `snapshot`.
Step<WindowRead> read_window(const RingAccess& device, std::uint32_t sid, std::uint32_t offset,
                             std::uint16_t length, std::vector<std::uint8_t>& snapshot,
                             ExportStats& stats, Clock::time_point start) {
  const auto request = chunk_request(sid, offset, length);
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (auto sent = device.set("telemetry/chunk_req", request); !sent) {
      return fail(sdk_failure(std::move(sent.error()), stats, start));
    }
    auto chunk_reply = device.get("telemetry/chunk");
    if (!chunk_reply) return fail(sdk_failure(std::move(chunk_reply.error()), stats, start));
    ++stats.round_trips;
    const auto bytes = byte_sequence(*chunk_reply);
    const auto reply = bytes ? parse_chunk_reply(*bytes) : std::nullopt;
    if (!reply) return fail(failure(ExportError::Kind::Malformed, stats, start));
    if (reply->window && (reply->window->sid != sid || reply->window->offset != offset ||
                          reply->window->length != length)) {
      if (attempt < kMaxAttempts) {
        OVIX_LOG_WARN(kRingExportTarget, "[telemetry] chunk 答 offset {} 而不是 {}, 重发 ({}/{})",
                      reply->window->offset, offset, attempt, kMaxAttempts - 1);
        continue;
      }
      OVIX_LOG_ERROR(kRingExportTarget,
                     "[telemetry] chunk 一直答别人的窗口 (要 sid={} off={} len={}, 得 sid={} "
                     "off={} len={})",
                     sid, offset, length, reply->window->sid, reply->window->offset,
                     reply->window->length);
      return fail(failure(ExportError::Kind::Busy, stats, start));
    }
    if (reply->status == kStatusOk) {
      if (reply->data.size() != length) {
        OVIX_LOG_ERROR(kRingExportTarget,
                       "[telemetry] chunk 状态 OK 但长度不符 (offset={}, 要 {} 字节, 得 {} "
                       "字节, byte_count={}), 放弃",
                       offset, length, reply->data.size(), stats.byte_count);
        return fail(failure(ExportError::Kind::Malformed, stats, start));
      }
      snapshot.insert(snapshot.end(), reply->data.begin(), reply->data.end());
      return WindowRead::Appended;
    }
    if (reply->status == kStatusOffsetOutOfRange)
      return fail(failure(ExportError::Kind::OffsetOutOfRange, stats, start));
    if (reply->status == kStatusDeviceError)
      return fail(failure(ExportError::Kind::DeviceError, stats, start));
    if (reply->status == kStatusSnapshotInvalidated) {
      ++stats.snapshot_retries;
      if (stats.snapshot_retries > kMaxRestarts) {
        return fail(failure(ExportError::Kind::SnapshotRetryExhausted, stats, start));
      }
      OVIX_LOG_WARN(kRingExportTarget, "[telemetry] 快照失效, 重读 head 从 0 重来 ({}/{})",
                    stats.snapshot_retries, kMaxRestarts);
      return WindowRead::Restart;
    }
    OVIX_LOG_ERROR(kRingExportTarget, "[telemetry] 未知 chunk 状态字节 0x{:02X}", reply->status);
    return fail(failure(ExportError::Kind::Malformed, stats, start));
  }
}

// The whole records of one snapshot, window by window; `Restart` when the device invalidated
// it meanwhile.
Step<WindowRead> read_snapshot(const RingAccess& device, const std::atomic<bool>& cancelled,
                               const RingHead& head, std::vector<std::uint8_t>& snapshot,
                               ExportStats& stats, Clock::time_point start) {
  snapshot.clear();
  snapshot.reserve(head.whole);
  for (std::uint32_t offset = 0; offset < head.whole;) {
    if (cancelled.load()) return fail(failure(ExportError::Kind::Cancelled, stats, start));
    const auto length =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(kRingWindow, head.whole - offset));
    auto read = read_window(device, head.sid, offset, length, snapshot, stats, start);
    if (!read) return fail(std::move(read.error()));
    if (*read == WindowRead::Restart) return WindowRead::Restart;
    offset += length;
  }
  return WindowRead::Appended;
}

// The events of the snapshot's important sub-records; counts the frames into `stats`.
RingEvents reassemble(std::span<const std::uint8_t> snapshot, ExportStats& stats) {
  RingEvents out;
  EventReassembler reassembler(telemetry_reassembler_config());
  std::array<std::uint8_t, core::kSubRecordSize> rebuilt{};
  for (std::size_t at = 0; at + kRingRecordSize <= snapshot.size(); at += kRingRecordSize) {
    const std::uint8_t* record = snapshot.data() + at;
    const auto marker =
        static_cast<std::uint16_t>(record[kRecordMarkerAt] | record[kRecordMarkerAt + 1] << 8);
    if (marker != kRingRecordMarker) {
      ++stats.malformed_frames;
      continue;
    }
    std::copy_n(record, kRecordMarkerAt, rebuilt.begin());
    std::copy_n(record + kRecordRestAt, kRecordRestSize, rebuilt.begin() + kRecordMarkerAt);
    const auto sub = core::sub_record_from_bytes(rebuilt);
    ++stats.frames;
    if ((sub->flags & kImportantFlag) == 0) {
      ++stats.unimportant_frames;
      continue;
    }
    if (auto event = reassembler.push(*sub)) out.events.push_back(std::move(*event));
  }
  stats.events = out.events.size();
  if (reassembler.drops() != DropCounts{}) {
    OVIX_LOG_DEBUG(kRingExportTarget, "[telemetry] ring 重组丢弃 {}",
                   debug_text(reassembler.drops()));
  }
  return out;
}

}  // namespace

Result<RingEvents, ExportFailed> export_device_telemetry(const RingAccess& device,
                                                         const std::atomic<bool>& cancelled) {
  const auto start = Clock::now();
  ExportStats stats;
  std::vector<std::uint8_t> snapshot;
  for (;;) {  // one pass per snapshot; a restart after 0xFE begins with a new head
    if (cancelled.load()) return fail(failure(ExportError::Kind::Cancelled, stats, start));
    auto head = read_head(device, stats, start);
    if (!head) return fail(std::move(head.error()));
    auto read = read_snapshot(device, cancelled, *head, snapshot, stats, start);
    if (!read) return fail(std::move(read.error()));
    if (*read == WindowRead::Appended) break;
  }
  RingEvents out = reassemble(snapshot, stats);
  stats.elapsed_ms = millis_since(start);
  out.stats = stats;
  return out;
}

ExportOutcome run_device_telemetry_export(
    const RingAccess& device, const std::atomic<bool>& cancelled, bool telemetry_initialized,
    bool upload_enabled, const std::function<bool(const ReassembledEvent&)>& report) {
  if (!telemetry_initialized) return ExportSkipped{ExportSkipReason::TelemetryNotInitialized};
  if (!upload_enabled) return ExportSkipped{ExportSkipReason::UploadDisabled};
  auto capability = device.get("telemetry/capability");
  if (!capability || !core::compact_decode<std::uint32_t>(*capability)) {
    return ExportSkipped{ExportSkipReason::NoCapability};
  }
  const auto start = Clock::now();
  auto exported = export_device_telemetry(device, cancelled);
  if (!exported) return std::move(exported.error());
  for (const ReassembledEvent& event : exported->events) {
    if (report(event)) ++exported->stats.reported;
  }
  exported->stats.elapsed_ms = millis_since(start);
  return ExportDone{exported->stats};
}

}  // namespace ovix::sdk
