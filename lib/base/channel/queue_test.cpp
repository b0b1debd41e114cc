#include "base/channel/queue.hpp"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/allocation_count.hpp"
#include "support/channel_error.hpp"

namespace ovix::base::channel {
namespace {

using namespace std::chrono_literals;

using test::channel_error;

TEST(Queue, DeliversInOrderAndRefusesWhenFull) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), channel_error(ChannelErrc::Full));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(4));
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Empty));
}

// Items come out in the order sent however the sends and receives interleave: the slots wrap
// round, and are added while the ring has wrapped; the drain takes them in order too.
TEST(Queue, OrderHoldsAsTheSlotsWrapAndGrow) {
  struct Case {
    const char* name;
    std::vector<int> steps;  // n > 0: send n items; n < 0: receive -n items
  };
  const Case cases[] = {
      {"in turn", {1, -1, 1, -1, 1, -1}},
      {"grows while wrapped", {3, -2, 3, -1, 6, -3, 20, -26}},
      {"fills, empties, fills past the kept slots", {100, -100, 70, -30, 50, -90}},
      {"drained while wrapped", {4, -3, 5, 0}},  // 0: drain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_queue<std::string>(1000);
    int next_sent = 0, next_received = 0;
    for (const int step : c.steps) {
      if (step == 0) {
        for (const std::string& item : rx.drain()) EXPECT_EQ(item, std::to_string(next_received++));
        EXPECT_EQ(rx.size(), 0u);
      }
      for (int i = 0; i < step; ++i) ASSERT_TRUE(tx.try_send(std::to_string(next_sent++)));
      for (int i = 0; i < -step; ++i) {
        auto item = rx.try_recv();
        ASSERT_TRUE(item) << "item " << next_received;
        EXPECT_EQ(*item, std::to_string(next_received++));
      }
      EXPECT_EQ(rx.size(), static_cast<std::size_t>(next_sent - next_received));
    }
    EXPECT_EQ(next_received, next_sent);
    EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Empty));
  }
}

// A queue sent to and received from in turn, one item or a few at a time, allocates nothing
// once its slots are there, however long it runs (a one-place queue is also the lock of the
// connection's stream table, taken for every published message).
TEST(Queue, SendingAndReceivingInTurnAllocatesNothingOnceWarm) {
  struct Case {
    std::size_t capacity;
    int burst;
  };
  for (const Case c : {Case{1, 1}, Case{8, 8}, Case{1024, 40}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", bursts of " << c.burst);
    auto [tx, rx] = make_queue<char>(c.capacity);
    std::size_t allocations = 0;
    for (int round = 0; round < 3000; ++round) {
      const std::size_t before = t_allocations;
      for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(tx.try_send('x'));
      for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(rx.try_recv());
      if (round > 0) allocations += t_allocations - before;
    }
    EXPECT_EQ(allocations, 0u);
  }
}

TEST(Queue, TrySendOrKeepHandsBackWhatDidNotFit) {
  auto [tx, rx] = make_queue<std::string>(1);
  std::optional<std::string> first("first"), second("second");
  EXPECT_TRUE(tx.try_send_or_keep(first));
  EXPECT_FALSE(first.has_value()) << "queued: taken";
  EXPECT_TRUE(tx.try_send_or_keep(second)) << "full is no failure";
  EXPECT_EQ(second, "second") << "full: kept for a waiting send";
  EXPECT_EQ(rx.try_recv().value(), "first");
  EXPECT_TRUE(tx.try_send_or_keep(second));
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(rx.try_recv().value(), "second");
  { auto gone = std::move(rx); }
  std::optional<std::string> late("late");
  EXPECT_EQ(tx.try_send_or_keep(late).error(), channel_error(ChannelErrc::Closed));
}

TEST(Queue, ClosesForTheReceiverOnlyAfterTheLastSenderAndTheQueuedItems) {
  auto [tx, rx] = make_queue<std::string>(4);
  {
    auto second = tx;
    ASSERT_TRUE(second.try_send("a"));
    auto gone = std::move(tx);
  }
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Closed));
  EXPECT_EQ(rx.recv().error(), channel_error(ChannelErrc::Closed));
}

// A run of takes without a wait ends at its limit or at the first empty look, and starts
// again from 0 either way; the close is a result like a message, taken in the run.
TEST(Queue, ARunOfTakesEndsAtItsLimitOrWhenNothingIsQueued) {
  auto [tx, rx] = make_queue<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  std::uint32_t run = 0;
  std::vector<int> taken;
  while (auto item = rx.try_recv_in_run(run, 3)) taken.push_back(**item);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));  // the limit
  EXPECT_EQ(run, 0u);
  while (auto item = rx.try_recv_in_run(run, 3)) taken.push_back(**item);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4}));  // nothing left
  EXPECT_EQ(run, 0u);
  ASSERT_TRUE(tx.try_send(5));
  { auto gone = std::move(tx); }
  auto last = rx.try_recv_in_run(run, 3);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, 5);
  auto closed = rx.try_recv_in_run(run, 3);
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().code, ChannelErrc::Closed);
  EXPECT_EQ(run, 2u);
}

TEST(Queue, SendersSeeTheReceiverGone) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::thread blocked([&] { EXPECT_EQ(tx.send(2).error(), channel_error(ChannelErrc::Closed)); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error(), channel_error(ChannelErrc::Closed));
}

TEST(Queue, TheReceiverGoneReleasesTheItemsLeftInIt) {
  auto [tx, rx] = make_queue<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(7);
  ASSERT_TRUE(tx.try_send(item));
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);  // the sender still holds the queue, not the item
}

TEST(Queue, BlockingCallsTimeOut) {
  auto [tx, rx] = make_queue<int>(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).error(), channel_error(ChannelErrc::TimedOut));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.send_for(2, 10ms).error(), channel_error(ChannelErrc::TimedOut));
  EXPECT_EQ(rx.recv_for(0ms).value(), 1);
}

// A receiver waiting with `wake_at(3)` sleeps through the first two items and wakes with the
// third; an item sent with `try_send_waking`, and the last sender's end, wake it at once.
TEST(Queue, AWaitingReceiverWakesOnceItsCountIsQueued) {
  enum class Wake { Third, Waking, SendersGone };
  for (const Wake wake : {Wake::Third, Wake::Waking, Wake::SendersGone}) {
    auto [tx, rx] = make_queue<int>(16);
    std::optional<QueueSender<int>> sender(std::move(tx));
    rx.wake_at(3);
    std::atomic<bool> returned{false};
    std::thread receiver([&rx = rx, &returned] {
      (void)rx.recv_for(20s);
      returned = true;
    });
    std::this_thread::sleep_for(50ms);  // the receive is waiting by now
    ASSERT_TRUE(sender->try_send(1));
    ASSERT_TRUE(sender->try_send(2));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned) << "woken before its count, case " << static_cast<int>(wake);
    const auto sent = std::chrono::steady_clock::now();
    switch (wake) {
      case Wake::Third:
        ASSERT_TRUE(sender->try_send(3));
        break;
      case Wake::Waking:
        ASSERT_TRUE(sender->try_send_waking(3));
        break;
      case Wake::SendersGone:
        sender.reset();
        break;
    }
    receiver.join();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "case " << static_cast<int>(wake);
    // Nothing is lost to the wait: the items are all there, in order.
    EXPECT_EQ(rx.try_recv().value(), 2);
    if (wake != Wake::SendersGone) {
      EXPECT_EQ(rx.try_recv().value(), 3);
    }
  }
}

TEST(Queue, ManyThreadsLoseAndDuplicateNothing) {
  constexpr int kProducers = 6;
  constexpr int kEach = 2000;
  auto [tx, rx] = make_queue<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(kProducers, -1);
  int count = 0;
  for (;;) {
    auto item = rx.recv();
    if (!item) {
      EXPECT_EQ(item.error(), channel_error(ChannelErrc::Closed));
      break;
    }
    const int p = *item / kEach;
    EXPECT_GT(*item % kEach, last[p]) << "items of one producer arrive in order";
    last[p] = *item % kEach;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
}

TEST(Queue, CoroutineReceivesFromThreadsAndRunKeepsWaiting) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  int sum = 0;
  int received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await rx.async_recv();
          if (!item) break;
          sum += *item;
          ++received;
        }
      },
      asio::detached);
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([tx = tx]() mutable {
      std::this_thread::sleep_for(20ms);  // the coroutine is parked by now
      for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(tx.send(i));
    });
  }
  { auto drop = std::move(tx); }
  std::thread runner([&] { io.run(); });  // returns only once the coroutine ended
  for (auto& t : producers) t.join();
  runner.join();
  EXPECT_EQ(received, 3000);
  EXPECT_EQ(sum, 3 * 500500);
}

// A task that waits for each item (every receive finds the queue empty and parks) allocates
// nothing per item once warm: its waiting operation comes from the thread's recycled blocks.
TEST(Queue, AReceiveThatWaitsForEachItemAllocatesNothingOnceWarm) {
  constexpr int kItems = 2000;
  constexpr int kWarm = 100;
  asio::io_context io(1);
  auto [tx, rx] = make_queue<int>(4);
  int received = 0;
  std::size_t at_warm = 0;
  std::size_t at_end = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await rx.async_recv()) {
          if (++received == kWarm) at_warm = t_allocations;
        }
        at_end = t_allocations;  // the queue closed once the last item was taken
      },
      asio::detached);
  // One item per turn of the context, sent after the task has parked again.
  struct Sender {
    asio::io_context& io;
    QueueSender<int>& tx;
    int next = 0;
    void operator()() {
      if (next == kItems || !tx.try_send(next++)) {
        auto drop = std::move(tx);  // the task ends: after the last item, or at a failed send
        return;
      }
      asio::post(io, std::ref(*this));
    }
  };
  Sender sender{io, tx};
  asio::post(io, std::ref(sender));
  io.run();
  EXPECT_EQ(received, kItems);
  EXPECT_EQ(at_end - at_warm, 0u) << "allocations over " << kItems - kWarm << " waits";
}

TEST(Queue, AsyncSendWaitsForRoomOnSeveralWorkerThreads) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(1);
  std::atomic<int> sent{0};
  for (int c = 0; c < 4; ++c) {
    asio::co_spawn(
        io,
        [&sent, tx = tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < 500; ++i) {
            auto r = co_await tx.async_send(1);
            if (r) ++sent;
          }
        },
        asio::detached);
  }
  { auto drop = std::move(tx); }
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back([&] { io.run(); });
  int total = 0;
  while (auto item = rx.recv()) total += *item;
  for (auto& w : workers) w.join();
  EXPECT_EQ(total, 2000);
  EXPECT_EQ(sent.load(), 2000);
}

TEST(Queue, DrainingAFullQueueLetsAWaitingSenderIn) {
  // The senders' waits are parked on one thread's io_context: `poll` runs what is ready and
  // returns, so a send that nothing wakes stays unfinished.
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  std::optional<SendResult> third;
  asio::co_spawn(
      io,
      [&third, tx = tx]() mutable -> asio::awaitable<void> { third = co_await tx.async_send(3); },
      asio::detached);
  io.poll();
  io.restart();
  ASSERT_FALSE(third) << "the queue is full: the send waits";
  EXPECT_EQ(rx.drain(), (std::deque<int>{1, 2}));
  io.poll();
  ASSERT_TRUE(third) << "the drained queue has room: the waiting send is let in";
  EXPECT_TRUE(*third);
  EXPECT_EQ(rx.drain(), (std::deque<int>{3}));
}

// As a broadcast receive: nothing queued, no run on the executor until an item comes.
TEST(Queue, AnEmptyReceiveWaitsWithoutARunOnItsExecutor) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  std::vector<int> got;
  rx.async_recv(asio::bind_executor(io, [&](RecvResult<int> r) { got.push_back(r ? *r : -1); }));
  EXPECT_EQ(io.poll(), 0u);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(io.poll(), 1u);
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Queue, AsyncReceiveLosesTheRaceToATimerAndStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  std::vector<std::size_t> winners;
  std::optional<int> late;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 20ms);
        auto first = co_await (rx.async_recv() || timer.async_wait(asio::use_awaitable));
        winners.push_back(first.index());
        // The cancelled receive took nothing: the item sent now reaches the next one.
        EXPECT_TRUE(tx.try_send(7));
        auto next = co_await rx.async_recv();
        if (next) late = *next;
      },
      asio::detached);
  io.run();
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(winners[0], 1u);
  EXPECT_EQ(late, 7);
}

// Two receives raced with `||` on a strand: the losing one is cancelled before it takes
// anything, so every item of both queues arrives exactly once.
TEST(Queue, RacedReceivesOnAStrandLoseNoItem) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kEach = 2000;
  asio::io_context io;
  auto [atx, arx] = make_queue<int>(16);
  auto [btx, brx] = make_queue<int>(16);
  long sum = 0;
  int count = 0;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        bool a_open = true, b_open = true;
        while (a_open && b_open) {
          auto got = co_await (arx.async_recv() || brx.async_recv());
          auto& r = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
          if (!r) {
            (got.index() == 0 ? a_open : b_open) = false;
            continue;
          }
          sum += *r;
          ++count;
        }
        while (a_open) {
          auto r = co_await arx.async_recv();
          if (!r) break;
          sum += *r;
          ++count;
        }
        while (b_open) {
          auto r = co_await brx.async_recv();
          if (!r) break;
          sum += *r;
          ++count;
        }
      },
      asio::detached);
  std::thread pa([tx = std::move(atx)]() mutable {
    for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::thread pb([tx = std::move(btx)]() mutable {
    for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back([&] { io.run(); });
  pa.join();
  pb.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(count, 2 * kEach);
  EXPECT_EQ(sum, 2L * kEach * (kEach + 1) / 2);
}

TEST(Queue, DestroyingTheReceiverCancelsItsPendingReceive) {
  asio::io_context io;
  auto pair = make_queue<int>(1);
  auto tx = std::move(pair.first);
  auto rx = std::make_unique<QueueReceiver<int>>(std::move(pair.second));
  std::optional<ChannelError> got;
  rx->async_recv(asio::bind_executor(io, [&](RecvResult<int> r) { got = r.error(); }));
  io.poll();
  EXPECT_FALSE(got);
  rx.reset();
  io.run();
  EXPECT_EQ(got, channel_error(ChannelErrc::Cancelled));
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace ovix::base::channel
