#include "recording/encoder.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "recording/channel_recorder.hpp"

namespace ovix::recording {
namespace {

class SystemClock final : public RecorderClock {
 public:
  std::uint64_t wall_ns() override { return now_unix_ns(); }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::now();
  }
};

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(std::max(to - from, std::chrono::steady_clock::duration{}))
      .count();
}

void count_sync_set(SyncStatistics& stats, const ClosedSyncSet& set, std::size_t required) {
  stats.last_spread_ns = set.spread_ns;
  stats.total_spread_ns += set.spread_ns;
  stats.max_spread_ns = std::max(stats.max_spread_ns, set.spread_ns);
  ++stats.sets;
  if (set.present() >= required) ++stats.complete_sets;
}

double drop_ratio(const ChannelFrameTracker& tracker) {
  return tracker.frames == 0
             ? 0.0
             : static_cast<double>(tracker.drops) / static_cast<double>(tracker.frames);
}

double mean_drop_rate(const std::map<std::uint16_t, ChannelFrameTracker>& trackers) {
  if (trackers.empty()) return 0.0;
  double sum = 0;
  for (const auto& [id, tracker] : trackers) sum += drop_ratio(tracker);
  return sum / static_cast<double>(trackers.size());
}

// The next waiting frame, without waiting; sets `frames_closed` once every sender is gone.
std::optional<RecordedFrame> take_frame(EncoderState& state) {
  auto frame = state.frames.try_recv();
  if (frame) return std::move(*frame);
  if (frame.error().code == base::channel::ChannelErrc::Closed) state.frames_closed = true;
  return std::nullopt;
}

// Drops every frame waiting in the `FrameBuffer`.
void discard_waiting_frames(EncoderState& state) {
  while (state.frames.try_recv()) {
  }
}

void pause(EncoderState& state) {
  if (state.paused) return;
  state.paused = true;
  state.shared.paused->store(true);
  state.shared.epoch->fetch_add(1);
  discard_waiting_frames(state);
  OVIX_LOG_INFO(kEncoderTarget, "recording paused");
  publish_status(state);
}

void resume(EncoderState& state) {
  if (!state.paused) return;
  discard_waiting_frames(state);
  state.shared.epoch->fetch_add(1);
  state.paused = false;
  state.shared.paused->store(false);
  OVIX_LOG_INFO(kEncoderTarget, "recording resumed");
  publish_status(state);
}

// Stop: the waiting frames, the summary, the finished file, the reply.
void finish_encoder(EncoderState& state,
                    std::optional<base::channel::OneshotSender<StopReply>> reply) {
  while (auto frame = state.frames.try_recv()) encode_frame(state, std::move(*frame));
  RecordingSummary summary = summarize(state);
  auto stats = finish_writer(std::move(state.writer));
  StopReply result = fail(RecorderError::not_recording());
  if (stats) {
    summary.stats = std::move(*stats);
    result = std::move(summary);
  } else {
    const std::string text = stats.error().message();
    OVIX_LOG_ERROR(kEncoderTarget, "MCAP finish error: {}", text);
    result = fail(RecorderError::mcap_finish(text));
  }
  if (reply) (void)reply->send(std::move(result));
}

}  // namespace

std::shared_ptr<RecorderClock> system_recorder_clock() { return std::make_shared<SystemClock>(); }

EncoderState new_encoder_state(EncoderWriter writer, FrameReceiver frames,
                               base::channel::QueueReceiver<EncoderCommand> commands,
                               base::channel::WatchSender<RecordingStatus> status,
                               base::channel::WatchSender<QualitySnapshot> quality,
                               AlertEngine alerts, RecordingShared shared,
                               std::shared_ptr<RecorderClock> clock, std::unique_ptr<Ticker> ticker,
                               std::map<std::uint16_t, std::uint32_t> rates,
                               std::map<std::uint16_t, std::string> topics,
                               const std::vector<std::uint16_t>& sync_channels,
                               std::set<std::uint16_t> excluded) {
  EncoderState state{std::move(writer), std::move(frames),  std::move(commands),
                     std::move(status), std::move(quality), std::move(alerts),
                     std::move(shared), std::move(clock),   std::move(ticker)};
  state.rates = std::move(rates);
  state.topics = std::move(topics);
  for (std::size_t i = 0; i < sync_channels.size(); ++i) {
    state.sync_index[sync_channels[i]] = static_cast<std::uint16_t>(i);
  }
  state.sync.num_channels = sync_channels.size();
  state.excluded = std::move(excluded);
  for (const auto& [id, rate] : state.rates) state.stalls.register_channel(id);
  state.last_snapshot = state.clock->monotonic();
  state.started = state.last_snapshot;
  return state;
}

void encode_frame(EncoderState& state, RecordedFrame frame) {
  // The payload's buffer goes back to the sources whatever becomes of the frame.
  struct GiveBack {
    const PayloadBuffersPtr& buffers;
    std::string& text;
    ~GiveBack() {
      if (buffers) buffers->give_back(std::move(text));
    }
  } give_back{state.shared.buffers, frame.payload};
  if (state.paused || frame.epoch != state.shared.epoch->load()) return;
  state.last_log_time = std::max(state.last_log_time, frame.receive_time_ns);
  // After the first failed write the file ends on its last whole record: nothing more is written.
  if (state.write_failure) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.payload.data());
  auto written = write_channel_message(state.writer, frame.channel_id, state.last_log_time,
                                       frame.publish_time_ns, {bytes, frame.payload.size()});
  if (!written) {
    OVIX_LOG_ERROR(kEncoderTarget, "MCAP write error: {}", written.error().text());
    state.write_failure = written.error().message();
    publish_status(state);
    return;
  }
  if (state.excluded.contains(frame.channel_id)) return;
  const std::uint16_t id = frame.channel_id;
  auto tracker = state.trackers.find(id);
  if (tracker == state.trackers.end()) {
    const auto rate = state.rates.find(id);
    tracker = state.trackers
                  .emplace(id, new_channel_tracker(rate == state.rates.end() ? 0 : rate->second))
                  .first;
  }
  tracker_record_frame(tracker->second, state.last_log_time);
  const std::uint64_t wall = state.clock->wall_ns();
  const bool changed = state.stalls.on_frame(id, wall);  // a first frame or a recovery
  if (!state.sync_index.empty()) {
    if (const auto index = state.sync_index.find(id); index != state.sync_index.end()) {
      if (auto set = sync_window_insert(state.sync, index->second, state.last_log_time)) {
        count_sync_set(state.sync_stats, *set, state.sync.num_channels);
      }
    }
  }
  if (changed) publish_quality_snapshot(state);
  if (auto set = sync_window_check_timeout(state.sync, wall)) {
    count_sync_set(state.sync_stats, *set, state.sync.num_channels);
  }
}

void quality_tick(EncoderState& state) {
  const bool stalled = state.stalls.scan(state.clock->wall_ns(), state.trackers);
  if (!stalled && state.clock->monotonic() - state.last_snapshot < std::chrono::seconds(1)) return;
  publish_quality_snapshot(state);
  publish_status(state);
}

void publish_quality_snapshot(EncoderState& state) {
  if (state.trackers.empty()) return;
  const std::uint64_t wall = state.clock->wall_ns();
  QualitySnapshot snapshot;
  snapshot.timestamp_ns = wall;
  for (const auto& [id, tracker] : state.trackers) {
    ChannelQuality entry;
    if (const auto last = tracker_last_frame_time(tracker))
      entry.ms_since_last_frame = elapsed_ns(wall, *last) / 1'000'000;
    entry.last_stall_ms = state.stalls.last_stall_ms(id);
    if (const auto topic = state.topics.find(id); topic != state.topics.end())
      entry.name = topic->second;
    const auto rate = state.rates.find(id);
    entry.rate_hz = rate == state.rates.end() ? 0 : rate->second;
    entry.drop_ratio = drop_ratio(tracker);
    entry.jitter_us = tracker_jitter_us(tracker);
    entry.channel_id = id;
    entry.stalled = state.stalls.is_stalled(id);
    snapshot.frame_jitter_us = std::max(snapshot.frame_jitter_us, entry.jitter_us);
    snapshot.channels.push_back(std::move(entry));
  }
  snapshot.frame_drop_rate = mean_drop_rate(state.trackers);
  snapshot.sync_offset_ms = static_cast<double>(state.sync_stats.last_spread_ns) / 1e6;
  snapshot.sync_ratio = state.sync_stats.sets == 0
                            ? 1.0
                            : static_cast<double>(state.sync_stats.complete_sets) /
                                  static_cast<double>(state.sync_stats.sets);
  evaluate_alerts(state.alerts, snapshot);
  state.quality.send(std::move(snapshot));
  state.last_snapshot = state.clock->monotonic();
}

void publish_status(EncoderState& state) {
  state.status.send(RecordingStatus{state.writer.messages_written(),
                                    seconds_between(state.started, state.clock->monotonic()),
                                    state.paused, state.write_failure});
}

RecordingSummary summarize(const EncoderState& state) {
  RecordingSummary summary;
  summary.duration_s = seconds_between(state.started, state.clock->monotonic());
  for (const auto& [id, tracker] : state.trackers) {
    summary.total_frames += tracker.frames;
    summary.total_drops += tracker.drops;
  }
  summary.mean_drop_rate = mean_drop_rate(state.trackers);
  const SyncStatistics& sync = state.sync_stats;
  if (sync.sets != 0) {
    summary.mean_sync_offset_ms = static_cast<double>(sync.total_spread_ns / sync.sets) / 1e6 +
                                  static_cast<double>(sync.total_spread_ns % sync.sets) /
                                      static_cast<double>(sync.sets) / 1e6;
    summary.sync_ratio = static_cast<double>(sync.complete_sets) / static_cast<double>(sync.sets);
  } else {
    summary.sync_ratio = state.trackers.empty() ? 0.0 : 1.0;
  }
  summary.max_sync_offset_ms = static_cast<double>(sync.max_spread_ns) / 1e6;
  summary.alerts_fired = state.alerts.alerts_fired;
  return summary;
}

asio::awaitable<void> run_encoder(EncoderState state) {
  namespace ex = asio::experimental;
  using base::channel::ChannelErrc;
  state.started = state.clock->monotonic();
  state.paused = false;
  asio::steady_timer gather(co_await asio::this_coro::executor);
  bool wrote = false;  // the last pass wrote a frame: the stream is busy
  for (;;) {
    std::optional<EncoderCommand> command;
    bool commands_closed = false;
    bool tick = false;
    std::optional<RecordedFrame> frame;
    // What is ready first, without waiting (commands, then the tick, then a frame), so that a
    // busy queue neither starves the ticks nor costs a wait per frame.
    if (auto c = state.commands.try_recv()) {
      command = std::move(*c);
    } else if (c.error().code == ChannelErrc::Closed) {
      commands_closed = true;
    } else if (state.ticker->try_tick()) {
      tick = true;
    } else if (!state.frames_closed && (frame = take_frame(state))) {
      // a frame was waiting
    } else if (wrote && !state.frames_closed) {
      // Busy: the frames of the next `kEncoderGather` are taken in one wake-up, not one each
      // (a wait for the next frame costs three channel operations and two cancellations per
      // frame). Log and publish times come from the frames, so the file is the same; a command
      // or a tick waits at most this long.
      wrote = false;
      gather.expires_after(kEncoderGather);
      asio::error_code ignored;
      co_await gather.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    } else {
      // One flat group of channel operations on this task's strand: only the winner takes an
      // item, the others are cancelled before they run. (Nested `a || b || c` could take an
      // item in the inner pair and drop it when the outer pair picked another winner.) Every
      // result is looked at all the same. No structured binding in a coroutine (GCC 12).
      // The channels run an operation on its handler's executor and a group's handler has
      // none of its own: each is bound to this coroutine's, else every wake-up would pass
      // through a thread of asio's system pool (two hand-offs per frame instead of one).
      // On the encoder's strand (the recording's, or one of its own).
      const auto executor = co_await asio::this_coro::executor;
      const auto bound = [&executor] { return asio::bind_executor(executor, ex::deferred); };
      std::optional<base::channel::RecvResult<RecordedFrame>> f;
      std::optional<base::channel::RecvResult<EncoderCommand>> c;
      std::optional<base::channel::RecvResult<int>> t;
      if (!state.frames_closed) {
        auto woke = co_await ex::make_parallel_group(state.frames.async_recv(bound()),
                                                     state.commands.async_recv(bound()),
                                                     state.ticker->ticks().async_recv(bound()))
                        .async_wait(ex::wait_for_one(), asio::use_awaitable);
        f.emplace(std::move(std::get<1>(woke)));
        c.emplace(std::move(std::get<2>(woke)));
        t.emplace(std::move(std::get<3>(woke)));
      } else {
        auto woke = co_await ex::make_parallel_group(state.commands.async_recv(bound()),
                                                     state.ticker->ticks().async_recv(bound()))
                        .async_wait(ex::wait_for_one(), asio::use_awaitable);
        c.emplace(std::move(std::get<1>(woke)));
        t.emplace(std::move(std::get<2>(woke)));
      }
      if (f && *f) {
        frame = std::move(**f);
      } else if (f && f->error().code == ChannelErrc::Closed) {
        state.frames_closed = true;
      }
      if (*c) {
        command = std::move(**c);
      } else if (c->error().code == ChannelErrc::Closed) {
        commands_closed = true;
      }
      tick = static_cast<bool>(*t);
    }
    wrote = frame.has_value();
    if (frame) encode_frame(state, std::move(*frame));
    if (tick) quality_tick(state);
    if (command) {
      switch (command->kind) {
        case EncoderCommand::Kind::Pause:
          pause(state);
          break;
        case EncoderCommand::Kind::Resume:
          resume(state);
          break;
        case EncoderCommand::Kind::Stop:
          finish_encoder(state, std::move(command->reply));
          co_return;
      }
    } else if (commands_closed) {
      if (auto finished = finish_writer(std::move(state.writer)); !finished) {
        OVIX_LOG_ERROR(kEncoderTarget, "MCAP finish on closed control: {}",
                       finished.error().message());
      }
      co_return;
    }
  }
}

}  // namespace ovix::recording
