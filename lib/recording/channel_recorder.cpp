#include "recording/channel_recorder.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "sdk/device/param_observation.hpp"

namespace ovix::recording {

std::uint64_t now_unix_ns() { return sdk::observation_time_ns(); }

namespace {

// The receive, its exception caught: `a || b` waits for the first branch that succeeds, so a
// receive that throws would otherwise go unseen until the stop.
asio::awaitable<std::pair<std::exception_ptr, std::optional<RecvOutcome>>> guarded_recv(
    RecordingSource& source) {
  try {
    co_return std::pair<std::exception_ptr, std::optional<RecvOutcome>>{nullptr,
                                                                        co_await source.recv()};
  } catch (...) {
    co_return std::pair<std::exception_ptr, std::optional<RecvOutcome>>{std::current_exception(),
                                                                        std::nullopt};
  }
}

}  // namespace

asio::awaitable<Result<void, RecorderError>> run_channel_recorder(
    RecordingSourcePtr source, std::uint16_t channel_id, FrameSender frames, PausedFlag paused,
    RecordingEpoch epoch, std::uint64_t epoch_at_creation, StopToken stop) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t last_epoch = epoch_at_creation;
  std::uint32_t consecutive_errors = 0;
  while (!stop.is_cancelled()) {
    const std::uint64_t current_epoch = epoch->load();
    if (current_epoch != last_epoch) {
      source->drain();
      last_epoch = current_epoch;
    }
    auto woke = co_await (stop.async_wait() || guarded_recv(*source));
    if (woke.index() == 0) {
      OVIX_LOG_DEBUG(kRecorderTarget, "Stop requested, canceling channel recorder channel_id={}",
                     channel_id);
      break;
    }
    auto& received = std::get<1>(woke);
    if (received.first)
      std::rethrow_exception(received.first);  // the task ends by it: the stop reports it
    RecvOutcome outcome = std::move(*received.second);
    if (outcome) {
      if (!*outcome) break;  // the source ended
      consecutive_errors = 0;
      if (epoch->load() != current_epoch || paused->load()) continue;
      const std::uint64_t receive_time_ns = now_unix_ns();
      RecordedMessage& message = **outcome;
      RecordedFrame frame{std::move(message.json), current_epoch, receive_time_ns,
                          message.source_timestamp_ns.value_or(receive_time_ns), channel_id};
      auto sent = frames.try_send(std::move(frame));
      if (sent) continue;
      if (sent.error().code == base::channel::ChannelErrc::Full) {
        OVIX_LOG_WARN(kRecorderTarget, "FrameBuffer full, frame dropped channel_id={}", channel_id);
        continue;
      }
      OVIX_LOG_DEBUG(kRecorderTarget,
                     "Frame channel closed, stopping channel recorder channel_id={}", channel_id);
      break;
    }
    ++consecutive_errors;
    const std::string error = outcome.error().message();
    OVIX_LOG_ERROR(kRecorderTarget,
                   "Subscription recv error channel_id={} error={} consecutive_errors={}",
                   channel_id, error, consecutive_errors);
    if (consecutive_errors >= kMaxConsecutiveRecvErrors) {
      OVIX_LOG_ERROR(kRecorderTarget,
                     "Stopping channel recorder after too many consecutive recv errors "
                     "channel_id={} error={} consecutive_errors={}",
                     channel_id, error, consecutive_errors);
      co_return fail(RecorderError::channel_recorder(
          fmt::format("channel {} exceeded recv error threshold after {} consecutive failures: {}",
                      channel_id, consecutive_errors, error)));
    }
  }
  OVIX_LOG_DEBUG(kRecorderTarget, "Channel subscription ended channel_id={}", channel_id);
  co_return Result<void, RecorderError>{};
}

}  // namespace ovix::recording
