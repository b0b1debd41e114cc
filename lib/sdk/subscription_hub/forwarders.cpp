#include "sdk/subscription_hub/forwarders.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/channel/oneshot.hpp"
#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "client/error.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {

namespace {

using base::channel::ChannelErrc;

void end_by_itself(const TaskEnd& on_end) {
  if (on_end) on_end();
}

// Results taken in a row without a wait before a task waits once: an abort, posted to the
// task's strand, runs at that wait, so it ends the task within this many messages.
constexpr std::uint32_t kForwardQueuedRun = 32;

}  // namespace

void close_root_stream_fanout(RootStreamFanout& fanout) {
  FanoutOutputs taken;
  {
    std::lock_guard lock(fanout.mutex);
    taken.swap(fanout.outputs);
    for (auto& [topic, output] : taken) output.closed->store(true);
  }
  // The senders go here: the derived channels' consumers see them closed.
}

bool forward_stream_message(base::channel::RecvResult<HubMessage> item, std::string_view device,
                            std::string_view path, HubSender& output, StreamStats* stats) {
  if (item) {
    if (stats != nullptr && *item) {
      if (auto seq = decode_sequence_counter(**item)) stats->record_sequence(*seq);
    }
    (void)output.send(std::move(*item));  // no receiver now is not an end
    return true;
  }
  if (item.error().code == ChannelErrc::Lagged) {
    const std::uint64_t n = item.error().missed;
    record_subscription_lag(device, path, n);
    if (stats != nullptr) stats->forget();
    OVIX_LOG_WARN(kSubscriptionHubTarget,
                  "Subscription '{}' on device '{}' lagged {} messages; continuing", path, device,
                  n);
    return true;
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Subscription ended for topic '{}' on device '{}': {}",
                 path, device, client::ClientError::disconnected().message());
  return false;
}

asio::awaitable<void> virtual_forward_task(std::string device, std::string topic,
                                           HubMessageReceiver input, HubSender output,
                                           TaskEnd on_end) {
  std::uint32_t run = 0;  // messages forwarded since the task last waited
  for (;;) {
    if (output.receiver_count() == 0) {
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Virtual subscription '{}': no receivers, stopping forwarder", topic);
      end_by_itself(on_end);
      co_return;
    }
    auto queued = input.try_recv_in_run(run, kForwardQueuedRun);
    if (!queued) queued.emplace(co_await input.async_recv());
    auto item = std::move(*queued);
    if (item) {
      (void)output.send(std::move(*item));  // without a receiver it is dropped
      continue;
    }
    switch (item.error().code) {
      case ChannelErrc::Lagged:
        record_subscription_lag(device, topic, item.error().missed);
        OVIX_LOG_WARN(kSubscriptionHubTarget, "Virtual subscription '{}' lagged {} messages", topic,
                      item.error().missed);
        continue;
      case ChannelErrc::Cancelled:
        co_return;  // aborted
      default:
        OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Virtual subscription '{}': handler closed", topic);
        end_by_itself(on_end);
        co_return;
    }
  }
}

HubTask spawn_on_hub_runtime(std::string_view device, std::string topic, HubMessageReceiver input,
                             HubSender output, TaskEnd on_end) {
  return HubTask::spawn(
      hub_runtime(), virtual_forward_task(std::string(device), std::move(topic), std::move(input),
                                          std::move(output), std::move(on_end)));
}

asio::awaitable<void> global_merge_forward_task(std::string topic, std::string device,
                                                HubMessageReceiver input, HubSender output) {
  std::uint32_t run = 0;  // messages forwarded since the task last waited
  for (;;) {
    auto queued = input.try_recv_in_run(run, kForwardQueuedRun);
    if (!queued) queued.emplace(co_await input.async_recv());
    auto item = std::move(*queued);
    if (item) {
      if (!output.send(std::move(*item))) {
        OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                       "Global merge forwarder for '{}' from device '{}': no receivers, stopping",
                       topic, device);
        co_return;
      }
      continue;
    }
    switch (item.error().code) {
      case ChannelErrc::Lagged:
        record_subscription_lag(device, topic, item.error().missed);
        OVIX_LOG_WARN(kSubscriptionHubTarget,
                      "Global merge forwarder for '{}' from device '{}': lagged {} messages", topic,
                      device, item.error().missed);
        continue;
      case ChannelErrc::Cancelled:
        co_return;
      default:
        OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                       "Global merge forwarder for '{}' from device '{}': source closed", topic,
                       device);
        co_return;
    }
  }
}

asio::awaitable<void> global_subscription_monitor_task(std::string topic, HubSender output,
                                                       std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    if (output.receiver_count() == 0) {
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Global virtual subscription '{}': no receivers, stopping monitor", topic);
      co_return;
    }
  }
}

namespace {

// What a real stream's hand-on needs. It runs on the thread that receives the stream from the
// device, one message at a time (the channel's hand-on lock), and tells the task once the
// stream has ended.
struct RealStreamRelay {
  std::string device;
  std::string path;
  HubSender output;
  std::shared_ptr<StreamStats> stats;
  ClosedFlag closed;
  std::unique_ptr<RootStreamDecoder> decoder;
  std::shared_ptr<RootStreamFanout> fanout;
  std::optional<base::channel::OneshotSender<bool>> ended;

  void hand_on(base::channel::RecvResult<HubMessage> item) {
    if (!ended) return;  // over already
    try {
      pass_on(std::move(item));
    } catch (...) {
      // Never into the device's receive loop: this stream's forwarding ends, as a task's would.
      OVIX_LOG_ERROR(kSubscriptionHubTarget, "Hub task ended by an exception: {}",
                     base::exception_text(std::current_exception()));
      (void)ended->send(false);
      ended.reset();
    }
  }

  void pass_on(base::channel::RecvResult<HubMessage> item) {
    std::unique_lock<std::mutex> lock;
    if (fanout) lock = std::unique_lock(fanout->mutex);
    HubMessage message = item ? *item : nullptr;  // a second reference, for the decoder
    if (!forward_stream_message(std::move(item), device, path, output, stats.get())) {
      // The stream ended by itself: this instance is over, whether it has a fanout or not.
      closed->store(true);
      if (lock.owns_lock()) lock.unlock();
      if (fanout) close_root_stream_fanout(*fanout);
      (void)ended->send(true);
      ended.reset();
      return;
    }
    if (message && fanout && decoder) {
      std::erase_if(fanout->outputs, [](const auto& entry) { return entry.second.closed->load(); });
      if (!fanout->outputs.empty() && !closed->load()) decoder->decode(*message, fanout->outputs);
    }
  }
};

}  // namespace

asio::awaitable<void> real_stream_forward_task(std::string device, std::string path,
                                               std::unique_ptr<HubRawStream> stream,
                                               HubSender output, std::shared_ptr<StreamStats> stats,
                                               ClosedFlag closed,
                                               std::unique_ptr<RootStreamDecoder> decoder,
                                               std::shared_ptr<RootStreamFanout> fanout,
                                               TaskEnd on_end) {
  // The stream's messages are passed on by the thread that receives them from the device, as
  // it sends them: waking this task's strand for each one cost a thread's sleep and wake per
  // message. The task itself only waits for the stream's end, or its abort.
  auto [ended_tx, ended_rx] = base::channel::make_oneshot<bool>();
  auto relay = std::make_shared<RealStreamRelay>(RealStreamRelay{
      std::move(device), std::move(path), std::move(output), std::move(stats), std::move(closed),
      std::move(decoder), std::move(fanout), std::move(ended_tx)});
  stream->receiver().relay(
      [relay](base::channel::RecvResult<HubMessage> item) { relay->hand_on(std::move(item)); });
  auto end = co_await ended_rx.async_recv();
  // Aborted, or failed (logged): the stream goes with this frame, and no hand-on after it.
  if (!end || !*end) co_return;
  stream.reset();
  end_by_itself(on_end);
}

}  // namespace ovix::sdk
