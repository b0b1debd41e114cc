/*
 * Reads a device's telemetry ring as one snapshot and turns its important records into events. The
 * run function passes its gates first, then the export hands the ring's protocol settings and a
 * collecting sink to `read_snapshot`, and the gathered bytes go through reassembly. The snapshot
 * counters are filled during the read and copied into the statistics on success and on failure
 * alike. Reporting begins after the whole ring was read and reassembled, so a failed export has
 * reported nothing.
 */
#include "sdk/telemetry/device_source/ring_export.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/telemetry/sub_record.hpp"

namespace ovix::sdk {
namespace {

using Clock = std::chrono::steady_clock;

// Bit 3, 0x08, of a sub-record's flags.
constexpr std::uint8_t kImportantFlag = 1u << 3;
// A ring record is a sub-record with a 16-bit little-endian marker put in after its first
// eight bytes.
constexpr std::size_t kRecordMarkerAt = 8;
// Two marker bytes follow the first eight, so the rest starts at 10 and ends at 10 + 24 = 34, the
// ring record's size. Without the marker 8 + 24 = 32 bytes remain for the sub-record.
constexpr std::size_t kRecordRestAt = 10;
constexpr std::size_t kRecordRestSize = 24;

// The steady clock does not run backwards, so the difference is not negative and keeps its value
// as unsigned. Parts of a millisecond are cut off.
std::uint64_t millis_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A failed export's statistics: those the snapshot read counted.
ExportFailed failure(SnapshotError error, const SnapshotCounters& counters,
                     Clock::time_point start) {
  // Frames, events and reported stay 0 here: reassembly does not start until the read has
  // succeeded.
  ExportStats stats;
  stats.byte_count = counters.byte_count;
  stats.round_trips = counters.round_trips;
  stats.snapshot_retries = counters.restarts;
  stats.elapsed_ms = millis_since(start);
  return ExportFailed{std::move(error), stats};
}

}  // namespace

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
  // Reached just for a value outside the enumerators. With no `default` in the switch, compilers
  // can still warn when a new reason is left unhandled.
  return "设备无埋点能力";
}

namespace {

// The ring's snapshot as the device serves it: replies as compact byte sequences, windows of
// 30 whole records, each answered in full, every reply's echo checked.
SnapshotProtocol ring_protocol(const std::atomic<bool>& cancelled) {
  SnapshotProtocol p;
  p.head_path = "telemetry/head";
  p.request_path = "telemetry/chunk_req";
  p.chunk_path = "telemetry/chunk";
  p.window = static_cast<std::uint16_t>(kRingWindow);
  p.record_size = static_cast<std::uint32_t>(kRingRecordSize);
  p.byte_sequences = true;
  p.exact_windows = true;
  p.echo_before_status = true;
  // Held as a pointer: the flag must outlive the read, and a change made by another thread during
  // it is seen before the next window.
  p.cancelled = &cancelled;
  p.busy_text = "another telemetry export is running on this device";
  return p;
}

// The snapshot's bytes, gathered whole before they are reassembled.
class RingSnapshot final : public SnapshotSink {
 public:
  std::vector<std::uint8_t> bytes;

  Result<void, SnapshotError> start(const SnapshotHead& head) override {
    // A restart begins again at offset 0. Bytes kept from an invalidated snapshot would stand
    // before the new ones.
    bytes.clear();
    bytes.reserve(head.readable);
    return {};
  }
  Result<void, SnapshotError> data(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }

  // This hook and the ones after it only log; none changes `bytes` or tells the reader whether to
  // go on.
  void partial_record(std::uint32_t byte_count) override {
    OVIX_LOG_WARN(kRingExportTarget,
                  "[telemetry] ring byte_count={} 不是 {} 的倍数, 尾部半条记录不读", byte_count,
                  kRingRecordSize);
  }
  void foreign_resend(const ChunkWindow& asked, const ChunkWindow& got, int resend,
                      int max) override {
    OVIX_LOG_WARN(kRingExportTarget, "[telemetry] chunk 答 offset {} 而不是 {}, 重发 ({}/{})",
                  got.offset, asked.offset, resend, max);
  }
  void foreign_gave_up(const ChunkWindow& asked, const ChunkWindow& got) override {
    OVIX_LOG_ERROR(kRingExportTarget,
                   "[telemetry] chunk 一直答别人的窗口 (要 sid={} off={} len={}, 得 sid={} "
                   "off={} len={})",
                   asked.sid, asked.offset, asked.length, got.sid, got.offset, got.length);
  }
  void bad_length(const ChunkWindow& asked, std::size_t got, std::uint32_t byte_count) override {
    OVIX_LOG_ERROR(kRingExportTarget,
                   "[telemetry] chunk 状态 OK 但长度不符 (offset={}, 要 {} 字节, 得 {} "
                   "字节, byte_count={}), 放弃",
                   asked.offset, asked.length, got, byte_count);
  }
  void unknown_status(std::uint8_t status) override {
    OVIX_LOG_ERROR(kRingExportTarget, "[telemetry] 未知 chunk 状态字节 0x{:02X}", status);
  }
  void restarting(std::uint32_t restart, std::uint32_t max) override {
    OVIX_LOG_WARN(kRingExportTarget, "[telemetry] 快照失效, 重读 head 从 0 重来 ({}/{})", restart,
                  max);
  }
};

// The events of the snapshot's important sub-records; counts the frames into `stats`.
RingEvents reassemble(std::span<const std::uint8_t> snapshot, ExportStats& stats) {
  RingEvents out;
  // Made anew for each call, so an event left incomplete in one snapshot is not continued with
  // records of the next.
  EventReassembler reassembler(telemetry_reassembler_config());
  std::array<std::uint8_t, core::kSubRecordSize> rebuilt{};
  // The bound keeps the whole record inside the snapshot: with 2074 bytes the last start is 2040.
  // An empty snapshot gives no pass.
  for (std::size_t at = 0; at + kRingRecordSize <= snapshot.size(); at += kRingRecordSize) {
    const std::uint8_t* record = snapshot.data() + at;
    const auto marker =
        static_cast<std::uint16_t>(record[kRecordMarkerAt] | record[kRecordMarkerAt + 1] << 8);
    // Such a record is left out of `frames`: 61 records with one bad marker count as 60 frames and
    // 1 malformed.
    if (marker != kRingRecordMarker) {
      ++stats.malformed_frames;
      continue;
    }
    // The two copies overwrite all 32 bytes, so nothing of the previous record stays in the reused
    // buffer.
    std::copy_n(record, kRecordMarkerAt, rebuilt.begin());
    std::copy_n(record + kRecordRestAt, kRecordRestSize, rebuilt.begin() + kRecordMarkerAt);
    const auto sub = core::sub_record_from_bytes(rebuilt);
    // Counted before the flag is looked at, so `frames` includes the unimportant ones.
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
  SnapshotCounters counters;
  RingSnapshot snapshot;
  // The counters are passed by reference, so a failed read still leaves how far it got for the
  // statistics.
  if (auto read = read_snapshot(device, ring_protocol(cancelled), snapshot, counters); !read) {
    return fail(failure(std::move(read.error()), counters, start));
  }
  ExportStats stats;
  stats.byte_count = counters.byte_count;
  stats.round_trips = counters.round_trips;
  stats.snapshot_retries = counters.restarts;
  RingEvents out = reassemble(snapshot.bytes, stats);
  stats.elapsed_ms = millis_since(start);
  // Set last, because `reassemble` counts into the separate `stats` and returns `out` with its own
  // still zero.
  out.stats = stats;
  return out;
}

ExportOutcome run_device_telemetry_export(
    const RingAccess& device, const std::atomic<bool>& cancelled, bool telemetry_initialized,
    bool upload_enabled, const std::function<bool(const ReassembledEvent&)>& report) {
  // The two local conditions come first, so neither of these skips touches the device.
  if (!telemetry_initialized) return ExportSkipped{ExportSkipReason::TelemetryNotInitialized};
  if (!upload_enabled) return ExportSkipped{ExportSkipReason::UploadDisabled};
  auto capability = device.get("telemetry/capability");
  // It is enough that the reply decodes; the number itself is not used. A single byte 0x01 passes,
  // six bytes of 0xFF do not.
  if (!capability || !core::compact_decode<std::uint32_t>(*capability)) {
    return ExportSkipped{ExportSkipReason::NoCapability};
  }
  const auto start = Clock::now();
  auto exported = export_device_telemetry(device, cancelled);
  if (!exported) return std::move(exported.error());
  // Events go out in the order they were completed. The cancellation flag is not looked at here,
  // so once the read is done every event is offered.
  for (const ReassembledEvent& event : exported->events) {
    if (report(event)) ++exported->stats.reported;
  }
  // Replaces the time the export set, so that reporting is included. The capability request came
  // before `start` and is not.
  exported->stats.elapsed_ms = millis_since(start);
  return ExportDone{exported->stats};
}

}  // namespace ovix::sdk
