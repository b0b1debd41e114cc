// The topic subscription command's waits over a typed subscription.

#include "sdk/typed/sub_wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/channel/watch.hpp"
#include "core/compact/compact.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/fed_subscription_test_support.hpp"
#include "sdk/typed/sub_wait_impl.hpp"
#include "sdk/typed/sub_wait_test_support.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::testing {
namespace {

// Runs `task` on `io` until it has completed (at most five seconds).
template <class R>
R run_on(asio::io_context& io, asio::awaitable<R> task) {
  std::optional<R> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, R r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.restart();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!out && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  if (!out) throw std::runtime_error("the wait did not complete within five seconds");
  return std::move(*out);
}

template <class T>
SubWaitEvent<T> run_wait(asio::io_context& io, SubWaitState<T>& state) {
  return run_on(io, sub_wait_next(state));
}

class SubWaitTest : public FedSubscriptionTest {
 protected:
  SubWaitTest() { refill_cooperative_budget(); }
  // A listener that a wait started still waits for the Ctrl+C channel, which keeps its waiting
  // coroutine while the coroutine keeps the channel: the press ends it on `io`.
  ~SubWaitTest() override {
    ctrl_c.press();
    io.restart();
    while (io.poll() > 0) {
    }
  }

  void send_u32(std::uint32_t v) { send(core::compact_to_bytes(v)); }

  asio::io_context io;
  FakeCtrlC ctrl_c;
  InterruptSource interrupt{ctrl_c.listener()};
};

TEST_F(SubWaitTest, TheCommandsEndTexts) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds limit;
    bool online;
    std::string text;
  };
  const Case cases[] = {
      {5s, true, "no frame received within 5s; device is online but silent"},
      {5s, false, "no frame received within 5s; device may be offline"},
      {500ms, true, "no frame received within 0.5s; device is online but silent"},
      {1500ms, false, "no frame received within 1.5s; device may be offline"},
      {120s, false, "no frame received within 120s; device may be offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(sub_silence_message(c.limit, c.online), c.text);
  EXPECT_EQ(sub_stream_ended_message(3, 10, "Deserialization error: x"),
            "stream ended after 3/10 frames: Deserialization error: x");
  EXPECT_EQ(sub_stream_ended_message(0, std::nullopt, "Device disconnected"),
            "stream ended after 0 frames: Device disconnected");
}

TEST_F(SubWaitTest, ALagIsCountedAndWarnedAndTheOldestKeptMessageFollowsInTheSameWait) {
  auto sub = make<std::uint32_t>("lagging", 0, 1024);
  const auto before = StreamStatsRegistry::global().find(dev, "lagging");
  const std::uint64_t lagged_before = before ? before->counters().lagged : 0;
  for (std::uint32_t i = 0; i < 1030; ++i) send_u32(i);
  SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(5), sub);
  auto event = run_wait(io, state);
  ASSERT_NE(received(event), nullptr);
  EXPECT_EQ(**received(event), 6u);  // six lost, then the seventh
  EXPECT_EQ(logs.count("Subscription for 'lagging' lagged 6 messages"), 1u);
  EXPECT_EQ(StreamStatsRegistry::global().find(dev, "lagging")->counters().lagged - lagged_before,
            6u);
  SubWaitState<std::uint32_t> again(interrupt, std::chrono::seconds(5), sub);
  event = run_wait(io, again);
  EXPECT_EQ(**received(event), 7u);
}

TEST_F(SubWaitTest, FlagsAreReadOnTheReceivesFirstPollOnly) {
  {
    auto sub = make<std::uint32_t>("t", 0);
    send_u32(1);
    sub.release();
    SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(5), sub);
    EXPECT_EQ(received(run_wait(io, state))->error().message(), "Stream closed");
  }
  {
    auto sub = make<std::uint32_t>("t", 0);
    send_u32(1);
    flag->store(true);
    SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(5), sub);
    EXPECT_EQ(received(run_wait(io, state))->error().message(), "Device disconnected");
  }
  {
    // Set while the wait is under way: what is queued is still delivered, then the end.
    auto sub = make<std::uint32_t>("t", 0);
    SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(5), sub);
    EXPECT_FALSE(sub_wait_step(state, io.get_executor()));
    flag->store(true);
    send_u32(9);
    auto event = sub_wait_step(state, io.get_executor());
    ASSERT_TRUE(event);
    EXPECT_EQ(**received(*event), 9u);
    tx.reset();
    flag->store(false);
    SubWaitState<std::uint32_t> after(interrupt, std::chrono::seconds(5), sub);
    EXPECT_EQ(received(run_wait(io, after))->error().message(), "Device disconnected");
  }
}

TEST_F(SubWaitTest, AFailedDecodeEndsThatWaitAndTheNextMessageFollows) {
  auto sub = make<std::uint32_t>("t", 1);
  send({'x'});
  send({'4', '2', ' '});
  SubWaitState<std::uint32_t> first(interrupt, std::chrono::seconds(5), sub);
  auto bad = run_wait(io, first);
  EXPECT_TRUE(received(bad)->error().text().starts_with("Failed to deserialize u32 from JSON: "))
      << received(bad)->error().text();
  SubWaitState<std::uint32_t> second(interrupt, std::chrono::seconds(5), sub);
  EXPECT_EQ(**received(run_wait(io, second)), 42u);
}

TEST_F(SubWaitTest, TheLimitCountsFromEachWaitsFirstStep) {
  using namespace std::chrono_literals;
  auto sub = make<std::uint32_t>("t", 0);
  for (int round = 0; round < 2; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    SubWaitState<std::uint32_t> state(interrupt, 60ms, sub);
    auto event = run_wait(io, state);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(std::holds_alternative<SubWaitDeadlineElapsed>(event));
    EXPECT_EQ(state.disabled, kDeadlineBranch);
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 3s);
  }
  // A limit too far to represent waits as long as it must: the message still arrives.
  SubWaitState<std::uint32_t> far(interrupt, std::chrono::nanoseconds::max(), sub);
  send_u32(3);
  EXPECT_EQ(**received(run_wait(io, far)), 3u);
}

TEST_F(SubWaitTest, CtrlCEndsTheWaitAndIsSeenByEveryLaterWait) {
  using namespace std::chrono_literals;
  auto sub = make<std::uint32_t>("t", 0);
  SubWaitState<std::uint32_t> state(interrupt, 10s, sub);
  asio::steady_timer press(io, 30ms);
  press.async_wait([&](auto) { ctrl_c.press(); });
  auto event = run_wait(io, state);
  ASSERT_TRUE(std::holds_alternative<SubWaitInterrupted>(event));
  EXPECT_TRUE(std::get<SubWaitInterrupted>(event).listener);
  SubWaitState<std::uint32_t> later(interrupt, 10s, sub);
  auto again = run_wait(io, later);
  EXPECT_TRUE(std::holds_alternative<SubWaitInterrupted>(again));
}

// The command's waits share one set of wake-ups (one alarm, one Ctrl+C callback): messages
// that come more often than the limit never let it elapse, however long the run; the first wait
// that sees none for a whole limit ends with the limit, counted from its own start; Ctrl+C ends a
// waiting wait at once.
TEST_F(SubWaitTest, WaitsSharingTheCommandsWakeupsCountTheLimitPerWaitAndSeeCtrlC) {
  using namespace std::chrono_literals;
  auto sub = make<std::uint32_t>("t", 0);
  constexpr auto kLimit = 80ms;
  {
    SubWaitWakeups wakeups(interrupt, sub, kLimit);
    asio::steady_timer pace(io);
    std::uint32_t sent = 0;
    std::function<void()> send_next = [&] {
      pace.expires_after(30ms);
      pace.async_wait([&](std::error_code error) {
        if (error || sent == 12) return;
        send_u32(sent++);
        send_next();
      });
    };
    send_next();
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 12; ++i) {
      SubWaitState<std::uint32_t> state(interrupt, kLimit, sub);
      state.wakeups = &wakeups;
      auto event = run_wait(io, state);
      ASSERT_NE(received(event), nullptr) << "wait " << i << " ended with " << event.index();
      EXPECT_EQ(**received(event), i);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - begin, 4 * kLimit);  // the run outlasted the limit
    const auto silent_from = std::chrono::steady_clock::now();
    SubWaitState<std::uint32_t> silent(interrupt, kLimit, sub);
    silent.wakeups = &wakeups;
    auto event = run_wait(io, silent);
    const auto took = std::chrono::steady_clock::now() - silent_from;
    EXPECT_TRUE(std::holds_alternative<SubWaitDeadlineElapsed>(event)) << event.index();
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, 3s);
  }
  SubWaitWakeups wakeups(interrupt, sub, 10s);
  SubWaitState<std::uint32_t> state(interrupt, 10s, sub);
  state.wakeups = &wakeups;
  asio::steady_timer press(io, 30ms);
  press.async_wait([&](auto) { ctrl_c.press(); });
  const auto asked = std::chrono::steady_clock::now();
  auto event = run_wait(io, state);
  EXPECT_TRUE(std::holds_alternative<SubWaitInterrupted>(event)) << event.index();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

TEST_F(SubWaitTest, AFailedCtrlCRegistrationEndsTheWaitWithItsError) {
  auto sub = make<std::uint32_t>("t", 0);
  ctrl_c.refuse();
  SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(10), sub);
  auto event = run_wait(io, state);
  ASSERT_TRUE(std::holds_alternative<SubWaitInterrupted>(event));
  const auto& listener = std::get<SubWaitInterrupted>(event).listener;
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::make_error_code(std::errc::operation_not_permitted));
}

TEST_F(SubWaitTest, ReadySourcesWinByTheRandomStartAndCompletedOnesAreNotPolledAgain) {
  auto sub = make<std::uint32_t>("t", 0, 1024);
  ctrl_c.press();
  SubWaitState<std::uint32_t> warm(interrupt, std::chrono::seconds(5), sub);
  ASSERT_TRUE(std::holds_alternative<SubWaitInterrupted>(run_wait(io, warm)));
  // Ctrl+C, an elapsed limit (0) and a queued message are all ready: each may win.
  std::set<std::size_t> winners;
  for (int i = 0; i < 400 && winners.size() < 3; ++i) {
    refill_cooperative_budget();
    send_u32(static_cast<std::uint32_t>(i));
    SubWaitState<std::uint32_t> state(interrupt, std::chrono::nanoseconds(0), sub);
    auto event = sub_wait_step(state, io.get_executor());
    ASSERT_TRUE(event);
    winners.insert(event->index());
    // The winner is marked; the next steps deliver the other two, then nothing is left.
    auto second = sub_wait_step(state, io.get_executor());
    auto third = sub_wait_step(state, io.get_executor());
    ASSERT_TRUE(second && third);
    EXPECT_EQ(state.disabled, 7);
    EXPECT_NE(second->index(), event->index());
    auto none = sub_wait_step(state, io.get_executor());
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::holds_alternative<SubWaitAllBranchesDisabled>(*none));
  }
  EXPECT_EQ(winners, (std::set<std::size_t>{0, 1, 2}));
}

TEST_F(SubWaitTest, ASpentBudgetYieldsOnceWithAMessageQueued) {
  auto sub = make<std::uint32_t>("t", 0, 1024);
  refill_cooperative_budget();
  for (int i = 0; i < kCooperativeBudget; ++i) {
    send_u32(static_cast<std::uint32_t>(i));
    SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(5), sub);
    ASSERT_TRUE(sub_wait_step(state, io.get_executor()));
  }
  send_u32(500);
  SubWaitState<std::uint32_t> state(interrupt, std::chrono::seconds(5), sub);
  EXPECT_FALSE(sub_wait_step(state, io.get_executor()));
  EXPECT_EQ(state.disabled, 0);
  EXPECT_FALSE(state.receive_started);
  // The waiting form yields, refills and delivers the message.
  EXPECT_EQ(**received(run_wait(io, state)), 500u);
}

// Waits with a limit of a millisecond race a sender on another thread: a receive that loses to
// the timer takes nothing, so every message arrives once, in order.
TEST_F(SubWaitTest, NoMessageIsLostWhenTheLimitWinsTheRace) {
  using namespace std::chrono_literals;
  auto sub = make<std::uint32_t>("t", 0, 4096);
  asio::thread_pool pool(2);
  // A Ctrl+C and a source of this test's own, both dropped before the pool: the listener waits
  // on the Ctrl+C channel from the pool's strand, and a channel that outlived the pool would
  // wake that waiter on the strand the pool's destruction freed.
  FakeCtrlC pool_ctrl_c;
  InterruptSource interrupt{pool_ctrl_c.listener()};
  constexpr std::uint32_t kCount = 400;
  std::thread sender([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      send_u32(i);
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  auto consume = [&]() -> asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> got;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (got.size() < kCount && std::chrono::steady_clock::now() < give_up) {
      SubWaitState<std::uint32_t> state(interrupt, 1ms, sub);
      auto event = co_await sub_wait_next(state);
      if (const auto* r = received(event)) {
        if (!*r) break;
        got.push_back(**r);
      }
    }
    co_return got;
  };
  auto got = asio::co_spawn(pool, consume(), asio::use_future).get();
  sender.join();
  // The listener ends on the pool before the pool goes (see the fixture's end).
  pool_ctrl_c.press();
  EXPECT_TRUE(test::wait_until([&] { return interrupt.result().has_value(); }, 2s));
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(SubWaitTest, AfterTheLimitCtrlCIsTriedBeforeTheProbe) {
  using namespace std::chrono_literals;
  auto probe_answers = [](bool online) {
    return [online]() -> asio::awaitable<bool> { co_return online; };
  };
  {
    TimeoutWaitState state(interrupt, probe_answers(false));
    auto e = run_on(io, sub_wait_after_timeout(state));
    ASSERT_TRUE(std::holds_alternative<ProbeAnswered>(e));
    EXPECT_FALSE(std::get<ProbeAnswered>(e).online);
    EXPECT_EQ(state.disabled, 2);
  }
  {
    // A probe that is slower than Ctrl+C loses.
    TimeoutWaitState state(interrupt, [this]() -> asio::awaitable<bool> {
      asio::steady_timer t(io, 5s);
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return true;
    });
    asio::steady_timer press(io, 20ms);
    press.async_wait([&](auto) { ctrl_c.press(); });
    EXPECT_TRUE(
        std::holds_alternative<SubWaitInterrupted>(run_on(io, sub_wait_after_timeout(state))));
  }
  {
    // Already interrupted: Ctrl+C comes first although the probe would answer at once.
    TimeoutWaitState state(interrupt, probe_answers(true));
    EXPECT_TRUE(
        std::holds_alternative<SubWaitInterrupted>(run_on(io, sub_wait_after_timeout(state))));
  }
}

}  // namespace
}  // namespace ovix::sdk::testing
