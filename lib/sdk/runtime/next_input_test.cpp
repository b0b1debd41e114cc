/*
 * Checks both waits by running each coroutine through run_task, with real channels and short real
 * delays. The diagnostics tests pass one source to several calls, so each call goes on where the
 * last one stopped. The worker-reply tests tell the outcomes apart by the variant's alternative
 * and the text of the message.
 */
#include "sdk/runtime/next_input.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "support/run_task.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(DiagnosticsInput, QueuedItemsComeFirstThenLiveMessages) {
  auto [tx, rx] = base::channel::make_broadcast<int>(4);
  DiagnosticsInputSource<int> source{{1, 2, 3}, std::move(rx)};
  // The live message is sent before the first read, so 10 coming last shows that the queued items
  // are used up first.
  ASSERT_TRUE(tx.send(10));
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(test::run_task(next_diagnostics_input(source)).value());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 10}));
}

TEST(DiagnosticsInput, ALaggedReceiverWaitsOnAndAClosedOneIsDisconnected) {
  auto [tx, rx] = base::channel::make_broadcast<int>(2);
  DiagnosticsInputSource<int> source{{}, std::move(rx)};
  for (int v : {1, 2, 3, 4, 5}) ASSERT_TRUE(tx.send(v));  // the first three are lost
  EXPECT_EQ(test::run_task(next_diagnostics_input(source)).value(), 4);
  EXPECT_EQ(test::run_task(next_diagnostics_input(source)).value(), 5);
  { auto dropped = std::move(tx); }
  // The sender died with the inner block and both kept values have been read, so the channel is
  // now closed and empty.
  auto closed = test::run_task(next_diagnostics_input(source));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Device disconnected");
}

using Outcome = WorkerReplyOutcome<int>;

Outcome wait_on(base::channel::CancellationToken cancel, base::channel::QueueReceiver<int>& rx,
                std::chrono::milliseconds timeout) {
  return test::run_task(await_calibration_worker_reply<int>(cancel, rx, timeout));
}

TEST(CalibrationWorkerReply, ReplyStoppedWorkerAndTimeOut) {
  {
    auto [tx, rx] = base::channel::make_queue<int>(1);
    ASSERT_TRUE(tx.try_send(42));
    const Outcome got = wait_on({}, rx, 1500ms);
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), 42);
  }
  {
    auto [tx, rx] = base::channel::make_queue<int>(1);
    // The sender is destroyed inside the thread and join() waits for that, so the coroutine meets
    // a closed, empty queue and returns at its first look instead of after 1500 ms.
    std::thread([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      auto gone = std::move(sender);
    }).join();
    const Outcome got = wait_on({}, rx, 1500ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "calibration recording worker stopped before replying");
  }
  {
    // `tx` stays alive to the end of this block: the queue remains open and empty, so only the
    // deadline can end the wait.
    auto [tx, rx] = base::channel::make_queue<int>(1);
    const auto started = std::chrono::steady_clock::now();
    const Outcome got = wait_on({}, rx, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "calibration recording worker timed out after 300 ms");
  }
}

TEST(CalibrationWorkerReply, CancellingWhileItSleepsEndsItPromptly) {
  auto [tx, rx] = base::channel::make_queue<int>(1);
  base::channel::CancellationToken cancel;
  // The thread cancels its own copy of the token, and the waiting coroutine must see that through
  // the copy it was given.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const Outcome got = wait_on(cancel, rx, 5000ms);
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_TRUE(tx.try_send(1));  // a reply that comes too late changes nothing
  EXPECT_TRUE(std::holds_alternative<WorkerCancelled>(got));
  // The token is looked at every 5 ms, so the wait should end soon after 50 ms; 1000 ms allows for
  // a slow machine and is still far below the 5000 ms timeout.
  EXPECT_LT(took, 1000ms);
}

}  // namespace
}  // namespace ovix::sdk
