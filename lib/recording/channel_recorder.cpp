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

// How the receiving loop ended: the source ended or the queue closed (success), too many
// receive errors, or the stop seen between two messages.
struct LoopEnd {
  Result<void, RecorderError> result;
  std::exception_ptr thrown;  // a receive that threw: the task ends by it
};

// The channel's loop of receives, raced once against the stop for the whole run (not once per
// message: a race per receive started two coroutines, a group and a cancellation wait for every
// message). A stop that fires while a receive waits cancels that receive; the loop then sees the
// token cancelled and ends.
asio::awaitable<LoopEnd> receive_loop_body(RecordingSource& source, std::uint16_t channel_id,
                                           FrameSender& frames, const PausedFlag& paused,
                                           const RecordingEpoch& epoch, std::uint64_t last_epoch,
                                           const StopToken& stop) {
  std::uint32_t consecutive_errors = 0;
  while (!stop.is_cancelled()) {
    const std::uint64_t current_epoch = epoch->load();
    if (current_epoch != last_epoch) {
      source.drain();
      last_epoch = current_epoch;
    }
    std::optional<RecvOutcome> received;
    try {
      received.emplace(co_await source.recv());
    } catch (...) {
      if (stop.is_cancelled()) break;  // the stop's cancellation of the waiting receive
      co_return LoopEnd{{}, std::current_exception()};
    }
    if (stop.is_cancelled()) break;  // the stop came first: what the receive gave is not used
    RecvOutcome& outcome = *received;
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
      co_return LoopEnd{
          fail(RecorderError::channel_recorder(fmt::format(
              "channel {} exceeded recv error threshold after {} consecutive failures: {}",
              channel_id, consecutive_errors, error))),
          nullptr};
    }
  }
  co_return LoopEnd{};
}

// The loop with whatever it throws caught (a receive, a drain, the frame's making): `a || b`
// waits for the first branch that succeeds, so a throw would otherwise go unseen until the stop
// and the task would end as if nothing had happened.
asio::awaitable<LoopEnd> receive_loop(RecordingSource& source, std::uint16_t channel_id,
                                      FrameSender& frames, const PausedFlag& paused,
                                      const RecordingEpoch& epoch, std::uint64_t last_epoch,
                                      const StopToken& stop) {
  try {
    co_return co_await receive_loop_body(source, channel_id, frames, paused, epoch, last_epoch,
                                         stop);
  } catch (...) {
    co_return LoopEnd{{}, std::current_exception()};
  }
}

}  // namespace

asio::awaitable<Result<void, RecorderError>> run_channel_recorder(
    RecordingSourcePtr source, std::uint16_t channel_id, FrameSender frames, PausedFlag paused,
    RecordingEpoch epoch, std::uint64_t epoch_at_creation, StopToken stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!stop.is_cancelled()) {
    // On the recording's strand (`recording_strand`).
    auto ended = co_await (stop.async_wait() || receive_loop(*source, channel_id, frames, paused,
                                                             epoch, epoch_at_creation, stop));
    if (ended.index() == 0) {
      OVIX_LOG_DEBUG(kRecorderTarget, "Stop requested, canceling channel recorder channel_id={}",
                     channel_id);
    } else {
      LoopEnd& end = std::get<1>(ended);
      if (end.thrown) std::rethrow_exception(end.thrown);  // the stop reports it
      if (!end.result) co_return std::move(end.result);
    }
  }
  OVIX_LOG_DEBUG(kRecorderTarget, "Channel subscription ended channel_id={}", channel_id);
  co_return Result<void, RecorderError>{};
}

}  // namespace ovix::recording
