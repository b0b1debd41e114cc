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
using base::channel::RecvResult;

void end_by_itself(const TaskEnd& on_end) {
  if (on_end) on_end();
}

// What a forwarder does with each result of its input, on the thread that sends it: true
// while the forwarding goes on.
using PassOn = std::function<bool(RecvResult<HubMessage>)>;

// Makes `input` relay to `pass_on`, so that each message is passed on by the thread that sends
// it, as it sends it (waking the hub's thread for every message cost a sleep and a wake each),
// and waits until `pass_on` says the forwarding is over. True when it ended by itself; false
// when the task was aborted, or when `pass_on` threw (logged: never into the sender's loop).
// `pass_on` owns what it uses: it may still run while the caller's frame goes, until `input`
// goes. The caller lets `input` go before anything that must follow the last hand-on. Callers
// pass a named `PassOn`: a lambda converted within the awaited call is a temporary that g++ 12
// destroys twice.
asio::awaitable<bool> relay_until_over(HubMessageReceiver& input, PassOn pass_on) {
  struct Relay {
    PassOn pass_on;
    std::optional<base::channel::OneshotSender<bool>> over;  // empty once over
  };
  auto over_channel = base::channel::make_oneshot<bool>();
  auto relay = std::make_shared<Relay>(Relay{std::move(pass_on), std::move(over_channel.first)});
  input.relay([relay](RecvResult<HubMessage> item) {
    if (!relay->over) return;
    bool by_itself = true;
    try {
      if (relay->pass_on(std::move(item))) return;
    } catch (...) {
      OVIX_LOG_ERROR(kSubscriptionHubTarget, "Hub task ended by an exception: {}",
                     base::exception_text(std::current_exception()));
      by_itself = false;
    }
    (void)relay->over->send(by_itself);
    relay->over.reset();
  });
  auto over = co_await over_channel.second.async_recv();
  co_return over.has_value() && *over;
}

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
  const auto unwatched = [](const HubSender& out, const std::string& name) {
    if (out.receiver_count() != 0) return false;
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Virtual subscription '{}': no receivers, stopping forwarder", name);
    return true;
  };
  if (unwatched(output, topic)) {
    end_by_itself(on_end);
    co_return;
  }
  PassOn pass_on = [device, topic, output, unwatched](RecvResult<HubMessage> item) mutable {
    if (item) {
      (void)output.send(std::move(*item));  // without a receiver it is dropped
    } else if (item.error().code == ChannelErrc::Lagged) {
      record_subscription_lag(device, topic, item.error().missed);
      OVIX_LOG_WARN(kSubscriptionHubTarget, "Virtual subscription '{}' lagged {} messages", topic,
                    item.error().missed);
    } else {
      OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Virtual subscription '{}': handler closed", topic);
      return false;
    }
    return !unwatched(output, topic);
  };
  const bool by_itself = co_await relay_until_over(input, std::move(pass_on));
  if (!by_itself) co_return;
  { auto gone = std::move(input); }  // no hand-on after it
  end_by_itself(on_end);
}

HubTask spawn_on_hub_runtime(std::string_view device, std::string topic, HubMessageReceiver input,
                             HubSender output, TaskEnd on_end) {
  return HubTask::spawn(
      hub_runtime(), virtual_forward_task(std::string(device), std::move(topic), std::move(input),
                                          std::move(output), std::move(on_end)));
}

asio::awaitable<void> global_merge_forward_task(std::string topic, std::string device,
                                                HubMessageReceiver input, HubSender output) {
  PassOn pass_on = [topic, device, output](RecvResult<HubMessage> item) mutable {
    if (item) {
      if (output.send(std::move(*item))) return true;
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Global merge forwarder for '{}' from device '{}': no receivers, stopping",
                     topic, device);
      return false;
    }
    if (item.error().code == ChannelErrc::Lagged) {
      record_subscription_lag(device, topic, item.error().missed);
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "Global merge forwarder for '{}' from device '{}': lagged {} messages", topic,
                    device, item.error().missed);
      return true;
    }
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Global merge forwarder for '{}' from device '{}': source closed", topic,
                   device);
    return false;
  };
  (void)co_await relay_until_over(input, std::move(pass_on));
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

asio::awaitable<void> real_stream_forward_task(
    std::string device, std::string path, std::unique_ptr<HubRawStream> stream, HubSender output,
    std::shared_ptr<StreamStats> stats, ClosedFlag closed,
    std::unique_ptr<RootStreamDecoder> decoder, std::shared_ptr<RootStreamFanout> fanout,
    TaskEnd on_end, std::function<bool()> held, std::shared_ptr<FeedHandover> handover,
    std::uint64_t turn) {
  auto kept = std::make_shared<std::atomic<bool>>(false);
  // The device client's thread passes each message on, and decodes it into the derived
  // topics, as it receives it.
  PassOn pass_on = [device, path, output, stats, closed,
                    decoder = std::shared_ptr<RootStreamDecoder>(std::move(decoder)), fanout, held,
                    kept, handover, turn](RecvResult<HubMessage> item) mutable {
    std::unique_lock<std::mutex> lock;
    if (fanout) lock = std::unique_lock(fanout->mutex);
    std::unique_lock<std::mutex> turn_lock;
    if (handover && item) {
      turn_lock = std::unique_lock(handover->mutex);
      if (!handover->admit(turn, *item)) return true;
    }
    HubMessage message = item ? *item : nullptr;  // a second reference, for the decoder
    if (!forward_stream_message(std::move(item), device, path, output, stats.get())) {
      if (held && held()) {
        // The link goes, the device stays: the next link feeds the same channels.
        OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                       "Subscription '{}' on device '{}' waits for the device's next link", path,
                       device);
        kept->store(true);
        return false;
      }
      // The stream ended by itself: this instance is over, whether it has a fanout or not.
      closed->store(true);
      if (lock.owns_lock()) lock.unlock();
      if (fanout) close_root_stream_fanout(*fanout);
      return false;
    }
    if (message && fanout && decoder) {
      std::erase_if(fanout->outputs, [](const auto& entry) { return entry.second.closed->load(); });
      if (!fanout->outputs.empty() && !closed->load()) {
        decoder->decode(*message, fanout->outputs);
      }
    }
    return true;
  };
  const bool by_itself = co_await relay_until_over(stream->receiver(), std::move(pass_on));
  if (!by_itself) co_return;  // aborted, or failed (logged)
  stream.reset();             // no hand-on after it
  if (kept->load()) co_return;
  end_by_itself(on_end);
}

}  // namespace ovix::sdk
