#include "recording/recorder.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "base/channel/oneshot.hpp"
#include "base/exception_text.hpp"
#include "base/json/write.hpp"
#include "base/local_turns.hpp"
#include "base/log/log.hpp"
#include "base/text/split.hpp"
#include "recording/channel_recorder.hpp"
#include "recording/control_mode_timeline.hpp"
#include "recording/schema_registry.hpp"
#include "recording/sources/open.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/telemetry.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::recording {

namespace {
constexpr std::string_view kHandleTarget = "ovix_recording::handle";
using TaskSlot = base::channel::OneshotReceiver<TaskEnd>;
}  // namespace

struct RecordingHandle::Parts {
  asio::any_io_executor executor;
  StopToken stop;
  std::vector<TaskSlot> tasks;  ///< channel recorders, then timelines
  // Set by the start before the handle is made.
  std::optional<base::channel::OneshotReceiver<std::optional<std::string>>>
      encoder;  ///< its panic, if any
  std::optional<base::channel::QueueSender<EncoderCommand>> commands;
  std::optional<base::channel::BroadcastSender<RecordingAlert>> alerts;
  std::optional<base::channel::WatchReceiver<RecordingStatus>> status;
  std::optional<base::channel::WatchReceiver<QualitySnapshot>> quality;
  sdk::Telemetry* telemetry;
};

namespace {

// An io_context executor whose every hand-off is a continuation of the calling thread's work
// (`relationship.continuation`), whatever its users prefer: `asio::post` prefers
// `relationship.fork`, and a strand's runner hands on each of its turns with the executor of the
// post that started it, so a preference of the strand alone does not last.
template <class Inner>
class Continuing {
 public:
  explicit Continuing(const Inner& inner)
      : inner_(asio::require(inner, asio::execution::relationship.continuation)) {}

  template <class Property,
            class = std::enable_if_t<asio::can_query<const Inner&, Property>::value>>
  decltype(auto) query(const Property& property) const {
    return asio::query(inner_, property);
  }
  // Every requirement but the relationship, which stays.
  template <class Property, class = std::enable_if_t<
                                asio::can_require<const Inner&, Property>::value &&
                                !std::is_convertible_v<Property, asio::execution::relationship_t>>>
  auto require(const Property& property) const {
    return Continuing<std::decay_t<decltype(asio::require(inner_, property))>>(
        asio::require(inner_, property));
  }
  template <class Function>
  void execute(Function&& function) const {
    asio::execution::execute(inner_, std::forward<Function>(function));
  }
  friend bool operator==(const Continuing& a, const Continuing& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const Continuing& a, const Continuing& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// The io_context threads under `executor`, where it is an io_context's executor or a strand
// directly over one; none for any other executor.
std::optional<asio::io_context::executor_type> io_threads_of(
    const asio::any_io_executor& executor) {
  if (const auto* outer = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return outer->get_inner_executor();
  }
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return *io;
  return std::nullopt;
}

// The recording's strand. A turn that ends with frames come meanwhile hands the next turn to
// its own thread (the continuation), where a plain hand-off also woke the runtime's other worker,
// which often found the turn taken and slept again. The strand is made over the runtime's own
// executor, beside the strand the caller runs on (a command's), not inside it: inside, its turns
// would be that strand's turns, handed on as that strand's posters chose. A turn that a message's
// delivery starts runs on the delivering thread after the delivery (`base::TakesLocalTurns`),
// where that thread allows it, rather than waking the runtime for every message.
asio::any_io_executor recording_strand(const asio::any_io_executor& executor) {
  if (const auto io = io_threads_of(executor)) {
    return asio::make_strand(Continuing(base::TakesLocalTurns(*io)));
  }
  return asio::make_strand(
      base::TakesLocalTurns(asio::prefer(executor, asio::execution::relationship.continuation)));
}

// A strand of its own over `executor`'s threads; over the threads themselves where `executor`
// is a strand, so that each turn is one hand-off, not one through the other strand too.
asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
  if (const auto io = io_threads_of(executor)) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// Spawns `task` on the recording's strand (each task races its channel waits, which take
// nothing when they lose only on a strand); its end arrives in the returned slot.
TaskSlot spawn_task(const asio::any_io_executor& strand,
                    asio::awaitable<Result<void, RecorderError>> task) {
  auto [tx, rx] = base::channel::make_oneshot<TaskEnd>();
  asio::co_spawn(
      strand, std::move(task),
      [tx = std::move(tx)](std::exception_ptr thrown, Result<void, RecorderError> result) mutable {
        TaskEnd end{std::nullopt, std::move(result)};
        if (thrown) end.panic = base::exception_text(thrown);
        (void)tx.send(std::move(end));
      });
  return std::move(rx);
}

asio::awaitable<Result<RecordingSummary, RecorderError>> stop_parts(RecordingHandle::Parts& parts) {
  parts.stop.cancel();
  std::optional<RecorderError> channel_error;
  for (std::size_t i = 0; i < parts.tasks.size(); ++i) {
    auto end = co_await parts.tasks[i].async_recv(asio::use_awaitable);
    if (!end) end = TaskEnd{"the task was dropped before it ended", {}};
    if (end->panic) {
      OVIX_LOG_WARN(kHandleTarget,
                    "Channel recorder task terminated with panic task_index={} error={}", i,
                    *end->panic);
      if (!channel_error) {
        channel_error = RecorderError::channel_recorder(
            fmt::format("channel task {} panicked: {}", i, *end->panic));
      }
    } else if (!end->result) {
      OVIX_LOG_ERROR(kHandleTarget,
                     "Channel recorder task reported a permanent failure task_index={} error={}", i,
                     end->result.error().message());
      if (!channel_error) channel_error = std::move(end->result.error());
    }
  }
  // Named locals, no structured binding and no temporary inside the co_await: GCC 12's
  // coroutines lose such values early.
  auto reply_slot = base::channel::make_oneshot<StopReply>();
  EncoderCommand stop_command{EncoderCommand::Kind::Stop, std::move(reply_slot.first)};
  auto sent = co_await parts.commands->async_send(std::move(stop_command), asio::use_awaitable);
  const bool accepted = static_cast<bool>(sent);
  auto encoder_end = co_await parts.encoder->async_recv(asio::use_awaitable);
  if (encoder_end && *encoder_end) co_return fail(RecorderError::encoder_panic(**encoder_end));
  if (!accepted) co_return fail(RecorderError::not_recording());
  auto reply = co_await reply_slot.second.async_recv(asio::use_awaitable);
  if (!reply) co_return fail(RecorderError::not_recording());
  if (!*reply) co_return fail(std::move(reply->error()));
  if (channel_error) co_return fail(std::move(*channel_error));
  report_recording_stop(static_cast<std::uint64_t>((*reply)->duration_s * 1000.0), std::nullopt,
                        parts.telemetry ? *parts.telemetry : sdk::process_telemetry());
  co_return std::move(**reply);
}

// The control-mode topic of a channel that collides with a planned channel or an earlier
// control-mode topic, if any (names compared without their leading slashes).
std::optional<std::string> control_mode_collision(const RecorderConfig& config) {
  auto bare = [](std::string_view name) {
    name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
    return std::string(name);
  };
  std::set<std::string> taken;
  for (const ChannelConfig& c : config.channels) taken.insert(bare(c.topic));
  for (const ChannelConfig& c : config.channels) {
    if (!has_control_mode_timeline(config, c)) continue;
    std::string topic = control_mode_topic(c.topic);
    if (!taken.insert(topic).second) return topic;
  }
  return std::nullopt;
}

Result<void, RecorderError> check_config(const RecorderConfig& config) {
  if (config.channels.empty()) return fail(RecorderError::invalid_config("no channels configured"));
  if (auto topic = control_mode_collision(config))
    return fail(RecorderError::duplicate_channel(*topic));
  return {};
}

const char* compression_name(Compression c) {
  switch (c) {
    case Compression::Lz4:
      return "Lz4";
    case Compression::Zstd:
      return "Zstd";
    case Compression::None:
      break;
  }
  return "None";
}

Result<RecordingSourcePtr, RecorderError> open_source(const ChannelConfig& channel,
                                                      const RecorderConfig& config,
                                                      const DeviceMap& devices,
                                                      const RecorderSeams& seams,
                                                      const sdk::OvixDevice** device) {
  const std::string& topic = channel.subscription_topic();
  if (channel.scope == ChannelScope::Global) {
    if (seams.open_source) return seams.open_source(channel);
    return seams.manager
               ? open_global_recording_subscription(*seams.manager, channel.schema_id, topic)
               : open_global_recording_subscription(channel.schema_id, topic);
  }
  if (!channel.device_sn) {
    OVIX_LOG_ERROR(kRecorderTarget, "Device-scope channel missing device_sn channel={}",
                   channel.topic);
    return fail(RecorderError::invalid_config(
        fmt::format("channel '{}' has Device scope but no device_sn", channel.topic)));
  }
  const auto found = devices.find(*channel.device_sn);
  if (found == devices.end()) {
    OVIX_LOG_ERROR(kRecorderTarget,
                   "Device not found for channel subscription channel={} device_sn={}",
                   channel.topic, *channel.device_sn);
    return fail(
        RecorderError::invalid_config(fmt::format("device '{}' not found", *channel.device_sn)));
  }
  *device = &found->second;
  if (seams.open_source) return seams.open_source(channel);
  if (config.published.contains(channel.topic)) {
    return open_recording_published_observation(found->second, channel.schema_id, topic);
  }
  return open_recording_subscription(found->second, channel.schema_id, topic);
}

}  // namespace

RecordingHandle::RecordingHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
RecordingHandle::RecordingHandle(RecordingHandle&&) noexcept = default;

RecordingHandle::~RecordingHandle() {
  if (!parts_) return;
  auto executor = parts_->executor;
  asio::co_spawn(
      executor,
      [parts = std::shared_ptr<Parts>(std::move(parts_))]() -> asio::awaitable<void> {
        auto stopped = co_await stop_parts(*parts);
        if (!stopped) {
          OVIX_LOG_ERROR(kHandleTarget, "Recording drop cleanup failed: {}",
                         stopped.error().message());
        }
      },
      asio::detached);
}

base::channel::WatchReceiver<RecordingStatus> RecordingHandle::status() const {
  return *parts_->status;
}
base::channel::WatchReceiver<QualitySnapshot> RecordingHandle::quality() const {
  return *parts_->quality;
}
base::channel::BroadcastReceiver<RecordingAlert> RecordingHandle::subscribe_alerts() const {
  return parts_->alerts->subscribe();
}

asio::awaitable<bool> RecordingHandle::send(EncoderCommand::Kind kind) {
  EncoderCommand command{kind, std::nullopt};  // a named local: see stop_parts
  auto sent = co_await parts_->commands->async_send(std::move(command), asio::use_awaitable);
  co_return static_cast<bool>(sent);
}

asio::awaitable<Result<RecordingSummary, RecorderError>> stop_recording(RecordingHandle handle) {
  auto parts = std::move(handle.parts_);
  co_return co_await stop_parts(*parts);
}

void report_recording_stop(std::uint64_t duration_ms, std::optional<std::string_view> serial,
                           sdk::Telemetry& telemetry) {
  sdk::record_recording_stop(sdk::RecordingStop{duration_ms}, serial, telemetry);
}

mcap::TextMap recording_info(std::uint64_t start_time_s, std::size_t channel_count,
                             Compression compression, const DeviceMap& devices,
                             const std::map<std::string, std::string>& control_mode_contexts) {
  mcap::TextMap info;
  info["start_time"] = std::to_string(start_time_s);
  info["channel_count"] = std::to_string(channel_count);
  info["compression"] = compression_name(compression);
  std::vector<std::string> serials;
  for (const auto& [sn, device] : devices) serials.push_back(sn);
  info["devices"] = base::join(serials, ",");
  if (!control_mode_contexts.empty()) {
    base::json::Object contexts;
    for (const auto& [joints, timeline] : control_mode_contexts)
      contexts.insert(joints, base::json::Value(timeline));
    info["control_mode_contexts"] = base::json::to_compact(base::json::Value(std::move(contexts)));
    info["control_mode_timeline_version"] = "1";
  }
  return info;
}

Result<RecordingHandle, RecorderError> start_recording(const asio::any_io_executor& executor,
                                                       const std::filesystem::path& path,
                                                       const RecorderConfig& config,
                                                       const DeviceMap& devices,
                                                       RecorderSeams seams) {
  if (auto checked = check_config(config); !checked) return fail(std::move(checked.error()));
  auto writer =
      open_mcap_writer(path, config.compression, config.chunk_size, config.chunk_duration_ns);
  if (!writer) return fail(std::move(writer.error()));
  auto handle =
      start_recording_with(executor, std::move(*writer), config, devices, std::move(seams));
  if (handle)
    OVIX_LOG_INFO(kRecorderTarget, "Recording started path={} channels={}", path.string(),
                  config.channels.size());
  return handle;
}

Result<RecordingHandle, RecorderError> start_recording_with(const asio::any_io_executor& executor,
                                                            EncoderWriter writer,
                                                            const RecorderConfig& config,
                                                            const DeviceMap& devices,
                                                            RecorderSeams seams) {
  if (auto checked = check_config(config); !checked) return fail(std::move(checked.error()));
  auto [frames_tx, frames_rx] = make_frame_buffer();
  RecordingShared shared;
  std::map<std::uint16_t, std::uint32_t> rates;
  std::map<std::uint16_t, std::string> topics;
  std::vector<std::uint16_t> configured;
  std::set<std::uint16_t> timeline_ids;
  std::vector<std::pair<RecordingSourcePtr, std::uint16_t>> sources;
  std::vector<ControlModeTimeline> timelines;
  std::map<std::string, std::string> contexts;
  for (const ChannelConfig& channel : config.channels) {
    auto id = register_channel(writer, channel.topic, "jsonschema",
                               json_schema_or_fallback(channel.schema_id));
    if (!id) return fail(std::move(id.error()));
    configured.push_back(*id);
    rates[*id] = channel.setting;
    topics[*id] = channel.topic.starts_with('/') ? channel.topic : "/" + channel.topic;
    const sdk::OvixDevice* device = nullptr;
    auto source = open_source(channel, config, devices, seams, &device);
    if (!source) return fail(std::move(source.error()));
    if (has_control_mode_timeline(config, channel)) {
      const std::string timeline_topic = control_mode_topic(channel.topic);
      auto timeline_id =
          register_channel(writer, timeline_topic, "jsonschema", control_mode_timeline_schema());
      if (!timeline_id) return fail(std::move(timeline_id.error()));
      timelines.push_back(ControlModeTimeline::create(*device, *timeline_id, frames_tx,
                                                      shared.paused, shared.epoch,
                                                      shared.stop.child_token()));
      contexts[channel.topic] = timeline_topic;
      timeline_ids.insert(*timeline_id);
    }
    sources.emplace_back(std::move(*source), *id);
  }
  const std::uint64_t start_s = seams.clock->wall_ns() / 1'000'000'000;
  auto written = write_metadata(writer, "recording_info",
                                recording_info(start_s, config.channels.size() + timelines.size(),
                                               config.compression, devices, contexts));
  if (!written) return fail(std::move(written.error()));
  // Header, schemas, channels and metadata are on disk before any message.
  if (auto synced = flush_writer(writer); !synced) return fail(std::move(synced.error()));

  auto parts = std::make_unique<RecordingHandle::Parts>();
  parts->executor = executor;
  parts->stop = shared.stop;
  parts->telemetry = seams.telemetry;
  // Every task of the recording runs on one strand: a frame a channel recorder offers wakes the
  // encoder on the thread that already runs the strand, where a strand per task handed every
  // frame to another worker thread. Together they need less than a core.
  const asio::any_io_executor strand = recording_strand(executor);
  for (auto& [source, id] : sources) {
    source->write_texts_into(shared.buffers);
    parts->tasks.push_back(spawn_task(
        strand, run_channel_recorder(std::move(source), id, frames_tx, shared.paused, shared.epoch,
                                     shared.epoch->load(), shared.stop.child_token())));
  }
  for (auto& timeline : timelines) {
    parts->tasks.push_back(spawn_task(
        strand,
        run_control_mode_timeline(std::move(timeline), seams.ticker(executor, kTimelineTick))));
  }
  auto [commands_tx, commands_rx] =
      base::channel::make_queue<EncoderCommand>(kEncoderCommandCapacity);
  auto [alerts, first_alert_receiver] = new_alert_engine();
  parts->alerts = alerts.sender;
  auto [status_tx, status_rx] = base::channel::make_watch<RecordingStatus>({});
  auto [quality_tx, quality_rx] = base::channel::make_watch<QualitySnapshot>({});
  parts->status = std::move(status_rx);
  parts->quality = std::move(quality_rx);
  parts->commands = std::move(commands_tx);
  EncoderState state =
      new_encoder_state(std::move(writer), std::move(frames_rx), std::move(commands_rx),
                        std::move(status_tx), std::move(quality_tx), std::move(alerts), shared,
                        seams.clock, seams.ticker(executor, kEncoderTick), std::move(rates),
                        std::move(topics), configured, std::move(timeline_ids));
  auto [encoder_tx, encoder_rx] = base::channel::make_oneshot<std::optional<std::string>>();
  parts->encoder = std::move(encoder_rx);
  // The encoder on a strand of its own where the caller names threads for it: on the recording's
  // strand its turns would run on the threads that deliver the messages, whose every channel its
  // chunk close (the CRC, compression and write of a chunk, milliseconds once a second) held.
  const asio::any_io_executor encoder_strand =
      seams.encoder_executor ? own_strand(*seams.encoder_executor) : strand;
  asio::co_spawn(encoder_strand, seams.encoder(std::move(state)),
                 [tx = std::move(encoder_tx)](std::exception_ptr thrown) mutable {
                   std::optional<std::string> panic;
                   if (thrown) panic = base::exception_text(thrown);
                   (void)tx.send(std::move(panic));
                 });
  return RecordingHandle(std::move(parts));
}

}  // namespace ovix::recording
