#pragma once

// Test support of the typed routines' tests: a Ctrl+C of the test's own and subscriptions fed
// by the test.

#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel/watch.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::sdk::testing {

// A Ctrl+C of the test's own: `press()` completes the listener, `refuse()` makes its
// registration fail.
class FakeCtrlC {
 public:
  FakeCtrlC() : channel_(base::channel::make_watch(0)) {}
  InterruptSource::Listener listener() {
    return [rx = channel_.second]() mutable -> asio::awaitable<InterruptSource::ListenerResult> {
      while (rx.borrow_and_update() == 0) {
        if (!co_await rx.async_changed(asio::use_awaitable)) break;
      }
      if (rx.borrow() == 2) {
        co_return InterruptSource::ListenerResult(
            fail(std::make_error_code(std::errc::operation_not_permitted)));
      }
      co_return InterruptSource::ListenerResult();
    };
  }
  void press() { channel_.first.send(1); }
  void refuse() { channel_.first.send(2); }

 private:
  std::pair<base::channel::WatchSender<int>, base::channel::WatchReceiver<int>> channel_;
};

/// A subscription of `topic` on the hub's test device, fed through `tx`, not known to the hub.
template <class T>
Subscription<T> fed_subscription(const std::shared_ptr<SubscriptionHub>& hub, const std::string& device,
                                 std::string topic, std::uint8_t encoding, std::optional<HubSender>& tx,
                                 ClosedFlag& flag, std::size_t capacity = 16) {
  auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(capacity);
  tx.emplace(std::move(sender));
  flag = make_closed_flag();
  return Subscription<T>(hub, device, std::move(topic), HubReceiver{std::move(receiver), 0, flag},
                         encoding);
}

}  // namespace ovix::sdk::testing
