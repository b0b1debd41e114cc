/*
 * Turns what a device sends into telemetry events, partly on detached threads and partly in the
 * forward functions, which are handed decoded frames. One thread reads the capability, subscribes
 * to the event stream and passes each packet through decode_event_packet, where a reassembler
 * joins records into events. The other reads the code-count table once at its start and again
 * after triggers, which forward_code_report raises when new codes appear. The trackers and batches
 * are keyed by serial and stamp, and the switch in device_telemetry_enabled is asked close to the
 * recording, so tracking goes on while it is off.
 */
#include "sdk/telemetry/device_source/event_source.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/manager/client_manager.hpp"
#include "core/compact/compact.hpp"
#include "core/telemetry/sub_record.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/faults/code_tracking.hpp"
#include "sdk/telemetry/device_source/soft_limit.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/queue.hpp"

namespace ovix::sdk {
namespace {

// How often a waiting task looks whether its device is still connected.
constexpr auto kConnectedCheck = std::chrono::milliseconds(500);
// A burst of triggers within this long gives one read of the count table.
constexpr auto kCountSettle = std::chrono::seconds(1);

// Totals for the whole process, summed over its devices; they are atomic because each device's
// event task adds to them from its own thread.
std::atomic<std::uint64_t> g_not_reported{0};
std::atomic<std::uint64_t> g_orphans{0};
std::atomic<std::uint64_t> g_gaps{0};

void record_soft_limit(std::string_view serial, const std::optional<JointSoftLimit>& summary) {
  if (!summary) return;
  record_event("status.joint_softlimit", EventCategory::Status, to_json(*summary), serial,
               CapturePath::Disk);
}

// Runs `body` on a detached thread that logs why it died when it throws.
template <class Body>
void start_thread(std::string what, Body body) {
  // Nobody joins this thread, so the body must own whatever it uses. The catch also protects the
  // process: an exception that left the thread function would call std::terminate.
  std::thread([what = std::move(what), body = std::move(body)]() mutable {
    base::name_this_thread("telemetry-source");
    try {
      body();
    } catch (const std::exception& e) {
      OVIX_LOG_WARN(kDeviceSourceTarget, "[telemetry] {} ended by an exception: {}", what,
                    e.what());
    }
  }).detach();
}

void run_event_source(OvixDevice device, bool context_present, std::uint64_t stamp) {
  const std::string serial = device.serial_number();
  std::optional<std::pair<std::uint32_t, EventLengths>> capability;
  // The capability comes before the subscription because its event lengths configure the
  // reassembler; without them no packet could be put together.
  if (auto reply = device.get_raw_unchecked("telemetry/capability")) {
    capability = read_capability_reply(*reply);
  }
  std::optional<client::RawStream> stream;
  if (capability) {
    if (auto opened = device.subscribe_raw("telemetry/events")) stream.emplace(std::move(*opened));
  }
  if (!capability || !stream) {
    OVIX_LOG_DEBUG(kDeviceSourceTarget, "[telemetry] 设备无埋点能力或订阅失败, 本层停用");
    return;
  }
  OVIX_LOG_DEBUG(kDeviceSourceTarget, "[telemetry] 设备埋点已挂载 contract=v{} 上报={}",
                 capability->first, device_telemetry_enabled() ? "云端" : "关闭, 事件只进日志");
  EventReassembler reassembler(std::move(capability->second));
  const auto decode = [&](std::span<const std::uint8_t> packet) {
    return decode_event_packet(packet, reassembler, serial, context_present, stamp);
  };
  const auto connected = [&] { return device.connection()->backend_is_connected(); };
  const auto [received, reported] =
      run_event_stream_loop(stream->receiver(), reassembler, decode, connected, kConnectedCheck);
  OVIX_LOG_DEBUG(kDeviceSourceTarget, "[telemetry] 设备埋点流结束, 收 {} 条报 {} 条 丢 {}",
                 received, reported, debug_text(reassembler.drops()));
}

// No reply, an undecodable wrapper and an unparsable table end the same way: this read is skipped,
// the task lives on and the next trigger tries again.
void read_code_counts(const OvixDevice& device, const std::string& serial, std::uint64_t stamp) {
  std::optional<CodeCountTable> table;
  if (auto reply = device.get_raw_unchecked("telemetry/code_counts")) {
    if (auto bytes = core::compact_decode<std::vector<std::uint8_t>>(*reply)) {
      table = parse_code_count_table(*bytes);
    }
  }
  if (!table) {
    OVIX_LOG_DEBUG(kDeviceSourceTarget, "[telemetry] {} 错误码计次表本次没读到, 等下次", serial);
    return;
  }
  for (const auto& report : code_count_reports(serial, stamp, *table)) {
    if (!device_telemetry_enabled()) continue;
    record_event("error.code_count_report", EventCategory::Error, to_json(report), serial,
                 CapturePath::Disk);
  }
}

}  // namespace

// Sums the pairs that decode returns: packets giving {4, 1} and {2, 0} end as {6, 1}. A lag or a
// quiet period on a live connection keeps the loop going; other receive errors end it.
std::pair<std::uint64_t, std::uint64_t> run_event_stream_loop(
    client::StreamReceiver& receiver, EventReassembler& reassembler,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::span<const std::uint8_t>)>&
        decode,
    const std::function<bool()>& connected, std::chrono::milliseconds wait) {
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  for (;;) {
    auto message = receiver.recv_for(wait);
    if (message) {
      const auto [records, events] = decode(std::span<const std::uint8_t>(**message));
      received += records;
      reported += events;
      continue;
    }
    if (message.error().code == base::channel::ChannelErrc::Lagged) {
      // The missed packets may have held the rest of half-built events, so the unfinished slots
      // are emptied before reading on.
      const std::uint32_t dropped = reassembler.flush();
      OVIX_LOG_WARN(kDeviceSourceTarget,
                    "[telemetry] 埋点事件流落后丢 {} 包, 清掉 {} 个未凑满的槽后继续",
                    message.error().missed, dropped);
      continue;
    }
    // The connection is asked about only after a silent wait, so packets already queued are still
    // decoded after a disconnect.
    if (message.error().code == base::channel::ChannelErrc::TimedOut && connected()) continue;
    break;
  }
  return {received, reported};
}

// The first read happens before any trigger, so counts already in the table are reported at
// connection. With a settle time of 1 s, triggers at 0, 0.3 and 0.9 s lead to a single further
// read.
void run_code_count_loop(const std::function<void()>& read, CodeCountTriggers& triggers,
                         const std::function<bool()>& connected, std::chrono::milliseconds settle) {
  for (;;) {
    read();
    for (;;) {
      auto trigger = triggers.recv_for(kConnectedCheck);
      if (trigger) break;
      if (trigger.error().code != base::channel::ChannelErrc::TimedOut) return;  // source gone
      if (!connected()) return;
    }
    // Sleep first, drain second: in the other order the rest of a burst would stay queued and
    // cause another read.
    std::this_thread::sleep_for(settle);
    while (triggers.try_recv()) {
    }
  }
}

bool device_telemetry_enabled() {
  // Read beside the switch; it does not enter the decision.
  (void)env_flag_enabled("OVIX_DEVICE_TELEMETRY_FORCE");
  return !env_flag_enabled("OVIX_DEVICE_TELEMETRY_DISABLE");
}

// Call it once per event, since each refusal raises g_not_reported. A synthesized event is refused
// even with the switch on.
bool should_report_device_event(const ReassembledEvent& event, bool enabled) {
  if (enabled && !event.synthesized) return true;
  g_not_reported.fetch_add(1);
  OVIX_LOG_DEBUG(kDeviceSourceTarget,
                 "[telemetry] 设备事件不上报 node={} id=0x{:04X} seq={} {} 字节 重要={} 合成={}",
                 event.node_id, event.event_id, event.seq, event.payload.size(), event.important,
                 event.synthesized);
  return false;
}

bool report_device_event(const ReassembledEvent& event, std::string_view serial, bool enabled) {
  if (!should_report_device_event(event, enabled)) return false;
  // These two ids never become a self-test event. A soft-limit hit gets this far only when
  // decode_event_packet could not decode its payload; other ids are all reported below.
  if (event.event_id == core::kFaultEdgeEventId || event.event_id == core::kSoftLimitHitEventId) {
    return false;
  }
  DeviceSelftest selftest;
  selftest.event_id = event.event_id;
  selftest.node_id = event.node_id;
  selftest.active_min = event.active_min;
  // An unsynced clock gives no usable time, so the field stays empty.
  if (event.ts_ms != kTsUnsynced) selftest.occurred_at_ms = event.ts_ms;
  selftest.data_len = static_cast<std::uint32_t>(event.payload.size());
  selftest.important = event.important;
  record_event("status.device_selftest", EventCategory::Status, to_json(selftest), serial,
               CapturePath::Worker);
  return true;
}

DeviceEventTotals device_event_totals() {
  return {g_not_reported.load(), g_orphans.load(), g_gaps.load()};
}

// Returns the records read and the events reported: three records that complete one reported event
// give {3, 1}. A packet that fails either decoding step gives {0, 0} and leaves the reassembler
// untouched.
std::pair<std::uint32_t, std::uint32_t> decode_event_packet(std::span<const std::uint8_t> payload,
                                                            EventReassembler& reassembler,
                                                            std::string_view serial,
                                                            bool context_present,
                                                            std::uint64_t session) {
  auto inner = core::compact_decode<std::vector<std::uint8_t>>(payload);
  if (!inner) {
    OVIX_LOG_WARN(kDeviceSourceTarget,
                  "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃");
    return {0, 0};
  }
  auto records = core::decode_sub_records(*inner);
  if (!records) {
    OVIX_LOG_WARN(kDeviceSourceTarget,
                  "[telemetry] 设备埋点事件流一包 {} 字节, 不是 {} 的整数倍, 整包丢弃",
                  inner->size(), core::kSubRecordSize);
    return {0, 0};
  }
  // The drop counts are running totals, so they must be copied before the first push; going from 5
  // to 7 orphans adds 2 to the process total.
  const DropCounts before = reassembler.drops();
  std::uint32_t reported = 0;
  for (const core::SubRecord& record : *records) {
    auto event = reassembler.push(record);
    if (!event) continue;
    if (event->event_id == core::kSoftLimitHitEventId) {
      auto decoded = core::decode_telemetry_event(event->event_id, event->payload);
      if (decoded && std::holds_alternative<core::SoftLimitHit>(*decoded)) {
        // A hit goes into the batch of its session, so it needs a context. It counts as reported
        // once pushed, even if the batch returns no summary to record yet.
        if (context_present && should_report_device_event(*event, device_telemetry_enabled())) {
          ++reported;
          const auto& hit = std::get<core::SoftLimitHit>(*decoded);
          record_soft_limit(serial, push_soft_limit_hit(serial, session,
                                                        {hit.iq_a, hit.speed_rad_s,
                                                         event->active_min, event->node_id}));
        }
        continue;
      }
    }
    if (report_device_event(*event, serial, device_telemetry_enabled())) ++reported;
  }
  const DropCounts& after = reassembler.drops();
  g_orphans.fetch_add(after.orphan_continuation - before.orphan_continuation);
  g_gaps.fetch_add(after.seq_gap - before.seq_gap);
  return {static_cast<std::uint32_t>(records->size()), reported};
}

std::optional<std::pair<std::uint32_t, EventLengths>> read_capability_reply(
    std::span<const std::uint8_t> reply) {
  auto version = core::compact_decode<std::uint32_t>(reply);
  if (!version) return std::nullopt;
  EventLengths lengths;
  // The same bytes are parsed again as a full record. If that fails or lists no events, the
  // built-in lengths are used, so a readable version alone is enough to go on.
  if (auto record = parse_capability(reply); record && !record->events.empty()) {
    lengths = event_lengths_of(*record);
  } else {
    lengths = telemetry_reassembler_config();
  }
  return std::make_pair(*version, std::move(lengths));
}

void spawn_device_event_source_task(const OvixDevice& device, bool context_present,
                                    std::uint64_t stamp) {
  start_thread(
      "device event source of " + device.serial_number(),
      [device, context_present, stamp] { run_event_source(device, context_present, stamp); });
}

void spawn_code_count_task(const OvixDevice& device, std::uint64_t stamp) {
  auto triggers = take_code_count_triggers(device.serial_number(), stamp);
  if (!triggers) return;
  // The lambda's captures are const inside its body, while the loop needs a mutable receiver; the
  // shared pointer provides one.
  auto shared = std::make_shared<CodeCountTriggers>(std::move(*triggers));
  start_thread("code-count task of " + device.serial_number(), [device, stamp, shared] {
    const std::string serial = device.serial_number();
    run_code_count_loop([&] { read_code_counts(device, serial, stamp); }, *shared,
                        [&] { return device.connection()->backend_is_connected(); }, kCountSettle);
  });
}

void forward_mtbf_report(std::string_view serial, std::uint64_t session,
                         const core::HmsCodesFrame& frame) {
  // The tracker sees the frame before the switch is tested, so its intervals stay continuous while
  // reporting is off.
  if (auto report = mtbf_on_codes_frame(serial, session, frame);
      report && device_telemetry_enabled()) {
    record_event("error.mtbf_report", EventCategory::Error, to_json(*report), serial,
                 CapturePath::Disk);
  }
  auto summary = flush_soft_limit_batch(serial, session);
  if (device_telemetry_enabled()) record_soft_limit(serial, summary);
}

void forward_code_report(std::string_view serial, std::uint64_t session,
                         const core::HmsCodesFrame& frame, bool cut, std::size_t limit) {
  auto activations = new_code_activations(serial, session, frame, cut, limit);
  if (!activations) return;
  // Signalled before the switch is tested, so the count table is read again even when no code
  // report is recorded.
  signal_code_count(serial, session);
  if (!device_telemetry_enabled()) return;
  CodeReport report{std::move(activations->codes), activations->power_on_minutes};
  record_event("error.code_report", EventCategory::Error, to_json(report), serial,
               CapturePath::Disk);
}

void forward_mtbd_report(std::string_view serial, std::uint64_t session,
                         const core::MtbdPeriodFrame& frame) {
  // As with the fault intervals, the frame reaches the tracker first and the switch decides only
  // about recording.
  if (auto report = mtbd_on_period_frame(serial, session, frame);
      report && device_telemetry_enabled()) {
    record_event("error.mtbd_report", EventCategory::Error, to_json(*report), serial,
                 CapturePath::Disk);
  }
}

}  // namespace ovix::sdk
