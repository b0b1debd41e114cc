#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/channel/cancellation.hpp"
#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/blocking_work.hpp"
#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "core/compact/compact.hpp"
#include "sdk/device/blocking_bodies.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_detail.hpp"
#include "sdk/device/hand2/diagnostics/escalation.hpp"
#include "sdk/device/hand2/diagnostics/evidence_trigger.hpp"
#include "sdk/device/hand2/diagnostics/link_sampler.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/telemetry/queue.hpp"

namespace ovix::sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCycle = std::chrono::seconds(1);
constexpr auto kFrameGrace = std::chrono::milliseconds(1500);
// The longest single wait of the cycle loop, so that a stop is seen soon.
constexpr auto kIdleSleep = std::chrono::milliseconds(500);
// How long a stop waits for the task to end: the wait it is in and the cycle after it.
constexpr std::chrono::milliseconds kStopWait{2000};

struct Pipeline {
  Pipeline() : sender(base::channel::make_broadcast<HubMessage>(16).first) {}

  /// Cancelled to ask the task to stop; wakes it from any wait between its cycles.
  base::channel::CancellationToken stop_token;
  void stop() { stop_token.cancel(); }
  bool stopping() const { return stop_token.is_cancelled(); }
  /// The viewer's audience of the published view, as set by the caller.
  std::atomic<std::uint8_t> audience{0};
  std::mutex mutex;
  std::optional<core::DiagnosticsFrame> latest;
  std::optional<diagnostics::Diagnostics> latest_full;
  HubSender sender;

  /// Set by the task's completion once it holds the device no more.
  void mark_ended() {
    {
      std::lock_guard lock(end_mutex);
      ended = true;
    }
    end_cv.notify_all();
  }
  /// True once the task has ended, waiting at most `limit`.
  bool wait_ended(std::chrono::milliseconds limit) {
    // The task runs on the connection's runtime: a worker of a runtime that waits here keeps
    // its runtime served meanwhile.
    std::optional<client::internal::BlockInPlace> keep_serving;
    if (client::Runtime* here = client::Runtime::current()) keep_serving.emplace(here);
    std::unique_lock lock(end_mutex);
    return end_cv.wait_for(lock, limit, [&] { return ended; });
  }
  std::mutex end_mutex;
  std::condition_variable end_cv;
  bool ended = false;  // guarded by `end_mutex`
};

// Never destroyed: a task may still end while the process exits.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<std::string, std::shared_ptr<Pipeline>>& registry() {
  static auto* pipelines = new std::unordered_map<std::string, std::shared_ptr<Pipeline>>;
  return *pipelines;
}

std::shared_ptr<Pipeline> find_pipeline(const std::string& serial_number) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(serial_number);
  return it == registry().end() ? nullptr : it->second;
}

bool offers_sub(const OvixDevice& device, std::string_view path) {
  auto entry = device.find_resource(path);
  return entry && (entry->access & client::kAccessSub) != 0;
}

std::uint64_t unix_now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

core::DiagnosticsCode code_of(const diagnostics::DiagCode& c) {
  return core::DiagnosticsCode{c.code, c.full_code, std::string(c.name), c.active,
                               std::string(c.display_level)};
}

// The hand as the detail snapshot reads it; without a diagnostics task (no `pipeline`) there
// is no report and no component is known offline.
class DeviceDetailSource final : public DetailSource {
 public:
  DeviceDetailSource(const OvixDevice& device, std::shared_ptr<Pipeline> pipeline)
      : device_(device), pipeline_(std::move(pipeline)) {}

  std::string serial_number() const override { return device_.serial_number(); }
  bool component_offline(std::uint8_t id) const override {
    if (!pipeline_) return false;
    std::lock_guard lock(pipeline_->mutex);
    if (!pipeline_->latest_full) return false;
    for (const auto& component : pipeline_->latest_full->components) {
      if (component.id == id) return component.state == diagnostics::ComponentState::Offline;
    }
    return false;
  }
  std::optional<base::json::Value> latest_diagnostics() const override {
    if (!pipeline_) return std::nullopt;
    std::lock_guard lock(pipeline_->mutex);
    if (!pipeline_->latest_full) return std::nullopt;
    return diagnostics::to_json(*pipeline_->latest_full);
  }
  HostDetail host() const override {
    HostDetail out;
    out.connected = device_.connection()->backend_is_connected();
    const StreamCounters totals =
        StreamStatsRegistry::global().device_totals(device_.serial_number());
    out.frames_received = totals.received;
    out.frames_lost = totals.gaps;
    out.frames_duplicated = totals.duplicates;
    out.frames_reordered = totals.reordered;
    out.frames_dropped = totals.lagged;
    if (auto counters = device_.connection()->link_counters()) {
      out.requests = (*counters)[0];
      out.request_retries = (*counters)[1];
      out.request_timeouts = (*counters)[2];
    }
    return out;
  }
  Result<std::vector<std::uint8_t>, SdkError> read(std::string_view path) override {
    return device_.get_raw_unchecked(path);
  }

 private:
  OvixDevice device_;
  std::shared_ptr<Pipeline> pipeline_;
};

// The evidence rules read a report's components and codes.
DiagSnapshot evidence_snapshot(const diagnostics::Diagnostics& report) {
  DiagSnapshot snapshot;
  for (const auto& component : report.components) {
    DiagComponentEntry entry;
    entry.component = component.id;
    entry.status = component.level == diagnostics::DiagLevel::Ok ? 0 : 1;
    entry.audience = component.audience;
    for (const auto& code : component.codes) {
      entry.codes.push_back(
          DiagCode{code.code, code.active, code.escalated, std::string(code.display_level)});
    }
    snapshot.entries.push_back(std::move(entry));
  }
  return snapshot;
}

// Keeps the evidence of `trigger` on a thread of its own and logs how that ended.
void start_evidence_task(const std::string& label, const OvixDevice& device,
                         const std::shared_ptr<Pipeline>& pipeline, DiagnosticsTrigger trigger) {
  auto body = blocking_write_diagnostics_evidence(
      device, trigger, [pipeline](const OvixDevice& hand, std::optional<std::uint8_t> component) {
        DeviceDetailSource source(hand, pipeline);
        return detail_report_to_json(collect_diagnostics_detail(source, component));
      });
  std::thread([label, reason = trigger.reason, body = std::move(body)] {
    base::name_this_thread("diag-evidence");
    try {
      const EvidenceOutcome outcome = body();
      if (std::holds_alternative<EvidenceSkipped>(outcome)) {
        OVIX_LOG_DEBUG(kDiagnosticsTarget,
                       "{} diagnostics evidence skipped ({}): kept within the last ten minutes",
                       label, reason);
      } else if (const auto* saved = std::get_if<EvidenceSaved>(&outcome)) {
        OVIX_LOG_INFO(kDiagnosticsTarget, "{} diagnostics evidence saved ({}): {}", label, reason,
                      saved->path.string());
      } else if (const auto* not_saved = std::get_if<EvidenceNotSaved>(&outcome)) {
        OVIX_LOG_WARN(kDiagnosticsTarget, "{} diagnostics evidence not saved ({}): {}", label,
                      reason, not_saved->error);
      }
    } catch (const std::exception& e) {
      OVIX_LOG_DEBUG(kDiagnosticsTarget, "diagnostics evidence task failed: {}", e.what());
    }
  }).detach();
}

// The pairs (component, code) active in a report.
std::set<CodePair> active_codes(const diagnostics::Diagnostics& report) {
  std::set<CodePair> active;
  for (const auto& component : report.components) {
    for (const auto& code : component.codes) {
      if (code.active) active.insert({component.id, code.code});
    }
  }
  return active;
}

// The codes activated (ascending) then the codes cleared (ascending) between two sets.
std::vector<CodeEvent> code_changes(const std::set<CodePair>& previous,
                                    const std::set<CodePair>& active) {
  std::vector<CodeEvent> events;
  for (const CodePair& pair : active) {
    if (!previous.contains(pair))
      events.push_back({CodeEventKind::Activated, pair.first, pair.second});
  }
  for (const CodePair& pair : previous) {
    if (!active.contains(pair)) events.push_back({CodeEventKind::Cleared, pair.first, pair.second});
  }
  return events;
}

// One cycle of the task and what it keeps between cycles: the link sample, the report, the
// escalation record, the code events, the published view and the evidence. Lives in the task's
// frame, as does the device it refers to.
class Cycle {
 public:
  Cycle(const OvixDevice& device, std::shared_ptr<Pipeline> pipeline, std::string label,
        std::uint8_t support)
      : device_(device),
        pipeline_(std::move(pipeline)),
        label_(std::move(label)),
        support_(support),
        record_path_(escalation_record_path(label_)),
        tracker_(diagnostics::DiagnosticsTracker::from_escalation(
            escalation_state_from(load_escalation_record(record_path_)))),
        link_(device) {
    host_.connected = true;
  }

  /// A cycle; with `fresh_link`, on a sample of the link taken now whatever the age of the last
  /// one (the last cycle of a task whose link was lost, so that its report lists the link down).
  void run(const diagnostics::DeviceFrame& frame, bool fresh_link = false) {
    if (fresh_link) {
      link_.sample(host_);
    } else {
      link_.maybe_sample(host_);
    }
    diagnostics::TickInput input;
    input.serial_number = label_;
    input.now_us = unix_now_us();
    input.frame = frame;
    input.host = host_;
    input.support_state = support_;
    input.audience = diagnostics::viewer_audience(pipeline_->audience.load());
    diagnostics::TickOutput out = diagnostics::build_diagnostics(tracker_, input);
    if (tracker_.dirty) {
      (void)save_escalation_record(record_path_,
                                   escalation_record_from(tracker_.escalation_state()));
      tracker_.dirty = false;
    }
    log_code_changes(out.full);
    publish(out);
    keep_evidence(out.full);
  }

 private:
  void log_code_changes(const diagnostics::Diagnostics& full) {
    std::set<CodePair> active = active_codes(full);
    const std::vector<CodeEvent> events = code_changes(previous_active_, active);
    if (!events.empty()) log_hand_code_events(label_, events);
    previous_active_ = std::move(active);
  }

  void publish(const diagnostics::TickOutput& out) {
    core::DiagnosticsFrame published = diagnostics_frame(out.filtered);
    auto bytes =
        std::make_shared<const std::vector<std::uint8_t>>(core::compact_to_bytes(published));
    {
      std::lock_guard lock(pipeline_->mutex);
      pipeline_->latest = std::move(published);
      pipeline_->latest_full = out.full;
    }
    (void)pipeline_->sender.send(std::move(bytes));  // dropped while nobody listens
  }

  void keep_evidence(const diagnostics::Diagnostics& full) {
    if (auto trigger =
            evaluate_evidence_trigger(evidence_, evidence_snapshot(full), Clock::now())) {
      if (!env_flag_enabled("OVIX_DIAGNOSTICS_EVIDENCE_DISABLE")) {
        start_evidence_task(label_, device_, pipeline_, std::move(*trigger));
      }
    }
  }

  const OvixDevice& device_;
  std::shared_ptr<Pipeline> pipeline_;
  std::string label_;
  std::uint8_t support_;
  std::filesystem::path record_path_;
  diagnostics::DiagnosticsTracker tracker_;
  LinkSampler link_;
  diagnostics::HostLinkStats host_;
  std::set<CodePair> previous_active_;
  EvidenceTriggerState evidence_;
};

// The device's diagnostics stream of `topic`, or none without a topic or when it does not open
// (logged). The subscription is synchronous: a blocking job opens it, off the runtime's worker.
asio::awaitable<std::optional<client::RawStream>> open_stream(const std::string& name,
                                                              const OvixDevice& device,
                                                              const std::string& topic) {
  if (topic.empty()) co_return std::nullopt;
  std::optional<StreamWithSerial> opened;
  try {
    std::function<StreamWithSerial()> open = blocking_open_diagnostics_stream(device, topic);
    StreamWithSerial got = co_await client::run_blocking(std::move(open));
    opened.emplace(std::move(got));
  } catch (const std::exception& e) {
    OVIX_LOG_DEBUG(kDiagnosticsTarget, "[{}] diagnostics reader failed to start: {}", name,
                   e.what());
  }
  if (opened && opened->stream) co_return std::move(*opened->stream);
  if (opened) {
    OVIX_LOG_DEBUG(kDiagnosticsTarget,
                   "[{}] {} subscribe failed, diagnostics has no device frame: {}", name, topic,
                   opened->stream.error());
  }
  co_return std::nullopt;
}

// `payload` decoded as a `Frame` into `frame`; the decoder's reason when it is not one.
template <class Frame>
std::optional<std::string> decode_into(std::span<const std::uint8_t> payload,
                                       diagnostics::DeviceFrame& frame) {
  auto value = core::compact_decode<Frame>(payload);
  if (!value) return std::string(core::to_string(value.error()));
  frame = std::move(*value);
  return std::nullopt;
}

// The task's wait between cycles: for the next cycle's time, a stop, and with a stream its
// frames, of which each decoded one is due a cycle at once.
class Waiter {
 public:
  Waiter(asio::steady_timer& timer, Pipeline& pipeline, std::optional<client::RawStream> stream,
         std::string label, std::string topic, std::uint8_t support)
      : timer_(timer),
        pipeline_(pipeline),
        stream_(std::move(stream)),
        label_(std::move(label)),
        topic_(std::move(topic)),
        support_(support) {}

  // Whether a cycle is due: the time `next` has come or a frame arrived (into `frame`).
  // Both races on the pipeline's own strand (`start_hand2_diagnostics`).
  asio::awaitable<bool> wait(Clock::time_point next, diagnostics::DeviceFrame& frame) {
    using namespace asio::experimental::awaitable_operators;
    timer_.expires_after(
        std::clamp<Clock::duration>(next - Clock::now(), Clock::duration::zero(), kIdleSleep));
    if (!stream_) {
      (void)co_await (timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                      pipeline_.stop_token.async_wait(asio::use_awaitable));
      co_return Clock::now() >= next;
    }
    auto woken = co_await (stream_->receiver().async_recv(asio::use_awaitable) ||
                           timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                           pipeline_.stop_token.async_wait(asio::use_awaitable));
    if (woken.index() == 2) co_return false;
    if (woken.index() == 1) co_return Clock::now() >= next;
    auto& message = std::get<0>(woken);
    if (message) co_return received(**message, frame);
    if (message.error().code == base::channel::ChannelErrc::Lagged) {
      OVIX_LOG_WARN(kDiagnosticsTarget, "{} {} stream lagged, {} frames dropped", label_, topic_,
                    message.error().missed);
      co_return false;
    }
    OVIX_LOG_DEBUG(kDiagnosticsTarget, "{} {} stream ended: {}", label_, topic_, "stream closed");
    stream_.reset();
    co_return false;
  }

  /// When the last frame was decoded.
  std::optional<Clock::time_point> last_frame() const { return last_frame_; }

 private:
  bool received(std::span<const std::uint8_t> payload, diagnostics::DeviceFrame& frame) {
    const std::optional<std::string> reason =
        support_ == 0 ? decode_into<core::DiagFrame>(payload, frame)
                      : decode_into<core::HmsCodesFrame>(payload, frame);
    if (reason) {
      OVIX_LOG_WARN(kDiagnosticsTarget, "{} {} frame decode failed ({} bytes): {}", label_, topic_,
                    payload.size(), *reason);
      return false;
    }
    last_frame_ = Clock::now();
    return true;
  }

  asio::steady_timer& timer_;
  Pipeline& pipeline_;
  std::optional<client::RawStream> stream_;
  std::string label_;
  std::string topic_;
  std::uint8_t support_;
  std::optional<Clock::time_point> last_frame_;
};

// The hand's diagnostics task: a coroutine on a strand of the connection's runtime. It holds the
// device, and with it the connection and its runtime, until it ends.
asio::awaitable<void> run_pipeline(std::string name, OvixDevice device,
                                   std::shared_ptr<Pipeline> pipeline) {
  const std::string label = device.serial_number();
  const DiagnosticsMode mode =
      diagnostics_mode(offers_sub(device, "diag_frame"), offers_sub(device, "hms_codes"));
  const std::uint8_t support = static_cast<std::uint8_t>(mode);
  const std::string topic = mode == DiagnosticsMode::Full      ? "diag_frame"
                            : mode == DiagnosticsMode::HmsOnly ? "hms_codes"
                                                               : "";
  OVIX_LOG_DEBUG(kDiagnosticsTarget, "{} diagnostics started ({})", label, to_string(mode));
  // A plain initialisation: g++ 12 miscompiles a co_await inside a conditional expression.
  std::optional<client::RawStream> stream = co_await open_stream(name, device, topic);

  Cycle cycle(device, pipeline, label, support);
  diagnostics::DeviceFrame frame;
  const auto started = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Waiter waiter(timer, *pipeline, std::move(stream), label, topic, support);
  auto next = Clock::now() + kCycle;
  while (!pipeline->stopping() && device.connection()->backend_is_connected()) {
    if (!co_await waiter.wait(next, frame)) continue;
    cycle.run(frame);
    next = Clock::now() + kCycle;
    if (!topic.empty()) next = std::max(next, waiter.last_frame().value_or(started) + kFrameGrace);
  }
  // The loop ends as the session does, before any of its samples could see the loss: a link
  // that was lost (not one its owner closed) is listed in one last report. The release that
  // follows a loss waits for it (`SdkManager::clean_up_disconnected`), as a user's disconnect
  // does, so that it never runs beside the release of the connection.
  if (device.connection()->backend_link_lost()) cycle.run(frame, true);

  OVIX_LOG_DEBUG(kDiagnosticsTarget, "{} diagnostics stopped", label);
}

}  // namespace

std::string_view to_string(DiagnosticsMode mode) {
  switch (mode) {
    case DiagnosticsMode::Full:
      return "Full";
    case DiagnosticsMode::HmsOnly:
      return "HmsOnly";
    case DiagnosticsMode::None:
      return "None";
  }
  return "None";
}

DiagnosticsMode diagnostics_mode(bool offers_diag_frame, bool offers_hms_codes) {
  if (offers_diag_frame) return DiagnosticsMode::Full;
  if (offers_hms_codes) return DiagnosticsMode::HmsOnly;
  return DiagnosticsMode::None;
}

core::DiagnosticsFrame diagnostics_frame(const diagnostics::Diagnostics& report) {
  core::DiagnosticsFrame out;
  out.header.seq = static_cast<std::uint32_t>(report.seq);
  out.header.timestamp_us = report.timestamp_us;
  out.serial_number = report.serial_number;
  out.level = std::string(to_string(report.level));
  for (const auto& component : report.components) {
    core::DiagnosticsEntry entry;
    entry.id = component.id;
    entry.name = component.name;
    entry.kind = std::string(component.kind);
    entry.state = std::string(to_string(component.state));
    entry.level = std::string(to_string(component.level));
    entry.message = component.message;
    entry.action = component.action;
    for (const auto& code : component.codes) entry.codes.push_back(code_of(code));
    for (const auto& value : component.values) {
      entry.values.push_back(core::DiagnosticsValue{
          std::string(value.name), std::string(value.unit), std::string(value.stat),
          value.value.has_value(), value.value.value_or(0.0)});
    }
    entry.sample_valid = component.sampled_at_us.has_value();
    entry.sample_timestamp_us = component.sampled_at_us.value_or(0);
    out.components.push_back(std::move(entry));
  }
  for (const auto& code : report.before_power_off) out.before_power_off.push_back(code_of(code));
  return out;
}

DiagnosticsDetail collect_diagnostics_detail(const OvixDevice& hand,
                                             std::optional<std::uint8_t> component) {
  DeviceDetailSource source(hand, find_pipeline(hand.serial_number()));
  return collect_diagnostics_detail(source, component);
}

void start_hand2_diagnostics(const std::string& name, const OvixDevice& device) {
  auto pipeline = std::make_shared<Pipeline>();
  {
    std::lock_guard lock(registry_mutex());
    auto& slot = registry()[device.serial_number()];
    if (slot) slot->stop();
    slot = pipeline;
  }
  // The task holds the device, and with it the connection and its runtime, until it ends: a
  // stop waits for that, so that a user's disconnect (the last one before the process exits
  // among them) finds the connection released when it returns. The completion runs once the
  // task's frame, and the device in it, are gone.
  const std::shared_ptr<client::Runtime> runtime = device.connection()->runtime_handle();
  const std::string serial_number = device.serial_number();
  asio::co_spawn(asio::make_strand(runtime->executor()), run_pipeline(name, device, pipeline),
                 [name, serial_number, pipeline](std::exception_ptr error) {
                   if (error) {
                     OVIX_LOG_WARN(kDiagnosticsTarget, "[{}] diagnostics task ended: {}", name,
                                   base::exception_text(error));
                   }
                   {
                     std::lock_guard lock(registry_mutex());
                     auto it = registry().find(serial_number);
                     if (it != registry().end() && it->second == pipeline) registry().erase(it);
                   }
                   pipeline->mark_ended();
                 });
}

void stop_hand2_diagnostics(const std::string& serial_number) {
  auto pipeline = find_pipeline(serial_number);
  if (!pipeline) return;
  pipeline->stop();
  if (!pipeline->wait_ended(kStopWait)) {
    OVIX_LOG_WARN(kDiagnosticsTarget, "{} diagnostics did not stop within {} ms", serial_number,
                  kStopWait.count());
  }
}

bool set_hand2_diagnostics_audience(const std::string& serial_number, std::uint8_t audience) {
  auto pipeline = find_pipeline(serial_number);
  if (!pipeline) return false;
  pipeline->audience.store(audience);
  return true;
}

std::optional<core::DiagnosticsFrame> latest_hand2_diagnostics(const std::string& serial_number) {
  auto pipeline = find_pipeline(serial_number);
  if (!pipeline) return std::nullopt;
  std::lock_guard lock(pipeline->mutex);
  return pipeline->latest;
}

VirtualHandlerSpawnFn diagnostics_topic_handler() {
  return [](HubMessageReceiver, std::shared_ptr<SdkParamStore> store, VirtualHandlerParams,
            client::Runtime&) -> Result<HubMessageReceiver, SdkError> {
    const std::string serial = store ? store->device_sn() : std::string();
    auto pipeline = find_pipeline(serial);
    if (!pipeline) {
      return fail(
          SdkError::internal(fmt::format("diagnostics are not running for device '{}'", serial)));
    }
    return pipeline->sender.subscribe();
  };
}

}  // namespace ovix::sdk
