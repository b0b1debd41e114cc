#pragma once

// Test support: a hub test whose typed subscriptions the test feeds itself.

#include <optional>
#include <string>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "sdk/subscription_hub/hub_test_support.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk::testing {

class FedSubscriptionTest : public HubTest {
 protected:
  /// A subscription of `topic` fed by `tx` (`send`), not known to the hub; `flag` is its
  /// closed flag.
  template <class T>
  Subscription<T> make(std::string topic, std::uint8_t encoding, std::size_t capacity = 16) {
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(capacity);
    tx.emplace(std::move(sender));
    flag = make_closed_flag();
    return Subscription<T>(hub, dev, std::move(topic), HubReceiver{std::move(receiver), 0, flag},
                           encoding);
  }
  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(tx->send(message_bytes(std::move(bytes))));
  }

  std::optional<HubSender> tx;
  ClosedFlag flag;
};

}  // namespace ovix::sdk::testing
