/*
 * Checks the single-value channel from make_oneshot through polling, blocking and coroutine
 * receives, and the error each end reports once the other is finished. Ends are dropped by moving
 * them into short-lived locals, since the structured bindings last until the test returns.
 */
#include "base/channel/oneshot.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>

#include "support/channel_error.hpp"

namespace ovix::base::channel {
namespace {

using namespace std::chrono_literals;

using test::channel_error;

TEST(Oneshot, DeliversOneValueOnce) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Empty));
  ASSERT_TRUE(tx.send("reply"));
  // The first value is still unread here, so the refusal comes from the earlier send, and "reply"
  // must survive it.
  EXPECT_EQ(tx.send("again").error(), channel_error(ChannelErrc::Closed));
  EXPECT_EQ(rx.try_recv().value(), "reply");
  EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Closed));
}

TEST(Oneshot, ASenderDroppedWithoutSendingClosesTheReceiver) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv().error(), channel_error(ChannelErrc::Closed));
  t.join();
}

TEST(Oneshot, TheSenderSeesTheReceiverGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(1).error(), channel_error(ChannelErrc::Closed));
}

TEST(Oneshot, BlockingReceiveTimesOutThenStillGetsTheValue) {
  auto [tx, rx] = make_oneshot<int>();
  // A timeout must not use up the channel: the same receiver takes the 3 below.
  EXPECT_EQ(rx.recv_for(10ms).error(), channel_error(ChannelErrc::TimedOut));
  std::thread t([&] { ASSERT_TRUE(tx.send(3)); });
  EXPECT_EQ(rx.recv_for(1s).value(), 3);
  t.join();
}

TEST(Oneshot, CoroutineWaitsForAValueFromAThread) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  std::optional<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await rx.async_recv();
        if (r) got = *r;
      },
      asio::detached);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tx.send(42));
  });
  // The coroutine first runs here, on this thread, so `got` needs no lock; the pending receive
  // keeps `run` from returning before 42 arrives.
  io.run();
  t.join();
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace ovix::base::channel
