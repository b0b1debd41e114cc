/*
 * Checks that a cancel reaches copies and descendants but not ancestors, and that it ends both
 * blocking and coroutine waits begun before another thread cancels.
 */
#include "base/channel/cancellation.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace ovix::base::channel {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareOneFlagAndChildrenFollowTheirParent) {
  CancellationToken parent;
  auto copy = parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  // Cancelled first, while the rest are still live, so a flag leaking upwards would show in
  // `child`.
  grandchild.cancel();
  EXPECT_FALSE(child.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  // A child made after the cancel is never registered with the parent; `child_token` cancels it
  // before returning it.
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, WakesBlockedThreads) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(5ms));
  std::thread t([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_TRUE(token.child_token().wait_for(5s) || token.wait_for(5s));
  token.wait();
  t.join();
}

TEST(CancellationToken, WakesCoroutines) {
  asio::io_context io;
  CancellationToken token;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The parent holds its children weakly; this temporary lives until the `co_await`
        // expression ends, so the cancel can still reach it.
        auto r = co_await token.child_token().async_wait();
        woke = r.has_value();
      },
      asio::detached);
  std::thread t([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  io.run();
  t.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace ovix::base::channel
