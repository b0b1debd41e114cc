#include "base/channel/broadcast.hpp"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/channel_error.hpp"

namespace ovix::base::channel {
namespace {

using namespace std::chrono_literals;

using test::channel_error;

TEST(Broadcast, EveryReceiverSeesEveryMessageSentAfterItSubscribed) {
  auto [tx, first] = make_broadcast<int>(8);
  ASSERT_EQ(tx.send(1).value(), 1u);
  auto second = tx.subscribe();
  ASSERT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(first.try_recv().value(), 1);
  EXPECT_EQ(first.try_recv().value(), 2);
  EXPECT_EQ(second.try_recv().value(), 2);
  EXPECT_EQ(second.try_recv().error(), channel_error(ChannelErrc::Empty));
}

TEST(Broadcast, ALaggingReceiverIsToldHowManyItLostThenGetsTheOldestKept) {
  auto [tx, rx] = make_broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Lagged, 6));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), channel_error(ChannelErrc::Empty));
}

TEST(Broadcast, SendWithoutReceiversFailsAndKeepsNothing) {
  auto [tx, rx] = make_broadcast<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1).error(), channel_error(ChannelErrc::Closed));
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error(), channel_error(ChannelErrc::Empty));
}

TEST(Broadcast, ReceiversDrainThenSeeClosedWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_broadcast<int>(4);
  auto weak = tx.downgrade();
  ASSERT_TRUE(tx.send(5));
  {
    auto upgraded = weak.upgrade();
    ASSERT_TRUE(upgraded);
    auto gone = std::move(tx);
  }
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.recv().value(), 5);
  EXPECT_EQ(rx.recv().error(), channel_error(ChannelErrc::Closed));
}

TEST(Broadcast, ACopiedReceiverStartsWhereItsOriginalStands) {
  auto [tx, rx] = make_broadcast<int>(4);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  auto copy = rx;
  EXPECT_EQ(copy.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(Broadcast, AMessageIsReleasedOnceEveryReceiverTookItOrLeft) {
  auto [tx, a] = make_broadcast<std::shared_ptr<int>>(4);
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  ASSERT_TRUE(a.try_recv());
  EXPECT_EQ(value.use_count(), 2);  // b has not taken it yet
  { auto gone = std::move(b); }
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, BlockingReceiveTimesOut) {
  auto [tx, rx] = make_broadcast<int>(4);
  EXPECT_EQ(rx.recv_for(20ms).error(), channel_error(ChannelErrc::TimedOut));
}

// Several sending threads and receiving threads: each receiver sees, per sender, an
// increasing sequence, and what it received plus what it was told it lost is everything.
TEST(Broadcast, ThreadsAccountForEveryMessage) {
  constexpr int kSenders = 4;
  constexpr int kEach = 3000;
  for (std::size_t capacity : {std::size_t{16}, std::size_t{kSenders * kEach}}) {
    auto [tx, rx] = make_broadcast<int>(capacity);
    std::vector<BroadcastReceiver<int>> receivers;
    receivers.push_back(std::move(rx));
    receivers.push_back(tx.subscribe());
    receivers.push_back(tx.subscribe());
    std::vector<std::uint64_t> received(receivers.size()), missed(receivers.size());
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      readers.emplace_back([&, r] {
        std::vector<int> last(kSenders, -1);
        for (;;) {
          auto item = receivers[r].recv();
          if (!item) {
            if (item.error().code == ChannelErrc::Lagged) {
              missed[r] += item.error().missed;
              continue;
            }
            EXPECT_EQ(item.error(), channel_error(ChannelErrc::Closed));
            return;
          }
          const int s = *item / kEach;
          EXPECT_GT(*item % kEach, last[s]);
          last[s] = *item % kEach;
          ++received[r];
        }
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, tx = tx]() mutable {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(s * kEach + i));
      });
    }
    for (auto& t : senders) t.join();
    { auto drop = std::move(tx); }
    for (auto& t : readers) t.join();
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      EXPECT_EQ(received[r] + missed[r], std::uint64_t{kSenders * kEach}) << "receiver " << r;
      if (capacity == kSenders * kEach) {
        EXPECT_EQ(missed[r], 0u);
      }
    }
  }
}

TEST(Broadcast, CoroutineReceiversOnWorkerThreads) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>(64);
  std::vector<BroadcastReceiver<int>> receivers;
  receivers.push_back(std::move(rx));
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  std::vector<long> sums(receivers.size());
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    asio::co_spawn(
        io,
        [&, r]() -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await receivers[r].async_recv();
            if (!item && item.error().code == ChannelErrc::Lagged) continue;
            if (!item) break;
            sums[r] += *item;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) workers.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(10ms);
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(tx.send(i));
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);
  }
  { auto drop = std::move(tx); }
  for (auto& w : workers) w.join();
  for (auto sum : sums) EXPECT_EQ(sum, 820);
}

// The blocking form of an SDK call: a receive awaited on a context of the calling thread, which
// ends with the call, woken by a send from another thread. Once the receive has its message the
// context goes at once; the sender must be out of it by then (the thread sanitizer sees a
// sender still inside a context being destroyed).
TEST(Broadcast, AContextThatEndsRightAfterItsReceiveLeavesNoSenderInside) {
  for (int round = 0; round < 100; ++round) {
    auto channel = make_broadcast<int>(4);
    BroadcastReceiver<int>& rx = channel.second;
    std::atomic<bool> waiting = false;
    std::thread sender([&waiting, round, tx = std::move(channel.first)]() mutable {
      while (!waiting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(100us);  // the receive parks first
      ASSERT_TRUE(tx.send(round));
    });
    int got = -1;
    {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            waiting = true;
            auto item = co_await rx.async_recv();
            if (item) got = *item;
          },
          asio::detached);
      io.run();
    }
    sender.join();
    EXPECT_EQ(got, round);
  }
}

// A receive that finds nothing waits without a run on its executor (a run there would only
// find the channel empty, and on a runtime of several threads its post wakes another one); a
// message sent then is taken by one run there, and one queued already by one run too.
TEST(Broadcast, AnEmptyReceiveWaitsWithoutARunOnItsExecutor) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>(4);
  std::vector<int> got;
  const auto take = [&] {
    rx.async_recv(asio::bind_executor(io, [&](RecvResult<int> r) { got.push_back(r ? *r : -1); }));
  };
  take();
  EXPECT_EQ(io.poll(), 0u);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(io.poll(), 1u);
  ASSERT_TRUE(tx.send(8));
  io.restart();  // out of work once the first receive ended
  take();
  EXPECT_EQ(io.poll(), 1u);
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

// A receive that another thread may end: a wake before the receive starts, or while it waits,
// ends it with `kCancelled` and takes nothing (the message stays for the next receive); a
// receive that finds the channel empty parks without a run on the executor.
TEST(Broadcast, AReceiveUnlessWokenEndsByAWakeAndTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>(8);
  std::atomic<bool> woken{false};
  std::vector<RecvResult<int>> got;
  auto receive = [&]() {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.push_back(co_await rx.async_recv_unless(woken)); },
        asio::detached);
  };

  // A message at the start is delivered.
  ASSERT_TRUE(tx.send(1));
  receive();
  io.run();
  io.restart();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value(), 1);

  // Woken before it starts: nothing taken, the queued message stays.
  ASSERT_TRUE(tx.send(2));
  woken = true;
  rx.wake();
  receive();
  io.run();
  io.restart();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].error(), channel_error(ChannelErrc::Cancelled));
  EXPECT_EQ(rx.try_recv().value(), 2);

  // Woken from another thread while it waits on an empty channel.
  woken = false;
  receive();
  EXPECT_EQ(io.poll(), 1u);  // the coroutine's start; the receive parks without a run
  EXPECT_EQ(io.poll(), 0u);
  std::thread waker([&] {
    woken = true;
    rx.wake();
  });
  waker.join();
  io.run();
  io.restart();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].error(), channel_error(ChannelErrc::Cancelled));

  // Not woken: a message sent while it waits completes it.
  woken = false;
  receive();
  (void)io.poll();
  ASSERT_TRUE(tx.send(3));
  io.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].value(), 3);
}

// What a relaying receiver was handed, as a receive would have given it: the message, or the
// error's code and count as text.
struct Handed {
  std::mutex mutex;
  std::vector<std::string> items;

  std::function<void(RecvResult<int>)> sink() {
    return [this](RecvResult<int> r) {
      std::lock_guard lock(mutex);
      if (r) {
        items.push_back(std::to_string(*r));
      } else if (r.error().code == ChannelErrc::Closed) {
        items.push_back("closed");
      } else {
        items.push_back("lagged " + std::to_string(r.error().missed));
      }
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return items;
  }
};

TEST(BroadcastRelay, KeptMessagesFirstThenEachSendBeforeItReturnsThenTheCloseOnce) {
  Handed handed;
  auto [tx, rx] = make_broadcast<int>(8);
  auto other = tx.subscribe();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  rx.relay(handed.sink());
  EXPECT_EQ(handed.taken(), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(tx.send(3).value(), 2u);  // the relaying receiver still counts
  EXPECT_EQ(handed.taken(), (std::vector<std::string>{"1", "2", "3"}));
  { auto gone = std::move(tx); }
  EXPECT_EQ(handed.taken(), (std::vector<std::string>{"1", "2", "3", "closed"}));
  // The plain receiver beside it has lost nothing to the relay.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(other.try_recv().value(), i);
  EXPECT_EQ(other.try_recv().error(), channel_error(ChannelErrc::Closed));
}

TEST(BroadcastRelay, AChannelClosedBeforeTheRelayHandsOnItsRestAndTheClose) {
  Handed handed;
  auto [tx, rx] = make_broadcast<int>(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  rx.relay(handed.sink());
  EXPECT_EQ(handed.taken(), (std::vector<std::string>{"lagged 3", "3", "4", "closed"}));
}

TEST(BroadcastRelay, ADestroyedRelayIsHandedNothingMoreAndFreesWhatItHeld) {
  auto [tx, rx] = make_broadcast<std::shared_ptr<int>>(4);
  std::vector<std::string> seen;
  rx.relay(
      [&](RecvResult<std::shared_ptr<int>> r) { seen.push_back(r ? std::to_string(**r) : "end"); });
  auto kept = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(kept));
  EXPECT_EQ(kept.use_count(), 1) << "the relay took its slot's copy";
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(std::make_shared<int>(8)).error(), channel_error(ChannelErrc::Closed));
  EXPECT_EQ(seen, (std::vector<std::string>{"7"}));
}

// Two threads send at once: the relay still gets every message once and in the channel's
// order, one at a time.
TEST(BroadcastRelay, ConcurrentSendersHandOnEveryMessageOnceInOrder) {
  constexpr int kEach = 20'000;
  auto [tx, rx] = make_broadcast<int>(64);
  std::vector<int> order;  // the channel's order, as the senders' slots were taken
  std::mutex order_mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> handed;
  rx.relay([&](RecvResult<int> r) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (r) handed.push_back(*r);
    inside.fetch_sub(1);
  });
  auto sender = [&, tx = tx](int base) mutable {
    for (int i = 0; i < kEach; ++i) {
      std::lock_guard lock(order_mutex);  // fixes the order the slots are taken in
      order.push_back(base + i);
      (void)tx.send(base + i);
    }
  };
  std::thread a(sender, 0);
  std::thread b(sender, kEach);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(handed, order);
}

TEST(BroadcastRelay, TheDestructorWaitsForAHandOnUnderWay) {
  auto [tx, rx] = make_broadcast<int>(4);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto relaying = std::make_unique<BroadcastReceiver<int>>(std::move(rx));
  relaying->relay([&](RecvResult<int>) {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread sending([&, tx = std::move(tx)]() mutable { (void)tx.send(1); });
  while (!entered) std::this_thread::yield();
  relaying.reset();
  EXPECT_TRUE(finished) << "the receiver went while its hand-on still ran";
  sending.join();
}

}  // namespace
}  // namespace ovix::base::channel
