/*
 * Tests a watch channel, which holds one current value: a receiver learns that something newer was
 * sent, not how many times, and reads just the latest.
 */
#include "base/channel/watch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace ovix::base::channel {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiversSeeTheLatestValueAndWaitForChanges) {
  auto [tx, rx] = make_watch<int>(1);
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed_for(5ms).error().code, ChannelErrc::TimedOut);
  // Both sends come before the next read, so they merge into one pending change: changed()
  // succeeds, borrow() gives 3, and 2 is never seen.
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, ClosedWhenTheSenderIsGoneAndNothingNewCame) {
  auto [tx, rx] = make_watch<int>(0);
  tx.send(1);
  { auto gone = std::move(tx); }
  // The value sent before the sender went away is still reported; the wait after it gives Closed,
  // and the value stays readable.
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.changed().error().code, ChannelErrc::Closed);
  EXPECT_EQ(rx.borrow(), 1);
}

TEST(Watch, CoroutineWakesOnAChangeFromAThread) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  int seen = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await rx.async_changed()) {
          // Quick sends may merge, so seen can skip numbers, but 5 is sent last and ends the loop,
          // which lets io.run() return.
          seen = rx.borrow_and_update();
          if (seen == 5) break;
        }
      },
      asio::detached);
  std::thread t([&] {
    for (int i = 1; i <= 5; ++i) {
      std::this_thread::sleep_for(2ms);
      tx.send(i);
    }
  });
  io.run();
  t.join();
  EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace ovix::base::channel
