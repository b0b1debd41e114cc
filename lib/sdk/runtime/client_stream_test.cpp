/*
 * Drives one client stream through its outcomes and checks the SDK error or value that
 * try_recv_sdk makes of each.
 */
#include "sdk/runtime/client_stream.hpp"

#include <gtest/gtest.h>

#include "base/channel/broadcast.hpp"
#include "base/channel/queue.hpp"
#include "core/compact/compact.hpp"

namespace ovix::sdk {
namespace {

client::StreamBytes bytes(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

TEST(TryRecvSdk, ClientOutcomesAsSdkErrors) {
  auto [sender, rx] = base::channel::make_broadcast<client::StreamBytes>(2);
  std::optional tx{std::move(sender)};
  auto [cancel_tx, cancel_rx] = base::channel::make_queue<std::uint16_t>(4);
  client::ClientStream<double> s(std::move(rx), cancel_tx, 1, 0);
  EXPECT_EQ(try_recv_sdk(s).error().message(), "No data available");
  ASSERT_TRUE(tx->send(bytes({1})));  // too short for an f64
  EXPECT_EQ(try_recv_sdk(s).error(), SdkError::deserialize_error("from client"));
  // Five unread sends into a channel of two push out 1.0, 2.0 and 3.0, so the next read reports 3
  // lost and the one after it yields 4.0.
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0})
    ASSERT_TRUE(tx->send(bytes(core::compact_to_bytes(v))));
  EXPECT_EQ(try_recv_sdk(s).error(), SdkError::internal("Subscription lagged by 3 messages"));
  EXPECT_EQ(*try_recv_sdk(s), 4.0);
  // Dropping the sender closes the channel, but 5.0 is still delivered before the disconnect
  // shows.
  tx.reset();
  EXPECT_EQ(*try_recv_sdk(s), 5.0);
  EXPECT_EQ(try_recv_sdk(s).error().message(), "Device disconnected");
}

}  // namespace
}  // namespace ovix::sdk
